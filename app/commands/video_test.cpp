// The video commands on a real library: lavfi clips made by /usr/bin/ffmpeg, the real ffmpeg
// for every render (a failing wrapper where a render must fail), and the Pictures folder of
// this program for the Photos saves.
#include "app/commands/video.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "app/commands/allowed_assets.h"
#include "app/commands/testing.h"
#include "core/library/test_support.h"
#include "core/video/probe.h"
#include "core/video/test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace test_photos {
const std::filesystem::path& pictures();
std::vector<std::string> names_in(const std::filesystem::path& folder);
std::size_t left_in_tmp(const std::string& prefix);
}  // namespace test_photos

namespace video_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_photos::names_in;
using test_photos::pictures;

// Made once per program in /tmp itself: each test's world points TMPDIR into its own folder.
struct ClipFolder {
  fs::path path;
  // mkdtemp replaces the X's in place, so the name has to be a writable array.
  ClipFolder() {
    char name[] = "/tmp/lumetto-video-clips-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~ClipFolder() { fs::remove_all(path); }
};
// Static inside the function: the folder is made at first use and removed when the program ends,
// after the tests that share its clips.
const ClipFolder& clip_folder() {
  static const ClipFolder folder;
  return folder;
}

// 160 x 90 at 10 fps for 2 s, with a tone.
const fs::path& small_clip() {
  // Encoded once, on the first call, and shared by the tests, which therefore must leave the file
  // unchanged. Its 20 frames are the count that the progress checks rely on.
  static const fs::path path = [] {
    const fs::path out = clip_folder().path / "small.mp4";
    video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=2", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    return out;
  }();
  return path;
}

// 2000 x 16 at 10 fps for 1 s: wider than an export's 1920, yet a few pixels.
const fs::path& wide_clip() {
  static const fs::path path = [] {
    const fs::path out = clip_folder().path / "wide.mp4";
    video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=s=2000x16:r=10:d=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", out.string()});
    return out;
  }();
  return path;
}

// The events' payload texts as emitted, for the member order.
class RawApp final : public shell::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::string(event) + " " + std::string(payload));
  }
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view) override { return {}; }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// The reporter is driven by hand, without any video, and the whole event texts are compared, so a
// change in the spacing of events or the member order, or a missing last event, shows.
TEST(VideoProgress, AboutFiftyEventsAndAlwaysTheLast) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> sent;
  };
  std::vector<std::uint64_t> every_20;
  // 1000 / 50 gives a step of 20, so there are 50 events: 20, 40, up to 1000.
  for (std::uint64_t done = 20; done <= 1000; done += 20) every_20.push_back(done);
  // 40 / 50 is 0, which is raised to a step of 1: every frame is told.
  std::vector<std::uint64_t> all_40;
  for (std::uint64_t done = 1; done <= 40; ++done) all_40.push_back(done);
  for (const Case& c : {Case{40, all_40}, Case{1000, every_20}, Case{1, {1}},
                        Case{120, {2, 4}}}) {
    auto app = std::make_shared<RawApp>();
    auto report = video_progress(app, "a", "export");
    // The run of 120 stops at frame 5, before its end. The step is 2, so 2 and 4 are sent and 5 is
    // held back, as it is below 4 + 2 and not the total.
    const std::uint64_t last = c.total == 120 ? 5 : c.total;
    for (std::uint64_t done = 1; done <= last; ++done) report(done, c.total);
    std::vector<std::string> want;
    for (std::uint64_t done : c.sent) {
      want.push_back("video-progress {\"asset_id\":\"a\",\"job\":\"export\",\"done\":" +
                     std::to_string(done) + ",\"total\":" + std::to_string(c.total) + "}");
    }
    EXPECT_EQ(app->texts, want) << c.total;
  }
}

// A folder with the real ffprobe and an ffmpeg whose encoder takes a little, then fails.
struct FailingFfmpeg {
  library::testing::TempDir dir;
  FailingFfmpeg() {
    // Probing has to keep working, so that the failure comes from the encoder and not before it.
    fs::create_symlink("/usr/bin/ffprobe", dir.path() / "ffprobe");
    const fs::path script = dir.path() / "ffmpeg";
    // A call with the argument libx264 reads up to 20000 bytes of its input, writes two lines to
    // stderr and exits with 1; any other call is passed on to the real ffmpeg. The tests expect
    // the last of the two lines in the error.
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do\n"
                             "  if [ \"$a\" = libx264 ]; then\n"
                             "    head -c 20000 >/dev/null; echo 'warming up' >&2;\n"
                             "    echo 'encoder gave up' >&2; exit 1\n"
                             "  fi\n"
                             "done\n"
                             "exec /usr/bin/ffmpeg \"$@\"\n";
    // A file written by ofstream is not executable, and the script has to be started as a program.
    fs::permissions(script, fs::perms::owner_all);
  }
};

struct VideoCommands : ::testing::Test {
  vision::testing::World world;
  testing::Harness harness;
  video::test::ScopedEnv ffmpeg{"LUMETTO_FFMPEG_DIR", "/usr/bin"};

  VideoCommands() {
    // The rows are inserted into the world's library, so the commands have to work on that same
    // one.
    harness.state->library = world.library;
    // The Pictures folder is shared by the whole program, so what an earlier test saved is cleared
    // first.
    fs::remove_all(pictures());
  }
  // Inserts only a row; the file stays in the clip folder. file_name need not match that file: it
  // is what the names of the exports are built from.
  void clip(const std::string& id, const std::string& file_name, const fs::path& source = small_clip(),
            std::uint32_t width = 160, std::uint32_t height = 90) {
    library::testing::insert_asset(*world.library, {.id = id,
                                                    .kind = "video",
                                                    .path = source.string(),
                                                    .width = width,
                                                    .height = height,
                                                    .file_name = file_name,
                                                    .duration_ms = 2000});
  }
  Answer run(std::string_view name, json args) {
    return harness.run(register_video, name, std::move(args));
  }
  json ok(std::string_view name, json args) { return testing::json_of(run(name, std::move(args))); }
  // Fails the test when the command succeeds, and then returns an empty text, as there is no error
  // to read.
  std::string error(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    return answer ? std::string() : answer.error();
  }
  // All jobs of a harness report to the same app, so the events are picked by the job's name; they
  // add up over the test.
  std::vector<testing::Event> progress(const std::string& job) const {
    std::vector<testing::Event> found;
    for (auto& event : harness.app->events()) {
      if (event.name == "video-progress" && event.payload["job"] == job) found.push_back(event);
    }
    return found;
  }
  // A failed probe is reported here and gives an empty MediaInfo, so the caller can go on without
  // reading a missing value.
  video::MediaInfo probed(const fs::path& path) {
    auto info = video::probe("/usr/bin/ffprobe", path);
    EXPECT_TRUE(info) << (info ? "" : library::testing::text_of(info.error()));
    return info ? *info : video::MediaInfo{};
  }
  fs::path renders(const std::string& id) const { return world.library->renders_dir() / id; }
};

TEST_F(VideoCommands, TheOriginalIsHandedToThePlayer) {
  clip("v", "clip.mov");
  library::testing::insert_asset(*world.library, {.id = "p"});
  EXPECT_EQ(ok("video_file", {{"id", "v"}}), small_clip().string());
  EXPECT_TRUE(shell::asset_allowed(small_clip()));
  EXPECT_EQ(error("video_file", {{"id", "p"}}), "invalid edit: this is not a video");
  EXPECT_EQ(error("video_file", {{"id", "x"}}), "photo not found: x");
  for (const char* command : {"cached_video_preview", "make_video_preview"}) {
    EXPECT_EQ(error(command, {{"id", "p"}, {"version", 0}}), "invalid edit: this is a photo, not a video");
  }
  EXPECT_EQ(error("export_video_file", {{"id", "p"}, {"fullSize", false}}),
            "invalid edit: this is a photo, not a video");
}

TEST_F(VideoCommands, APreviewIsRenderedOnceAndThenAnsweredAsCached) {
  clip("v", "clip.mov");
  library::testing::insert_edit(*world.library, "v", 1, R"({"ops":[{"op":"exposure","ev":0.5}]})");
  EXPECT_EQ(ok("cached_video_preview", {{"id", "v"}, {"version", 1}}), json());
  const fs::path preview = renders("v") / "v1_preview.mp4";
  EXPECT_EQ(ok("make_video_preview", {{"id", "v"}, {"version", 1}}), preview.string());
  EXPECT_TRUE(shell::asset_allowed(preview));
  // Only the final name is there: the partial was renamed, not copied.
  EXPECT_EQ(names_in(renders("v")), std::vector<std::string>{"v1_preview.mp4"});
  const auto info = probed(preview);
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(160u, 90u));
  const auto sent = progress("preview");
  ASSERT_EQ(sent.size(), 20u);  // 20 frames, one event each
  EXPECT_EQ(sent.back().payload, (json{{"asset_id", "v"}, {"job", "preview"}, {"done", 20}, {"total", 20}}));

  EXPECT_EQ(ok("cached_video_preview", {{"id", "v"}, {"version", 1}}), preview.string());
  EXPECT_EQ(ok("make_video_preview", {{"id", "v"}, {"version", 1}}), preview.string());
  // Neither of the two calls above adds an event, as both answer from the file already in place.
  EXPECT_EQ(harness.app->events().size(), sent.size());
  // The asset has no version 7, so the recipe lookup fails before anything is rendered.
  EXPECT_FALSE(run("make_video_preview", {{"id", "v"}, {"version", 7}}));
}

// Both calls may find no preview and render at the same time. Each writes its own partial and
// renames it onto the same name, so both answer one path, no partial is left, and the file can be
// probed.
TEST_F(VideoCommands, TwoPreviewsOfOneVersionAtOnceLeaveOneWholeFile) {
  clip("v", "clip.mov");
  auto make = [&] { return run("make_video_preview", {{"id", "v"}, {"version", 0}}); };
  auto first = std::async(std::launch::async, make);
  auto second = std::async(std::launch::async, make);
  const fs::path preview = renders("v") / "v0_preview.mp4";
  for (auto* answer : {&first, &second}) EXPECT_EQ(testing::json_of(answer->get()), preview.string());
  EXPECT_EQ(names_in(renders("v")), std::vector<std::string>{"v0_preview.mp4"});
  EXPECT_EQ(probed(preview).width, 160u);
}

TEST_F(VideoCommands, ExportsTakeFreeNamesAndHoldTheLongSideUnlessFullSize) {
  clip("v", "IMG_0001.MOV");
  // Only the last extension is cut, which leaves "a.b".
  clip("d", "a.b.mov");
  // A leading dot starts no extension, so the whole name is kept.
  clip("h", ".hidden");
  const fs::path out = harness.state->export_dir;
  EXPECT_EQ(ok("export_video_file", {{"id", "v"}, {"fullSize", false}}), (out / "IMG_0001_lumetto.mp4").string());
  EXPECT_EQ(ok("export_video_file", {{"id", "v"}, {"fullSize", false}}), (out / "IMG_0001_lumetto_2.mp4").string());
  EXPECT_EQ(ok("export_video_file", {{"id", "d"}, {"fullSize", false}}), (out / "a.b_lumetto.mp4").string());
  EXPECT_EQ(ok("export_video_file", {{"id", "h"}, {"fullSize", false}}), (out / ".hidden_lumetto.mp4").string());
  const auto info = probed(out / "IMG_0001_lumetto.mp4");
  EXPECT_TRUE(info.has_audio);
  EXPECT_EQ(progress("export").back().payload["done"], 20);

  // The clip is 2000 wide: without fullSize it comes down to 1920, with it the width stays.
  clip("w", "wide.mp4", wide_clip(), 2000, 16);
  const auto limited = probed(ok("export_video_file", {{"id", "w"}, {"fullSize", false}}).get<std::string>());
  const auto full = probed(ok("export_video_file", {{"id", "w"}, {"fullSize", true}}).get<std::string>());
  EXPECT_EQ(limited.width, 1920u);
  EXPECT_EQ(full.width, 2000u);
  // fullSize has no default: leaving it out is an error.
  EXPECT_EQ(error("export_video_file", {{"id", "w"}}),
            "invalid args `fullSize` for command `export_video_file`: command export_video_file missing required key fullSize");
}

TEST_F(VideoCommands, AFailedRenderLeavesNoPartialNoExportAndNoPreview) {
  clip("v", "clip.mov");
  FailingFfmpeg failing;
  // Overrides the fixture's setting for this test. It is declared after failing, so it is undone
  // before that folder is removed.
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", failing.dir.path().c_str()};
  EXPECT_EQ(error("export_video_file", {{"id", "v"}, {"fullSize", false}}), "ffmpeg failed: encoder gave up");
  EXPECT_TRUE(names_in(harness.state->export_dir).empty());
  EXPECT_EQ(error("make_video_preview", {{"id", "v"}, {"version", 0}}), "ffmpeg failed: encoder gave up");
  EXPECT_TRUE(names_in(renders("v")).empty());
  EXPECT_EQ(error("save_video_to_apple_photos", {{"id", "v"}}), "ffmpeg failed: encoder gave up");
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-video-"), 0u);
  EXPECT_TRUE(names_in(pictures()).empty());
}

TEST_F(VideoCommands, PhotosGetsA1920VideoAndTheStagingGoes) {
  clip("v", "IMG_0001.MOV");
  EXPECT_EQ(ok("save_video_to_apple_photos", {{"id", "v"}}), json());
  EXPECT_EQ(names_in(pictures()), std::vector<std::string>{"IMG_0001_lumetto.mp4"});
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-video-"), 0u);
  EXPECT_FALSE(progress("export").empty());
  // The video was rendered into the staging folder, so the export folder stays empty.
  EXPECT_TRUE(names_in(harness.state->export_dir).empty());

  fs::remove_all(pictures());
  // A plain file at the folder's path makes the save itself fail, after a good render. The staging
  // folder must be gone then too, since the save job removes it before it returns its result.
  std::ofstream(pictures()) << "a file where the folder should be";
  EXPECT_EQ(error("save_video_to_apple_photos", {{"id", "v"}}),
            "사진 보관함에 추가할 권한이 없어요. 시스템 설정 > 개인정보 보호 및 보안 > 사진에서 Lumetto를 허용해 주세요.");
  EXPECT_EQ(test_photos::left_in_tmp("lumetto-save-video-"), 0u);
  fs::remove(pictures());
}

}  // namespace
}  // namespace video_tests
}  // namespace lumetto::commands
