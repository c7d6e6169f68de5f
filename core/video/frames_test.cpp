/*
 * Checks probing, frame reading and SDR copying against real fixture clips, with shell scripts
 * standing in for ffmpeg where a test has to see its arguments or force a failure. Functions that
 * take a tool path get it directly, while open_video and make_sdr_copy look their tools up, so
 * their tests point LUMETTO_FFMPEG_DIR at a folder first. Pictures are judged by size, a centre
 * colour or mean brightness rather than exact bytes, as the clips are lossily coded. Copy tests
 * also look at the destination folder, where a leftover temporary file would show.
 */
#include "core/video/frames.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/video/probe_detail.h"
#include "core/video/test_support.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

// Tests run with these exact paths, so both tools must be installed there.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// Reports a failed probe without ending the test; the caller goes on with a default MediaInfo, so
// further failures after this one may only be its echo.
MediaInfo probed(const fs::path& path) {
  auto info = probe(kFfprobe, path);
  EXPECT_TRUE(info) << error::debug_text(info.error());
  return info ? *info : MediaInfo{};
}

// The colour at the centre of a frame, as the nearest of red, green and blue.
char centre_colour(const render::RgbImage& frame) {
  // Three bytes per pixel: in a 64x48 frame this is row 24, byte 96.
  const std::uint8_t* p = frame.row(frame.height / 2) + frame.width / 2 * 3;
  // The wide margins allow for coding loss; a blend of two colours gives '?' and fails the
  // comparison.
  if (p[0] > 200 && p[1] < 60 && p[2] < 60) return 'r';
  if (p[1] > 200 && p[0] < 60 && p[2] < 60) return 'g';
  if (p[2] > 200 && p[0] < 60 && p[1] < 60) return 'b';
  return '?';
}

// The temporary stream closes at the end of its statement. That matters, as Linux refuses to
// execute a file that is still open for writing.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ProbeClips, EachFixtureThroughFfprobe) {
  // Pins the zone so the recorded_at text below cannot depend on the machine; tzset makes the C
  // library take up the new value.
  test::ScopedEnv tz("TZ", "Asia/Seoul");
  ::tzset();
  const test::Clips& c = test::clips();
  MediaInfo colors = probed(c.colors);
  EXPECT_EQ(colors.width, 64u);
  EXPECT_EQ(colors.height, 48u);
  EXPECT_EQ(colors.duration_ms, 3000u);
  EXPECT_DOUBLE_EQ(colors.fps, 10);
  EXPECT_EQ(colors.codec, "h264");
  EXPECT_TRUE(colors.has_audio);
  EXPECT_FALSE(colors.hdr);
  EXPECT_EQ(colors.recorded_at, std::nullopt);

  MediaInfo rotated = probed(c.rotated);
  // With a quarter turn, width and height are expected as shown, so the clip counts as portrait.
  EXPECT_EQ(rotated.rotation, 90);
  EXPECT_EQ(rotated.width, 1080u);
  EXPECT_EQ(rotated.height, 1920u);
  EXPECT_FALSE(rotated.has_audio);

  MediaInfo tagged = probed(c.tagged);
  EXPECT_EQ(tagged.recorded_at, "2024-05-01 10:02:03");
  EXPECT_EQ(tagged.camera, "Apple iPhone 15 Pro");

  for (const fs::path& hdr : {c.hlg, c.pq}) {
    MediaInfo info = probed(hdr);
    EXPECT_TRUE(info.hdr) << hdr;
    EXPECT_EQ(info.codec, "hevc");
  }

  auto audio = probe(kFfprobe, c.audio_only);
  ASSERT_FALSE(audio);
  EXPECT_EQ(error::core_error_text(audio.error()), c.audio_only.string() + " has no video");

  for (const fs::path& damaged : {c.truncated, c.playlist, c.folder / "missing.mp4"}) {
    auto info = probe(kFfprobe, damaged);
    ASSERT_FALSE(info) << damaged;
    // rfind at position 0 is a prefix check; the rest of the message is ffprobe's own wording and
    // is left open.
    EXPECT_EQ(error::core_error_text(info.error()).rfind("ffprobe failed: ", 0), 0u)
        << error::core_error_text(info.error());
  }
  // Noise in the middle leaves the index readable; what matters is a clear answer.
  auto garbage = probe(kFfprobe, c.garbage);
  if (garbage) {
    EXPECT_EQ(garbage->width, 64u);
  }
}

// Covers the limits of the rounding. 4000x10 at limit 1000 scales by 0.25, so 10 becomes 2.5,
// rounds to 3 and drops to 2. 1081x1081 is below its limit and only loses the odd pixel, while 1x1
// is raised to the minimum of 2x2.
TEST(FitEvenSize, Table) {
  struct Case {
    std::uint32_t w, h, limit, fw, fh;
  } cases[] = {{1920, 1080, 1280, 1280, 720}, {1081, 1081, 4000, 1080, 1080}, {3, 5, 100, 2, 4},
               {1080, 1920, 1280, 720, 1280}, {640, 480, 640, 640, 480},    {1, 1, 1, 2, 2},
               {4000, 10, 1000, 1000, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(fit_even_size(c.w, c.h, c.limit), std::pair(c.fw, c.fh)) << c.w << "x" << c.h;
  }
}

// The clip shows red, green and blue for about a second each, so the colour tells which moment was
// read. At 3 s and 10 fps the last allowed time is 2.8, so 1000 still lands in blue, and -3 is
// moved to 0, in red.
TEST(ReadFrame, PicksTheRightMomentAndClamps) {
  const test::Clips& c = test::clips();
  MediaInfo info = probed(c.colors);
  struct Case {
    double at;
    char colour;
  } cases[] = {{0.5, 'r'}, {1.5, 'g'}, {2.5, 'b'}, {-3, 'r'}, {1000, 'b'}};
  for (const Case& t : cases) {
    auto frame = read_frame(kFfmpeg, c.colors, info, 1280, t.at);
    ASSERT_TRUE(frame) << error::debug_text(frame.error());
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    EXPECT_EQ(centre_colour(*frame), t.colour) << t.at;
  }
  auto small = read_frame(kFfmpeg, c.colors, info, 32, 1.5);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 32u);
  EXPECT_EQ(small->height, 24u);
}

TEST(ReadFrame, RotatedClipIsReadUpright) {
  const test::Clips& c = test::clips();
  MediaInfo info = probed(c.rotated);
  auto frame = read_frame(kFfmpeg, c.rotated, info, 1280, 0.2);
  ASSERT_TRUE(frame) << error::debug_text(frame.error());
  // 1080x1920 at limit 1280 scales by two thirds. Sizes taken from the unturned picture would come
  // out as 1280x720.
  EXPECT_EQ(frame->width, 720u);
  EXPECT_EQ(frame->height, 1280u);
  // The stored left half (red) is shown at the bottom after the turn.
  EXPECT_GT(frame->row(10)[2], 200);
  EXPECT_GT(frame->row(1270)[0], 200);
}

// The fake ffmpeg logs each seek time, which makes the order and number of tries visible.
TEST(ReadFrame, TriesEarlierTimesAndStopsAtAFailure) {
  test::TempDir dir;
  const fs::path fake = dir.path() / "ffmpeg";
  const fs::path log = dir.path() / "log";
  // At 4x2 a whole frame is 4 * 2 * 3 = 24 bytes, the amount the script below has to deliver.
  MediaInfo ten_seconds{.width = 4, .height = 2, .duration_ms = 10000, .fps = 30};
  // Reads the log and deletes it, so each check sees only the runs since the last one.
  auto seeks = [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(log);
    return text;
  };
  // The fourth argument is the time, after -v, error and -ss. Putting another option in front of
  // -ss would break every expectation here.
  const std::string record = "echo \"$4\" >> '" + log.string() + "'\n";

  write_script(fake, record);  // never a frame
  auto none = read_frame(fake, "/clips/x.mp4", ten_seconds, 100, 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(error::core_error_text(none.error()), "could not read a frame at 9.9s from /clips/x.mp4");
  // 1000 is clamped to 10 - 2/30 = 9.933, then half a second less, then 0. The error text names
  // the clamped time, not the one asked for.
  EXPECT_EQ(seeks(), "9.933\n9.433\n0.000\n");

  // The closing exit 0 is needed: for other times the bracket test is false, and its status would
  // otherwise become the script's, turning "no frame" into a failed run.
  write_script(fake, record + "[ \"$4\" = 0.000 ] && head -c 24 /dev/zero\nexit 0");
  auto at_zero = read_frame(fake, "/clips/x.mp4", ten_seconds, 100, 5);
  ASSERT_TRUE(at_zero) << error::debug_text(at_zero.error());
  EXPECT_EQ(at_zero->pixels.size(), 24u);
  EXPECT_EQ(seeks(), "5.000\n4.500\n0.000\n");

  // 0.2 - 0.5 is negative and becomes 0, so the second try already succeeds and no third one is
  // logged.
  auto from_zero = read_frame(fake, "/clips/x.mp4", ten_seconds, 100, 0.2);
  ASSERT_TRUE(from_zero);
  EXPECT_EQ(seeks(), "0.200\n0.000\n");

  // Two frames at 30 fps are longer than 50 ms, so the last allowed time is 0 and a single try is
  // all there is.
  MediaInfo short_clip{.width = 4, .height = 2, .duration_ms = 50, .fps = 30};
  write_script(fake, record);
  ASSERT_FALSE(read_frame(fake, "/clips/x.mp4", short_clip, 100, 3));
  EXPECT_EQ(seeks(), "0.000\n");

  write_script(fake, record + "echo broken input >&2\nexit 1");
  auto failed = read_frame(fake, "/clips/x.mp4", ten_seconds, 100, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error::core_error_text(failed.error()), "ffmpeg failed: broken input");
  EXPECT_EQ(seeks(), "5.000\n");
}

TEST(ReadFrame, OddNamesOpenTheirOwnFile) {
  const test::Clips& c = test::clips();
  test::TempDir dir;
  // These two bytes are not valid UTF-8, so turning the path into text on its way to the tools
  // would name another file.
  const fs::path odd = dir.path() / "clip\xff\xfe.mp4";
  fs::copy_file(c.colors, odd);
  fs::copy_file(c.colors, dir.path() / "concat:x.mp4");
  // A file named like the replacement form of the odd name, which must not be read.
  fs::copy_file(c.rotated, dir.path() / "clip\xEF\xBF\xBD\xEF\xBF\xBD.mp4");

  MediaInfo info = probed(odd);
  // The decoy with the replacement characters is 1080 wide, so 64 proves that the right file was
  // opened.
  EXPECT_EQ(info.width, 64u);
  auto frame = read_frame(kFfmpeg, odd, info, 64, 1.5);
  ASSERT_TRUE(frame) << error::debug_text(frame.error());
  EXPECT_EQ(centre_colour(*frame), 'g');

  // The name has to be passed relative to look like ffmpeg's concat: protocol, hence the change of
  // folder. It is undone before the ASSERT lines, since those leave the test at once and would
  // strand later tests in a deleted folder.
  const fs::path back = fs::current_path();
  fs::current_path(dir.path());
  auto relative = probe(kFfprobe, "concat:x.mp4");
  auto relative_frame = relative ? read_frame(kFfmpeg, "concat:x.mp4", *relative, 64, 2.5)
                                 : fail(relative.error());
  fs::current_path(back);
  ASSERT_TRUE(relative) << error::debug_text(relative.error());
  ASSERT_TRUE(relative_frame) << error::debug_text(relative_frame.error());
  EXPECT_EQ(centre_colour(*relative_frame), 'b');

  // A playlist posing as a clip is not followed to the file it names.
  auto playlist = read_frame(kFfmpeg, c.playlist, info, 64, 0);
  ASSERT_FALSE(playlist);
  EXPECT_EQ(error::core_error_text(playlist.error()).rfind("ffmpeg failed: ", 0), 0u);
}

TEST(ReadFrame, DamagedFilesFailClearly) {
  const test::Clips& c = test::clips();
  // The facts come from the intact clip, so read_frame can be tried on files whose own probe may
  // fail.
  MediaInfo info = probed(c.colors);
  for (const fs::path& damaged : {c.truncated, c.garbage}) {
    auto frame = read_frame(kFfmpeg, damaged, info, 64, 2.5);
    // Either outcome is accepted, as a decoder may still get a picture out of damaged data; only
    // the kind of error is fixed.
    if (!frame) {
      EXPECT_TRUE(frame.error().is<error::Video>()) << error::debug_text(frame.error());
    }
  }
}

// "clip.mp4/" has an empty file name, and ".mov" is a hidden file with no extension. The last row
// checks that a byte outside ASCII passes through the lowercasing and simply matches nothing.
TEST(IsVideoFile, Table) {
  struct Case {
    std::string name;
    bool video;
  } cases[] = {{"clip.MOV", true},     {"clip.M4v", true},  {"a/b/clip.mp4", true},
               {".hidden.mov", true},  {"clip.mov.txt", false}, {".mov", false},
               {"clip", false},        {"clip.", false},     {"..", false},
               {"/", false},           {"clip.mp4/", false},  {"clip.\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(is_video_file(c.name), c.video) << c.name;
}

TEST(OpenVideo, ReadsTheHdCopyWhenThereIsOne) {
  const test::Clips& c = test::clips();
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir root;
  EXPECT_EQ(sdr_source_path(root.path(), "asset-1", c.hlg), c.hlg);
  auto opened = open_video(root.path(), "asset-1", c.hlg);
  ASSERT_TRUE(opened) << error::debug_text(opened.error());
  EXPECT_EQ(opened->source, c.hlg);
  EXPECT_TRUE(opened->info.hdr);

  const fs::path copy = root.path() / "renders" / "asset-1" / "sdr_hd.mp4";
  fs::create_directories(copy);  // a folder of that name is no copy
  EXPECT_EQ(sdr_source_path(root.path(), "asset-1", c.hlg), c.hlg);
  // The folder has to go first, as the copied file takes its name; its parent stays for the copy.
  fs::remove(copy);
  fs::copy_file(c.sdr, copy);
  opened = open_video(root.path(), "asset-1", c.hlg);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->source, copy);
  // The original is HDR, so false here shows that the facts belong to the copy and not to the
  // original.
  EXPECT_FALSE(opened->info.hdr);
}

TEST(MissingTools, OpenVideoAndSdrCopySayTheToolsAreMissing) {
  test::TempDir empty;
  // An empty folder must count as "no tools", even though the real ones are installed in /usr/bin.
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", empty.path().c_str());
  auto opened = open_video(empty.path(), "a", test::clips().colors);
  ASSERT_FALSE(opened);
  EXPECT_EQ(error::core_error_text(opened.error()), kToolsMissing);
  auto copied = make_sdr_copy(test::clips().hlg, empty.path() / "out" / "sdr_hd.mp4", false);
  ASSERT_FALSE(copied);
  EXPECT_EQ(error::core_error_text(copied.error()), kToolsMissing);
}

struct StreamFacts {
  std::string codec, pix_fmt, primaries, transfer, space;
};

// Takes the colour tags from the project's own probe and asks ffprobe separately for the pixel
// format; csv=p=0 prints the bare value, cut at the line end. Tags that are not set come back as
// empty strings. Only for files with a video stream.
StreamFacts stream_facts(const fs::path& path) {
  auto answer = detail::run_probe(kFfprobe, path);
  EXPECT_TRUE(answer);
  if (!answer) return {};
  const detail::ProbedStream* v = detail::video_stream(*answer);
  auto done = process::run({.program = kFfprobe,
                            .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=pix_fmt", "-of", "csv=p=0", path.string()}});
  std::string pix_fmt = done ? done->output.substr(0, done->output.find('\n')) : "";
  return {v->codec_name.value_or(""), pix_fmt, v->color_primaries.value_or(""),
          v->color_transfer.value_or(""), v->color_space.value_or("")};
}

TEST(SdrCopy, HdrClipsBecomeBt709WithSound) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  const test::Clips& c = test::clips();
  test::TempDir dir;
  MediaInfo sdr_info = probed(c.sdr);
  // The SDR clip gives the brightness that a tone-mapped copy should come near; the check below
  // allows 25 of 255 levels.
  auto reference = read_frame(kFfmpeg, c.sdr, sdr_info, 320, 1.0);
  ASSERT_TRUE(reference);
  for (const fs::path& hdr : {c.hlg, c.pq}) {
    SCOPED_TRACE(hdr.filename().string());
    const fs::path copy = dir.path() / hdr.stem() / "sdr_hd.mp4";
    auto made = make_sdr_copy(hdr, copy, false);
    ASSERT_TRUE(made) << error::debug_text(made.error());
    MediaInfo info = probed(copy);
    EXPECT_FALSE(info.hdr);
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(info.width, 320u);  // never enlarged
    EXPECT_EQ(info.height, 180u);
    StreamFacts facts = stream_facts(copy);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.pix_fmt, "yuv420p");
    EXPECT_EQ(facts.primaries, "bt709");
    EXPECT_EQ(facts.transfer, "bt709");
    EXPECT_EQ(facts.space, "bt709");
    auto frame = read_frame(kFfmpeg, copy, info, 320, 1.0);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(test::mean_luma(frame->pixels), test::mean_luma(reference->pixels), 25);
    // Exactly one entry means that the temporary file was renamed and not left beside the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);
  }
}

// In a landscape box this clip would shrink to 608x1080. Rotation 0 shows that the copy stores its
// pixels upright instead of carrying the turn as a tag.
TEST(SdrCopy, KeepsThePortraitBox) {
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  test::TempDir dir;
  const fs::path copy = dir.path() / "sdr_hd.mp4";
  auto made = make_sdr_copy(test::clips().rotated, copy, false);
  ASSERT_TRUE(made) << error::debug_text(made.error());
  MediaInfo info = probed(copy);
  EXPECT_EQ(info.width, 1080u);
  EXPECT_EQ(info.height, 1920u);
  EXPECT_EQ(info.rotation, 0);
}

TEST(SdrCopy, AFailedOrStoppedCopyLeavesNothing) {
  const test::Clips& c = test::clips();
  test::TempDir tools;
  // Both tools are looked up in one folder, so the real ffprobe is linked in beside the fake
  // ffmpeg and the copy gets as far as encoding.
  fs::create_symlink(kFfprobe, tools.path() / "ffprobe");
  // Writes part of its output, then fails like an encoder that lost its disk.
  write_script(tools.path() / "ffmpeg", "for last; do :; done\necho half > \"$last\"\n"
                                        "echo 'Error writing trailer: No space left on device' >&2\nexit 1");
  test::TempDir dir;
  const fs::path copy = dir.path() / "renders" / "a" / "sdr_hd.mp4";
  {
    test::ScopedEnv env("LUMETTO_FFMPEG_DIR", tools.path().c_str());
    auto made = make_sdr_copy(c.hlg, copy, false);
    ASSERT_FALSE(made);
    EXPECT_EQ(error::core_error_text(made.error()),
              "ffmpeg failed: Error writing trailer: No space left on device");
    // The created folder stays, but is_empty counts hidden names too, so the dot-named partial
    // must be gone.
    EXPECT_TRUE(fs::is_empty(copy.parent_path()));
  }
  test::ScopedEnv env("LUMETTO_FFMPEG_DIR", "/usr/bin");
  std::stop_source stopped;
  // Requested before the call, so the outcome does not depend on how fast the encoder runs.
  stopped.request_stop();
  auto made = make_sdr_copy(c.hlg, copy, false, stopped.get_token());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), CoreError(error::Video{"cancelled"}));
  EXPECT_TRUE(fs::is_empty(copy.parent_path()));

  auto no_video = make_sdr_copy(c.audio_only, copy, false);
  ASSERT_FALSE(no_video);
  EXPECT_TRUE(fs::is_empty(copy.parent_path()));
}

}  // namespace
}  // namespace lumetto::video
