// take_post_video on a real library: lavfi clips of 160 x 90 made by /usr/bin/ffmpeg, the real
// ffmpeg for the renders, ffprobe to read what was written.
#include "app/commands/post_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/commands/share_staging.h"
#include "app/commands/testing.h"
#include "core/library/test_support.h"
#include "core/publish/drafts/drafts.h"
#include "core/video/probe.h"
#include "core/video/test_support.h"
#include "core/video/tools.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace test_photos {
const std::filesystem::path& pictures();
std::vector<std::string> names_in(const std::filesystem::path& folder);
std::size_t left_in_tmp(const std::string& prefix);
}  // namespace test_photos

namespace post_video_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_photos::names_in;

// Holds the clips in one fresh folder under /tmp and removes it, with all it holds, when the
// object dies.
struct ClipFolder {
  fs::path path;
  ClipFolder() {
    // mkdtemp writes the chosen letters over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/lumetto-post-clips-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~ClipFolder() { fs::remove_all(path); }
};

// 160 x 90, 1 s at `fps`, with a tone.
fs::path clip_at(int fps) {
  // Static, so every test in the process shares the folder and it goes away at exit, not after the
  // first test.
  static const ClipFolder folder;
  const fs::path path = folder.path / ("clip" + std::to_string(fps) + ".mp4");
  // ffmpeg runs only the first time a rate is asked for. The rate is the whole key: a clip that
  // differs in anything else needs another file name, or it would get the one already made.
  if (!fs::exists(path)) {
    video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=" + std::to_string(fps) + ":d=1",
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()});
  }
  return path;
}

// Runs the command through the harness against the library of `world`, so rows a test inserts
// directly are the ones the command reads. Drafts are saved straight into that library too, which
// keeps the event list down to what the takes themselves emit.
struct PostVideoCommands : ::testing::Test {
  vision::testing::World world;
  testing::Harness harness;
  video::test::ScopedEnv ffmpeg{"LUMETTO_FFMPEG_DIR", "/usr/bin"};

  PostVideoCommands() {
    harness.state->library = world.library;
    // The pictures folder outlives a single test, and leftovers in it would change the free names
    // picked later and the exact listings compared here.
    fs::remove_all(test_photos::pictures());
  }
  ~PostVideoCommands() override {
    // The limit is process-wide state. Left set, it would hold the renders of the following tests
    // to a few bytes as well.
    detail::set_post_max_bytes_for_testing(std::nullopt);
    share::clear_staging();
  }

  // Inserts the asset row over a shared clip. The stem IMG_0001 of `file_name`, not the name on
  // disk, is what the output names start with. A null `recipe` leaves the asset without any edit.
  void clip(const std::string& id, int fps = 24, const char* recipe = nullptr) {
    library::testing::insert_asset(*world.library, {.id = id,
                                                    .kind = "video",
                                                    .path = clip_at(fps).string(),
                                                    .width = 160,
                                                    .height = 90,
                                                    .file_name = "IMG_0001.MOV",
                                                    .duration_ms = 1000});
    if (recipe) library::testing::insert_edit(*world.library, id, 1, recipe);
  }
  // Saving again for the same asset, platform and placement changes the existing draft and keeps
  // its id. A failed save is recorded as a test failure and gives an empty id.
  std::string draft(const std::string& asset, publish::Platform platform, publish::Placement placement,
                    publish::PostWords words = {}) {
    auto saved = publish::save_draft(*world.library, asset, platform, placement, words);
    EXPECT_TRUE(saved) << (saved ? "" : library::testing::text_of(saved.error()));
    return saved ? saved->draft.id : "";
  }
  // 160 x 90 is already 16:9, so this shape leaves nothing to cut from the test clips.
  std::string x_feed(const std::string& asset) {
    return draft(asset, publish::Platform::x, publish::Placement::feed,
                 {.aspect = edit::AspectRatio::R16x9});
  }

  Answer take(const std::string& id, json destination) {
    return harness.run(register_post_video, "take_post_video",
                       {{"id", id}, {"destination", std::move(destination)}});
  }
  // For destinations that answer with a path. apple_photos answers null, on which
  // get<std::string>() would throw.
  fs::path taken(const std::string& id, json destination = "file") {
    auto answer = take(id, std::move(destination));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? fs::path(testing::json_of(answer).get<std::string>()) : fs::path();
  }
  video::MediaInfo probed(const fs::path& path) {
    auto info = video::probe("/usr/bin/ffprobe", path);
    EXPECT_TRUE(info) << path;
    return info ? *info : video::MediaInfo{};
  }
  // Counts from the start of the test, so a caller compares two readings to learn whether a render
  // ran between them.
  std::size_t progress_events() const {
    std::size_t n = 0;
    for (const auto& event : harness.app->events()) n += event.name == "video-progress";
    return n;
  }
  std::vector<std::string> renders(const std::string& asset) const {
    return names_in(world.library->renders_dir() / asset);
  }
  fs::path post_folder() const { return harness.state->export_dir / "게시용"; }
};

TEST_F(PostVideoCommands, FrameRatesAreHeldTo30) {
  struct Case {
    int source;
    double written;
  };
  // The 60 fps source is brought down to 30; the 24 fps one must not be raised to it.
  for (const Case& c : {Case{60, 30}, Case{24, 24}}) {
    const std::string asset = "v" + std::to_string(c.source);
    clip(asset, c.source);
    const fs::path video = taken(x_feed(asset));
    const auto info = probed(video);
    EXPECT_NEAR(info.fps, c.written, 0.01) << c.source;
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(std::pair(info.width, info.height), std::pair(160u, 90u));
  }
}

// A frame the look and the crop leave as it is skips RGB; a neutral look sends it through RGB.
// The decoded pictures are the same.
TEST_F(PostVideoCommands, FramesWithNothingToDoKeepTheirPixelsWithoutRgb) {
  clip("plain");
  clip("neutral", 24, R"({"ops":[{"op":"exposure","ev":0}]})");
  const auto frames_md5 = [](const fs::path& video) {
    // Hashes the decoded pictures alone, so differences in the container or the sound cannot make
    // two equal videos look different.
    auto md5 = video::run_ffmpeg("/usr/bin/ffmpeg",
                                 {"-v", "error", "-i", video.string(), "-map", "0:v", "-f", "md5", "-"});
    EXPECT_TRUE(md5) << video;
    return md5 ? *md5 : std::string();
  };
  const std::string plain = frames_md5(taken(x_feed("plain")));
  // Two failed hashes would both be empty and compare equal below.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(plain, frames_md5(taken(x_feed("neutral"))));
}

TEST_F(PostVideoCommands, SoundFollowsMuteAndSpeed) {
  clip("m", 24, R"({"ops":[{"op":"mute","on":true}]})");
  EXPECT_FALSE(probed(taken(x_feed("m"))).has_audio);
  clip("s", 24, R"({"ops":[{"op":"speed","factor":2}]})");
  const auto fast = probed(taken(x_feed("s")));
  EXPECT_TRUE(fast.has_audio);
  // One second at factor 2 is 500 ms. The margin reaches 620 ms, so an unchanged 1000 ms clip
  // still fails.
  EXPECT_NEAR(static_cast<double>(fast.duration_ms), 500, 120);
}

TEST_F(PostVideoCommands, ALandscapeVideoOnAReelIsNineBySixteen) {
  clip("v");
  const std::string id = draft("v", publish::Platform::instagram, publish::Placement::reel,
                               {.aspect = edit::AspectRatio::R9x16});
  const auto info = probed(taken(id));
  EXPECT_LT(info.width, info.height);
  // 9:16 is 0.5625, and even sides can miss it slightly: 50 x 90 would give 0.556, well inside the
  // margin.
  EXPECT_NEAR(double(info.width) / info.height, 9.0 / 16, 0.03);
}

TEST_F(PostVideoCommands, ADraftTakenTwiceRendersOnceAndANewFitReplacesTheRender) {
  clip("v");
  const std::string id = x_feed("v");
  const fs::path first = taken(id);
  const std::size_t events = progress_events();
  // Without at least one event here, the unchanged count after the second take would prove nothing
  // about the cache.
  EXPECT_GT(events, 0u);
  EXPECT_EQ(first, post_folder() / "IMG_0001_x_feed.mp4");
  EXPECT_TRUE(fs::exists(post_folder() / "IMG_0001_x_feed_cover.jpg"));
  const auto cached = renders("v");
  ASSERT_EQ(cached.size(), 1u);

  const fs::path second = taken(id);
  // The first copy is still in the folder, so the second gets _2, and its cover carries the same
  // number to stay paired with it.
  EXPECT_EQ(second, post_folder() / "IMG_0001_x_feed_2.mp4");
  EXPECT_TRUE(fs::exists(post_folder() / "IMG_0001_x_feed_2_cover.jpg"));
  // No new progress and the same render folder: the second take only copied the cached file.
  EXPECT_EQ(progress_events(), events);
  EXPECT_EQ(renders("v"), cached);
  std::size_t changed = 0;
  for (const auto& event : harness.app->events()) changed += event.name == "posts-changed";
  // One for each take, the cached one included, since each marks the draft prepared.
  EXPECT_EQ(changed, 2u);
  auto stored = publish::get_post(*world.library, id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->prepared_at.has_value());

  // Same asset, platform and placement, so `id` now stands for a draft with a white pad and the
  // returned id can be dropped.
  draft("v", publish::Platform::x, publish::Placement::feed,
        {.fit = library::PadFit{{255, 255, 255}}});
  taken(id);
  const auto now = renders("v");
  // The new render has another name, and the old one is gone instead of piling up beside it.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, cached);
}

TEST_F(PostVideoCommands, AFileTooLargeIsRenderedOnceMoreThenRefused) {
  clip("v");
  const std::string id = x_feed("v");
  // No encoding of this clip gets near 1000 bytes, so the second attempt fails as surely as the
  // first. In whole megabytes the limit reads as the 0 MB of the message.
  detail::set_post_max_bytes_for_testing(1000);
  auto answer = take(id, "file");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid post: the video does not fit in 0 MB for x feed; post a shorter clip");
  std::size_t finished = 0;
  for (const auto& event : harness.app->events()) {
    // An event with done equal to total closes one pass over the frames, so two of them mean the
    // first render and a single retry.
    finished += event.name == "video-progress" && event.payload["done"] == event.payload["total"];
  }
  EXPECT_EQ(finished, 2u);
  // A refused render must stay out of the cache, or the next take would find it there and hand it
  // out.
  EXPECT_TRUE(renders("v").empty());
  EXPECT_TRUE(names_in(post_folder()).empty());
}

TEST_F(PostVideoCommands, DestinationsAndTheirFailures) {
  clip("v");
  const std::string id = x_feed("v");
  // The window is needed only after the files are staged and the draft is marked, so this failure
  // still leaves both copies and the posts-changed event behind.
  harness.app->main_window = false;
  auto shared = take(id, "share");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "the main window is not open");
  auto staging = share::staging_dir();
  ASSERT_TRUE(staging);
  EXPECT_EQ(names_in(*staging),
            (std::vector<std::string>{"IMG_0001_x_feed.mp4", "IMG_0001_x_feed_cover.jpg"}));
  EXPECT_EQ(harness.app->events().back().name, "posts-changed");

  harness.app->open_failure = "no browser";
  // The destination may also come as an object with the variant as its key and null as its value;
  // it is read like the plain string used below.
  auto composed = take(id, {{"compose", nullptr}});
  ASSERT_FALSE(composed);
  EXPECT_EQ(composed.error(), "no browser");
  harness.app->open_failure.reset();
  // The compose that failed had already put its copy in the post folder, hence _2. The shared copy
  // went to the staging folder and took no name here.
  EXPECT_EQ(testing::json_of(take(id, "compose")), (post_folder() / "IMG_0001_x_feed_2.mp4").string());
  ASSERT_EQ(harness.app->opened().size(), 1u);
  // The command's own worker is this thread; the opener must have run on the pool.
  for (std::thread::id opener : harness.app->opener_threads()) EXPECT_NE(opener, std::this_thread::get_id());

  // Photos keeps its own copy, so there is no path to answer with.
  EXPECT_EQ(testing::json_of(take(id, "apple_photos")), json());
  // Free names are looked for per folder, so numbering starts afresh here although the same draft
  // was taken before.
  EXPECT_EQ(names_in(test_photos::pictures()),
            (std::vector<std::string>{"IMG_0001_x_feed.mp4", "IMG_0001_x_feed_cover.jpg"}));
  // The temporary folder the files were handed over from is removed again.
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-post-video-"), 0u);

  auto unknown = take(id, "email");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "invalid args `destination` for command `take_post_video`: unknown variant `email`, "
            "expected one of `apple_photos`, `share`, `file`, `compose`");
  auto missing = take("nope", "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid post: there is no post draft nope");
}

}  // namespace
}  // namespace post_video_tests
}  // namespace lumetto::commands
