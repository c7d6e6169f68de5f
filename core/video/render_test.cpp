/*
 * Renders small clips through the real ffmpeg and checks what comes out. Most tests take a source
 * from clips() or from fixture(), which builds each clip once per process, and hand it with a
 * recipe to render_video. They then read the file back, either as stream facts through inspect()
 * or as pixels through read_frame(), or they check the error that came instead. The tools are
 * picked through LUMETTO_FFMPEG_DIR, so it has to be set before render_video is called: to
 * /usr/bin, or to the logging wrappers when a test needs the arguments ffmpeg was given.
 */
#include "core/video/render.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/test_support.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;
using Op = edit::EditOp;

std::string error_text(const CoreError& e) { return error::core_error_text(e); }

// What ffprobe says of a render's first video stream, frames counted.
struct Rendered {
  std::uint64_t frames = 0;
  std::uint32_t width = 0, height = 0;
  std::string codec, pix_fmt, primaries, transfer, matrix, rate;
  bool audio = false;
};

// With -count_frames ffprobe decodes the stream, so nb_read_frames is a real count and not the
// container's claim. If ffprobe cannot be started, the check fails and a zeroed result is
// returned, so the caller's comparisons fail too.
Rendered inspect(const fs::path& file) {
  auto out = process::run({.program = "/usr/bin/ffprobe",
                           .args = {"-v", "error", "-count_frames", "-show_streams", "-of", "json",
                                    file.string()}});
  EXPECT_TRUE(out && out->status.success());
  Rendered r;
  if (!out) return r;
  const auto streams = nlohmann::json::parse(out->output).at("streams");
  for (const auto& s : streams) {
    if (s.at("codec_type") == "audio") r.audio = true;
    if (s.at("codec_type") != "video") continue;
    // ffprobe writes this count as a JSON string, unlike width and height, which are numbers.
    r.frames = std::stoull(s.at("nb_read_frames").get<std::string>());
    r.width = s.at("width");
    r.height = s.at("height");
    r.codec = s.at("codec_name");
    r.pix_fmt = s.at("pix_fmt");
    // A colour tag that is absent reads as an empty string; at() would throw and hide which value
    // was missing.
    r.primaries = s.value("color_primaries", "");
    r.transfer = s.value("color_transfer", "");
    r.matrix = s.value("color_space", "");
    r.rate = s.at("r_frame_rate");
  }
  return r;
}

// The iterator's own descriptor on /proc/self/fd is counted as well. Every call adds the same one,
// so two counts can still be compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// ffmpeg and ffprobe behind wrappers that log ffmpeg's arguments, one per line.
struct LoggedTools {
  // The order of these members matters: log and env are built from dir, and on destruction env
  // puts the variable back before the folder it points to is removed.
  test::TempDir dir;
  fs::path log = dir.path() / "args.log";
  test::ScopedEnv env{"LUMETTO_FFMPEG_DIR", dir.path().c_str()};
  LoggedTools() {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before it is made executable. The exec replaces the shell with ffmpeg, which keeps
    // the pipes and exit status as the caller would see them without the wrapper. A line of ---
    // ends each run's arguments.
    std::ofstream(dir.path() / "ffmpeg")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\necho --- >> '"
        << log.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(dir.path() / "ffmpeg", fs::perms::owner_all);
    fs::create_symlink("/usr/bin/ffprobe", dir.path() / "ffprobe");
  }
  // Before the first ffmpeg run there is no log file, and the result is then an empty string.
  std::string logged() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The name is both the key and the file name, so its extension picks the container. A second call
// with the same name returns the first clip and ignores its args. The reference stays good because
// map nodes do not move. The output path is added last, where make_clip needs it.
const fs::path& fixture(const std::string& name, const std::vector<std::string>& args) {
  static std::map<std::string, fs::path> made;
  static test::TempDir dir;
  auto [it, fresh] = made.emplace(name, dir.path() / name);
  if (fresh) {
    std::vector<std::string> line = args;
    line.push_back(it->second.string());
    test::make_clip(line);
  }
  return it->second;
}

TEST(RenderNumbers, Table) {
  // These rows fit the lower of the two rates, but never below 1: a source at 0.5 fps gives 1, and
  // so does a cap of 0.
  EXPECT_EQ(output_fps(60, 120), 60);
  EXPECT_EQ(output_fps(60, 0.5), 1);
  EXPECT_EQ(output_fps(90, 29.97), 29.97);
  EXPECT_EQ(output_fps(0, 30), 1);
  EXPECT_EQ(atempo_filter(1), "atempo=1.000000");
  // The steps multiply to the speed, each between 0.5 and 2: 2 * 1.5 = 3, and 0.5 * 0.5 = 0.25.
  EXPECT_EQ(atempo_filter(3), "atempo=2.000000,atempo=1.500000");
  EXPECT_EQ(atempo_filter(4), "atempo=2.000000,atempo=2.000000");
  EXPECT_EQ(atempo_filter(0.25), "atempo=0.500000,atempo=0.500000");
  RenderPlan plan{.start = 1, .end = 20.0, .speed = 2, .fps_cap = 60};
  EXPECT_EQ(edited_frame_count(plan, 3000, 10), 10u);  // end past the length: (3 - 1) / 2 * 10
  plan.end.reset();
  // The start now lies 2 s past the end of the 3 s clip. The count is unsigned, so the answer has
  // to be 0 and not a wrapped negative.
  plan.start = 5;
  EXPECT_EQ(edited_frame_count(plan, 3000, 10), 0u);
}

// A clip tagged BT.709, whose frames pass to the encoder as decoded when there is no look.
const fs::path& bt709_clip(const char* name, const std::string& size, int seconds) {
  // The size is pasted into the testsrc2 options, so callers add the rate to it: "64x48:r=10" with
  // 3 seconds becomes s=64x48:r=10:d=3. The tone gets the same length, so picture and sound end
  // together.
  const std::string length = std::to_string(seconds);
  return fixture(name, {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":d=" + length, "-f", "lavfi",
                        "-i", "sine=duration=" + length, "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                        "-color_trc", "bt709", "-c:a", "aac"});
}

struct RenderCase {
  const char* name;
  std::vector<Op> ops;
  std::uint64_t frames;  // expected by edited_frame_count
  std::uint32_t width, height;
  bool audio;
  const fs::path* source = nullptr;  // none: the colors clip
};

TEST(RenderVideo, ClipsThroughRealFfmpeg) {
  const test::Clips& c = test::clips();  // colors: 64x48, 10 fps, 3 s, sound
  LoggedTools tools;
  test::TempDir root;
  const fs::path& tagged = bt709_clip("bt709.mp4", "64x48:r=10", 3);
  // Frame counts follow from the 3 s at 10 fps. Trim 1 to 9 stops at 3, so speed 4 leaves (3 - 1)
  // / 4 * 10 = 5 frames; trim 0.5 to 2.5 at speed 2 leaves 2 / 2 * 10 = 10. The odd crop is (0.5 +
  // 1/64) * 64 = 33 pixels wide and must come out as 32, since yuv420p halves the chroma in both
  // directions. Of two mutes the later one counts.
  const RenderCase cases[] = {
      {"plain", {}, 30, 64, 48, true},
      {"mute off", {Op::Mute{false}}, 30, 64, 48, true},
      {"two mutes", {Op::Mute{false}, Op::Mute{true}}, 30, 64, 48, false},
      {"trim past end, speed 4", {Op::Trim{1, 9}, Op::Speed{4}}, 5, 64, 48, true},
      {"odd crop", {Op::Crop{.x = 0, .y = 0, .width = 0.5f + 1.0f / 64, .height = 1}}, 30, 32, 48,
       true},
      {"bt709, passed as decoded", {}, 30, 64, 48, true, &tagged},
      {"bt709, trim and speed 2", {Op::Trim{0.5f, 2.5f}, Op::Speed{2}}, 10, 64, 48, true, &tagged},
  };
  for (const RenderCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    const VideoAsset asset{"a1", rc.source ? *rc.source : c.colors, 64, 48};
    // Nothing here creates the "out" folder, so the first case also shows that render_video makes
    // the missing parent of its output.
    const fs::path out = root.path() / "out" / (std::string(rc.name) + ".mp4");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto done = render_video(root.path(), asset, {rc.ops}, out, 1920, false,
                             [&](std::uint64_t n, std::uint64_t total) {
                               reports.emplace_back(n, total);
                             });
    ASSERT_TRUE(done) << error_text(done.error());
    const Rendered r = inspect(out);
    // One frame more or less is accepted. Both bounds add 1 instead of subtracting it, as an
    // unsigned count of 0 would wrap.
    EXPECT_LE(r.frames, rc.frames + 1);
    EXPECT_GE(r.frames + 1, rc.frames);
    EXPECT_EQ(r.width, rc.width);
    EXPECT_EQ(r.height, rc.height);
    EXPECT_EQ(r.audio, rc.audio);
    EXPECT_EQ(r.codec, "h264");
    EXPECT_EQ(r.pix_fmt, "yuv420p");
    // The tags must be there for the untagged colors clip as well as for the tagged one.
    EXPECT_EQ(r.primaries, "bt709");
    EXPECT_EQ(r.transfer, "bt709");
    EXPECT_EQ(r.matrix, "bt709");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, r.frames);
    // Reports count up from 1 without gaps, and the last equals the frames in the file. The total
    // is the estimate until the count passes it: with 5 expected, a sixth frame must be reported
    // as 6 of 6, so progress never goes above the whole.
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].first, i + 1);
      EXPECT_EQ(reports[i].second, std::max<std::uint64_t>(rc.frames, i + 1));
    }
  }
  // The log spans all cases; only the speed 4 case can give this chain. Arguments are logged one
  // per line, so the match also shows that the filter directly follows -af.
  EXPECT_NE(tools.logged().find("-af\natempo=2.000000,atempo=2.000000\n"), std::string::npos);
}

TEST(RenderVideo, FrameRates) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string rate;
  } cases[] = {
      {"fast.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=120:d=0.5"}, "60/1"},
      {"slow.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=0.5:d=4"}, "1/1"},
  };
  // The 120 fps source must come down to 60 and the 0.5 fps one must go up to 1. Neither clip has
  // sound, so this also renders video without an audio stream.
  for (const Case& c : cases) {
    const fs::path& source = fixture(c.name, c.args);
    const fs::path out = root.path() / c.name;
    auto done = render_video(root.path(), {"a", source, 64, 48}, {}, out, 1920, false, {});
    ASSERT_TRUE(done) << error_text(done.error());
    EXPECT_EQ(inspect(out).rate, c.rate) << c.name;
  }
}

// An empty log at the end shows that ffmpeg was never started. The shared clips do not disturb it,
// because make_clip runs /usr/bin/ffmpeg directly; ffprobe is a plain link here, so calls to it
// are not recorded.
TEST(RenderVideo, RefusedBeforeDecoding) {
  LoggedTools tools;
  test::TempDir root;
  const VideoAsset asset{"a1", test::clips().colors, 64, 48};
  // The long number in the first text is 0.2f widened to double, since 0.2 has no exact float; 4.5
  // has one and prints as it is. The trim starts at 3 s, exactly where the clip ends, and so
  // leaves nothing.
  struct Case {
    std::vector<Op> ops;
    const char* text;
  } cases[] = {
      {{Op::Speed{0.2f}}, "speed must be between 0.25 and 4, got 0.20000000298023224"},
      {{Op::Speed{4.5f}}, "speed must be between 0.25 and 4, got 4.5"},
      {{Op::Trim{3, std::nullopt}}, "nothing is left of the video to keep"},
  };
  for (const Case& c : cases) {
    auto done = render_video(root.path(), asset, {c.ops}, root.path() / "x.mp4", 1920, false, {});
    ASSERT_FALSE(done) << c.text;
    EXPECT_EQ(done.error(), CoreError(error::Video{c.text}));
  }
  EXPECT_EQ(tools.logged(), "");
}

TEST(RenderVideo, FailuresLeaveNothingRunning) {
  const test::Clips& c = test::clips();
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  // Taken before any render. Whatever the steps below open, fixtures included, has to be closed
  // again by the second count.
  const std::size_t fds = open_fds();
  // Untagged frames are converted on their way; BT.709 ones go from pipe to pipe.
  const fs::path& tagged = bt709_clip("bt709.mp4", "64x48:r=10", 3);
  // /dev/full can be opened, but each write to it fails for lack of space, which makes ffmpeg fail
  // on its output.
  for (const fs::path* source : {&c.colors, &tagged}) {
    auto done = render_video(root.path(), {"a", *source, 64, 48}, {}, "/dev/full", 1920, false, {});
    ASSERT_FALSE(done);
    // rfind with position 0 can match only at the very start, so this tests for the prefix.
    EXPECT_EQ(error_text(done.error()).rfind("ffmpeg failed: ", 0), 0u) << error_text(done.error());
  }
  {
    // 1/64 of 64 pixels is a single column. Rounding it down to an even width would leave nothing,
    // so an error is expected where the 33 pixel crop above becomes 32.
    const std::vector<Op> sliver{Op::Crop{.x = 0, .y = 0, .width = 1.0f / 64, .height = 1}};
    auto done = render_video(root.path(), {"a", c.colors, 64, 48}, {sliver}, root.path() / "o.mp4",
                             1920, false, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), CoreError(error::Video{"frames must have even sizes, got 1x48"}));
  }
  {
    auto done = render_video(root.path(), {"a", c.garbage, 64, 48}, {}, root.path() / "g.mp4",
                             1920, false, {});
    // Noise over the middle may still decode to frames; what must hold is a clean end.
    if (!done) {
      EXPECT_NE(error_text(done.error()), "");
    }
  }
  // 20 s at 30 fps are 600 frames, so a stop at the fifth comes long before the source runs out.
  const fs::path& long_clip =
      fixture("long.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=20"});
  const fs::path& long_tagged = bt709_clip("long709.mp4", "160x120:r=30", 20);
  for (const fs::path* source : {&long_clip, &long_tagged}) {
    std::stop_source stop;
    auto done = render_video(
        root.path(), {"a", *source, 160, 120}, {}, root.path() / "s.mp4", 1920, false,
        [&](std::uint64_t n, std::uint64_t) {
          // The stop is asked for from inside the progress callback, while the render is under
          // way.
          if (n == 5) stop.request_stop();
        },
        stop.get_token());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), CoreError(error::Video{"cancelled"}));
  }
  EXPECT_EQ(open_fds(), fds);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that ended
  // but was not reaped. Only with no child at all does it return -1, so the check covers both
  // leftovers.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left";
}

}  // namespace
}  // namespace lumetto::video

namespace lumetto::video {
namespace {

// Peak signal-to-noise ratio in decibels over all channel values; higher means closer. The loop
// runs over the size of a, so b must hold at least as many values. Equal images would divide by
// zero and get 99 instead.
double psnr(const render::RgbImage& a, const render::RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.pixels.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(RenderVideo, LookMatchesTheSingleFrameRender) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  // A dark grey lifted by a stop: far from the source, close to the single-frame render.
  const fs::path& source =
      fixture("grey.mp4", {"-f", "lavfi", "-i", "color=c=0x303030:s=64x48:r=10:d=1", "-pix_fmt",
                           "yuv420p"});
  auto info = probe("/usr/bin/ffprobe", source);
  ASSERT_TRUE(info);
  const edit::Recipe recipe{{Op::Exposure{1}}};
  const fs::path out = root.path() / "look.mp4";
  auto done = render_video(root.path(), {"a", source, info->width, info->height}, recipe, out,
                           1920, false, {});
  ASSERT_TRUE(done) << error_text(done.error());
  auto out_info = probe("/usr/bin/ffprobe", out);
  ASSERT_TRUE(out_info);
  // The clip is one flat colour for its whole second, so it does not matter exactly which frame is
  // found at 0.5 s.
  auto plain = read_frame("/usr/bin/ffmpeg", source, *info, 1920, 0.5);
  auto rendered = read_frame("/usr/bin/ffmpeg", out, *out_info, 1920, 0.5);
  ASSERT_TRUE(plain && rendered);
  const render::RgbImage expected = render_frame_look(*plain, recipe, info->width, 0, 0.5f);
  // Has to stop the test before psnr, which indexes both images by the size of the first.
  ASSERT_EQ(expected.width, rendered->width);
  // 35 dB allows an RMS error of about 4.5 of 255, room for the encoding loss. The 25 dB below
  // needs an error above about 14, which encoding alone should not cause.
  EXPECT_GT(psnr(expected, *rendered), 35);
  EXPECT_LT(psnr(*plain, *rendered), 25);  // the look is there
}

TEST(RenderVideo, FullQualityReadsTheUhdCopyMadeOnce) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  const test::Clips& c = test::clips();
  const fs::path folder = root.path() / "renders" / "hd";
  fs::create_directories(folder);
  // Puts a ready HD copy in the asset's folder under renders, so that only the UHD copy is missing
  // when the first render starts.
  fs::copy_file(c.sdr, folder / kHdCopyName);
  const VideoAsset hd{"hd", c.hlg, 320, 180};
  ASSERT_TRUE(render_video(root.path(), hd, {}, root.path() / "1.mp4", ~0u, true, {}));
  ASSERT_TRUE(fs::is_regular_file(folder / kUhdCopyName));
  const auto made = fs::last_write_time(folder / kUhdCopyName);
  ASSERT_TRUE(render_video(root.path(), hd, {}, root.path() / "2.mp4", ~0u, true, {}));
  // An unchanged write time shows that the second render used the existing copy and did not write
  // it again.
  EXPECT_EQ(fs::last_write_time(folder / kUhdCopyName), made);

  // The colors clip is not HDR; for it, full quality must leave no folder under renders.
  const VideoAsset sdr{"sdr", c.colors, 64, 48};
  ASSERT_TRUE(render_video(root.path(), sdr, {}, root.path() / "3.mp4", ~0u, true, {}));
  EXPECT_FALSE(fs::exists(root.path() / "renders" / "sdr"));
}

}  // namespace
}  // namespace lumetto::video

namespace lumetto::video {
namespace {

TEST(RenderVideo, TimedTextShowsOnlyInItsSpan) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  const fs::path& source = test::clips().colors;  // red, green, blue for a second each
  edit::TextItem item;
  item.text = "WWWW";
  item.size = 0.4f;
  item.style = edit::TextStyle::Plain;
  item.start = 1.2f;
  item.end = 1.8f;
  const fs::path out = root.path() / "text.mp4";
  auto done = render_video(root.path(), {"a", source, 64, 48}, {{Op::Text{{item}}}}, out, 1920,
                           false, {});
  ASSERT_TRUE(done) << error_text(done.error());
  auto info = probe("/usr/bin/ffprobe", source);
  auto out_info = probe("/usr/bin/ffprobe", out);
  ASSERT_TRUE(info && out_info);
  // The middle of each colour's second. Only 1.5 falls in the text's span of 1.2 to 1.8.
  for (double at : {0.5, 1.5, 2.5}) {
    auto plain = read_frame("/usr/bin/ffmpeg", source, *info, 1920, at);
    auto rendered = read_frame("/usr/bin/ffmpeg", out, *out_info, 1920, at);
    ASSERT_TRUE(plain && rendered);
    // Measured against the source at the same moment, so the clip's own colour cancels out and
    // only the text and the encoding loss remain. The loss has to stay under 2, and the text must
    // lift the mean by more than 5.
    const double lift = test::mean_luma(rendered->pixels) - test::mean_luma(plain->pixels);
    if (at == 1.5) {
      EXPECT_GT(lift, 5) << at;
    } else {
      EXPECT_LT(std::abs(lift), 2) << at;
    }
  }
}

}  // namespace
}  // namespace lumetto::video
