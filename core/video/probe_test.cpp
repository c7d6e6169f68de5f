/*
 * Checks the probe at two levels. Most cases feed handwritten JSON through read_probe_json and
 * reduce, so they need no ffprobe and can cover odd rotations, dates and malformed answers. One
 * test goes through probe with a script that counts its runs in front of the real ffprobe, to show
 * when the cache is used. A table for parse_rate closes the file.
 */
#include "core/video/probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/video/probe_detail.h"
#include "core/video/test_support.h"

namespace lumetto::video {
namespace {

// The same two steps as probe, without the process and the cache. The path is fixed because the
// refusal messages quote it.
CoreResult<MediaInfo> from_json(const std::string& text) {
  auto answer = detail::read_probe_json(text);
  if (!answer) return fail(std::move(answer).error());
  return detail::reduce(*answer, "/clips/a.mp4");
}

// A video stream with the given extra members, then an optional format object.
std::string answer(const std::string& stream_members, const std::string& format = "") {
  // These members alone make an answer that reduce accepts, so a case states just what it varies.
  // Naming one of them again in `stream_members` makes a duplicate key, which the refusal test
  // uses on purpose.
  std::string text = R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080)";
  if (!stream_members.empty()) text += "," + stream_members;
  text += "}]";
  if (!format.empty()) text += R"(,"format":)" + format;
  return text + "}";
}

TEST(Probe, ReducesAnswers) {
  // recorded_at is in the zone of the process, so the expected texts need a fixed one. Seoul is
  // nine hours ahead of UTC: 01:02:03Z is expected as 10:02:03. localtime_r need not look at TZ by
  // itself, hence the tzset after the change.
  test::ScopedEnv tz("TZ", "Asia/Seoul");
  ::tzset();
  struct Case {
    std::string name, json;
    std::function<void(const MediaInfo&)> check;
  } cases[] = {
      {"side data -90", answer(R"("side_data_list":[{"side_data_type":"x"},{"rotation":-90}])"),
       [](const MediaInfo& m) {
         // The first side data entry has no rotation and must be passed over. -90 plus a full turn
         // is 270, which swaps 1920x1080.
         EXPECT_EQ(m.rotation, 270);
         EXPECT_EQ(m.width, 1080u);
         EXPECT_EQ(m.height, 1920u);
       }},
      {"rotate tag", answer(R"("tags":{"rotate":" 90 "})"),
       [](const MediaInfo& m) {
         // The tag is " 90 " with spaces; parse_decimal would refuse it if tag_text did not trim.
         EXPECT_EQ(m.rotation, 90);
         EXPECT_EQ(m.width, 1080u);
       }},
      {"side data wins over the tag", answer(R"("side_data_list":[{"rotation":180}],"tags":{"rotate":"90"})"),
       [](const MediaInfo& m) {
         // A half turn keeps the sides as they are. Had the tag's 90 been used, the width would be
         // 1080.
         EXPECT_EQ(m.rotation, 180);
         EXPECT_EQ(m.width, 1920u);
       }},
      {"450", answer(R"("side_data_list":[{"rotation":450}])"),
       [](const MediaInfo& m) { EXPECT_EQ(m.rotation, 90); }},
      {"-450", answer(R"("side_data_list":[{"rotation":-450}])"),
       [](const MediaInfo& m) { EXPECT_EQ(m.rotation, 270); }},
      {"89.5", answer(R"("side_data_list":[{"rotation":89.5}])"),
       [](const MediaInfo& m) { EXPECT_EQ(m.rotation, 90); }},
      {"rotate tag no number", answer(R"("tags":{"rotate":"left"})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.rotation, 0); }},
      {"rates", answer(R"("avg_frame_rate":"0/0","r_frame_rate":"30000/1001")"),
       [](const MediaInfo& m) { EXPECT_DOUBLE_EQ(m.fps, 30000.0 / 1001.0); }},
      {"no rates", answer(""), [](const MediaInfo& m) { EXPECT_EQ(m.fps, 30); }},
      {"base rate no number", answer(R"("avg_frame_rate":"0/1","r_frame_rate":"abc")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.fps, 30); }},
      {"format duration", answer(R"("duration":"3.0")", R"({"duration":"12.3456"})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.duration_ms, 12346u); }},
      {"stream duration", answer(R"("duration":"3.0005")", R"({"tags":{}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.duration_ms, 3001u); }},
      {"N/A does not fall back", answer(R"("duration":"3.0")", R"({"duration":"N/A"})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.duration_ms, 0u); }},
      {"negative duration", answer(R"("duration":"-2")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.duration_ms, 0u); }},
      {"camera model with make", answer("", R"({"tags":{"com.apple.quicktime.make":"Apple","com.apple.quicktime.model":"iPhone 15 Pro"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.camera, "Apple iPhone 15 Pro"); }},
      {"camera model starts with make", answer("", R"({"tags":{"com.apple.quicktime.make":"Apple","com.apple.quicktime.model":"Apple iPhone"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.camera, "Apple iPhone"); }},
      {"camera case counts", answer("", R"({"tags":{"com.apple.quicktime.make":"apple","com.apple.quicktime.model":"Apple X"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.camera, "apple Apple X"); }},
      {"camera make only, blank model", answer("", R"({"tags":{"com.apple.quicktime.make":" Canon "}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.camera, "Canon"); }},
      {"camera blank", answer("", R"({"tags":{"com.apple.quicktime.make":"  "}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.camera, std::nullopt); }},
      {"creation time Z", answer("", R"({"tags":{"creation_time":"2024-05-01T01:02:03.000000Z"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.recorded_at, "2024-05-01 10:02:03"); }},
      {"quicktime date with offset", answer("", R"({"tags":{"com.apple.quicktime.creationdate":"2024-05-01T23:30:00-0500","creation_time":"2000-01-01T00:00:00Z"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.recorded_at, "2024-05-02 13:30:00"); }},
      {"space and colon offset", answer("", R"({"tags":{"creation_time":" 2024-12-31 20:00:00+09:00 "}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.recorded_at, "2024-12-31 20:00:00"); }},
      {"unreadable quicktime date, no fallback", answer("", R"({"tags":{"com.apple.quicktime.creationdate":"yesterday","creation_time":"2024-05-01T01:02:03Z"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.recorded_at, std::nullopt); }},
      {"no offset", answer("", R"({"tags":{"creation_time":"2024-05-01T01:02:03"}})"),
       [](const MediaInfo& m) { EXPECT_EQ(m.recorded_at, std::nullopt); }},
      {"hdr, audio, extra keys", R"({"streams":[{"codec_type":"video","codec_name":"hevc","profile":"Main 10","width":8,"height":6,"color_transfer":"arib-std-b67"},{"codec_type":"audio","sample_rate":"48000"}],"format":{"format_name":"mov","duration":null}})",
       [](const MediaInfo& m) {
         // This answer also carries keys that the field tables do not list, such as profile and
         // sample_rate, and they must not fail the read.
         EXPECT_TRUE(m.hdr);
         EXPECT_TRUE(m.has_audio);
         EXPECT_EQ(m.codec, "hevc");
         // The null duration reads as absent, and the stream has none to fall back on.
         EXPECT_EQ(m.duration_ms, 0u);
       }},
      {"pq", answer(R"("color_transfer":"smpte2084")"), [](const MediaInfo& m) { EXPECT_TRUE(m.hdr); }},
      {"sdr, no codec", R"({"streams":[{"codec_type":"video","width":8,"height":6,"color_transfer":"bt709"}]})",
       [](const MediaInfo& m) {
         EXPECT_FALSE(m.hdr);
         EXPECT_FALSE(m.has_audio);
         // A missing codec name is an empty string, not an error.
         EXPECT_EQ(m.codec, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = from_json(c.json);
    // An assertion rather than an expectation, since the check below dereferences the result.
    ASSERT_TRUE(info) << error::debug_text(info.error());
    c.check(*info);
  }
}

// Covers both places that can refuse: the strict JSON reader, for types, ranges and repeated keys,
// and reduce, for an answer that is well formed but has no video stream or no picture size.
TEST(Probe, RefusesAnswersOfAnotherShape) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"streams":[{"codec_type":"audio"}]})", "/clips/a.mp4 has no video"},
      {R"({"streams":[]})", "/clips/a.mp4 has no video"},
      {R"({"streams":[{"codec_type":"video","width":0,"height":4}]})", "/clips/a.mp4 has no picture size"},
      {R"({"streams":[{"codec_type":"video","width":4}]})", "/clips/a.mp4 has no picture size"},
      {answer(R"("codec_name":"hevc")"), "duplicate field `codec_name`"},
      {answer("", R"({"tags":{"a":"1","a":"2"}})"), "duplicate field `a`"},
      {R"({"streams":[{"codec_type":"video","width":-1,"height":4}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"streams":[{"codec_type":"video","width":4294967296,"height":4}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {answer(R"("duration":3.5)"), "invalid type: floating point `3.5`, expected a string"},
      {answer(R"("tags":{"rotate":90})"), "invalid type: integer `90`, expected a string"},
      {answer(R"("tags":null)"), "invalid type: null, expected a map"},
      {answer(R"("side_data_list":{})"), "invalid type: map, expected a sequence"},
      {"not json", "expected ident"},
  };
  for (const Case& c : cases) {
    auto info = from_json(c.json);
    ASSERT_FALSE(info) << c.json;
    // Looks for the text inside the message, so wording around it does not matter.
    EXPECT_NE(error::core_error_text(info.error()).find(c.text), std::string::npos)
        << error::debug_text(info.error());
    // The "has no" messages come from reduce and are Video errors; the remaining cases fail while
    // reading and must be JsonError.
    bool shape = c.text.find("has no") == std::string::npos;
    EXPECT_EQ(info.error().is<JsonError>(), shape) << c.json;
  }
}

// Binary mode keeps the bytes as they are, which matters when a clip is copied through this. A
// file that does not exist yet reads as empty.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same file is probed for every preview render and the export: its answer is remembered
// until the file changes in any way.
TEST(Probe, RunsFfprobeAgainOnlyForAChangedFile) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path runs = dir.path() / "runs";
  const fs::path ffprobe = dir.path() / "ffprobe";
  // Stands in for ffprobe: appends one empty line to `runs`, then becomes the real tool with the
  // same arguments. The number of newlines is thus the number of starts. Needs ffprobe in
  // /usr/bin.
  std::ofstream(ffprobe) << "#!/bin/sh\necho >> '" << runs.string()
                         << "'\nexec /usr/bin/ffprobe \"$@\"\n";
  // The script must be executable to be started. Its stamp is part of the cache key too, so it is
  // left alone from here on.
  fs::permissions(ffprobe, fs::perms::owner_all);
  // Gives 0 before the first run, when `runs` does not exist.
  const auto run_count = [&] { return std::ranges::count(file_text(runs), '\n'); };
  const test::Clips& clips = test::clips();
  const fs::path video = dir.path() / "clip.mp4";
  const auto inode = [&] {
    struct stat info {};
    ::stat(video.c_str(), &info);
    return info.st_ino;
  };

  // The cases build on each other: each one changes the clip that the one before left behind, so
  // their order matters. `width` is what the clip in place must report, which shows up an answer
  // kept from an earlier clip.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::uint32_t width;
  } cases[] = {
      {"first probe", [&] { fs::copy_file(clips.colors, video); }, 64},
      {"rewritten in place",
       [&] {
         // Shows that the rewrite kept the inode, so the miss has to come from the size or the
         // times.
         const auto before = inode();
         std::ofstream(video, std::ios::binary | std::ios::trunc) << file_text(clips.sdr);
         EXPECT_EQ(inode(), before);
       },
       320},
      {"same bytes, new time",
       [&] { fs::last_write_time(video, fs::file_time_type::clock::now()); }, 320},
      {"replaced by a rename",
       [&] {
         // The copy is a separate file with its own inode, and the rename puts it under the old
         // name. The path in the key is unchanged, so the stamp must tell the two apart.
         fs::copy_file(clips.rotated, dir.path() / "next.mp4");
         fs::rename(dir.path() / "next.mp4", video);
       },
       1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Timestamps move in clock ticks; a file changed within the last one is not remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken after the change, so the count below covers this case alone.
    const auto before = run_count();
    // The first round must start ffprobe once, as the file has changed; the second must be
    // answered from the cache. Both therefore expect the same count, before + 1.
    for (int probe_number = 0; probe_number < 2; ++probe_number) {
      auto info = probe(ffprobe, video);
      ASSERT_TRUE(info) << error::debug_text(info.error());
      EXPECT_EQ(info->width, c.width);
      EXPECT_EQ(run_count(), before + 1);
    }
  }
}

// The refused texts fail for different reasons: "0/0" and "30/0" do not divide to a finite number,
// "0/1" and "-30/1" are not above zero, and " 30/1", "abc" and the empty text are not numbers as
// parse_decimal reads them.
TEST(ParseRate, Table) {
  struct Case {
    std::string text;
    std::optional<double> rate;
  } cases[] = {{"30/1", 30.0},   {"30000/1001", 30000.0 / 1001},
               {"25", 25.0},     {"0/0", std::nullopt},
               {"0/1", std::nullopt}, {"30/0", std::nullopt},
               {" 30/1", std::nullopt}, {"abc", std::nullopt},
               {"-30/1", std::nullopt}, {"", std::nullopt}};
  // Exact comparison works because the expected 30000.0 / 1001 is the same double division that
  // parse_rate does.
  for (const Case& c : cases) EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace lumetto::video
