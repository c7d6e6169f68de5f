/*
 * Checks the video side of an import with real ffmpeg tools, from the stored JSON text to the
 * files on disk. The fixture points the environment at a fixed time zone and tools folder and
 * opens a library in a temporary folder. Each of its tests makes or borrows a clip, sends it
 * through run(), and then compares the stored row, the names in the render folder and sometimes
 * the pixels.
 */
#include <sys/time.h>

#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

#include "core/media/import.h"
#include "core/media/import_test_support.h"
#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/video/probe.h"
#include "core/video/test_support.h"
#include "core/video/tools.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so a change in the order of the keys fails too. The last case holds
// the awkward values: a frame rate that is not a number becomes null, a quote is escaped and an
// invalid byte is replaced.
TEST(MediaJson, KeysInOrderAndNullsWhereFactsAreMissing) {
  struct Case {
    video::MediaInfo info;
    std::string expected;
  };
  const Case cases[] = {
      {{.width = 1920, .height = 1080, .duration_ms = 10'000, .fps = 29.97, .codec = "h264",
        .hdr = false, .has_audio = true, .rotation = 90, .recorded_at = "2024-05-01 10:02:03",
        .camera = "Apple iPhone 15 Pro"},
       R"({"width":1920,"height":1080,"duration_ms":10000,"fps":29.97,"codec":"h264",)"
       R"("hdr":false,"has_audio":true,"rotation":90,"recorded_at":"2024-05-01 10:02:03",)"
       R"("camera":"Apple iPhone 15 Pro"})"},
      {{.width = 3840, .height = 2160, .duration_ms = 1, .fps = 30, .codec = "hevc", .hdr = true},
       R"({"width":3840,"height":2160,"duration_ms":1,"fps":30.0,"codec":"hevc","hdr":true,)"
       R"("has_audio":false,"rotation":0,"recorded_at":null,"camera":null})"},
      {{.width = 2, .height = 2, .fps = std::nan(""), .codec = "a\"b", .camera = "\xff"},
       R"({"width":2,"height":2,"duration_ms":0,"fps":null,"codec":"a\"b","hdr":false,)"
       R"("has_audio":false,"rotation":0,"recorded_at":null,"camera":"�"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_json(c.info), c.expected);
}

class VideoImportTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp runs, so TZ is already set when tzset makes the C
  // library read it.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  // The failure of a single item is told inside the report. An error here means that the whole
  // import failed, and the empty report returned then makes the caller's own checks fail without a
  // crash.
  ImportReport run(const std::vector<ImportItem>& items) {
    auto report = import_items(*library_, Source::local, items, testing::count_prepared(progress_));
    EXPECT_TRUE(report) << error::debug_text(report.error());
    return report ? *std::move(report) : ImportReport{};
  }
  fs::path renders(const std::string& id) const { return root_.path() / "renders" / id; }

  video::test::ScopedEnv tz_{"TZ", "Asia/Seoul"};
  video::test::ScopedEnv tools_{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  testing::TempDir root_;
  testing::TempDir incoming_;
  // Declared after root_, so the folder exists when the library opens and the library is let go
  // before the folder object is destroyed.
  std::shared_ptr<Library> library_ = testing::open_library(root_.path());
  std::atomic<std::size_t> progress_{0};
};

// Mean colour of a picture file.
std::array<double, 3> mean_colour(const fs::path& path) {
  auto raster = image_io::read_picture(path);
  EXPECT_TRUE(raster) << path;
  std::array<double, 3> sum{};
  // An unreadable picture gives zeros, which fail the caller's check for bright green.
  if (!raster) return sum;
  const render::RgbImage rgb = image_io::to_rgb(*raster);
  // The channels lie in turn as red, green, blue, so i % 3 picks the sum. The next line divides by
  // the number of pixels, not of bytes.
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i) sum[i % 3] += rgb.pixels[i];
  for (double& s : sum) s /= double(rgb.width) * rgb.height;
  return sum;
}

TEST_F(VideoImportTest, AnSdrVideoGetsItsProxyFromATenthIn) {
  // Red until 0.8 s, green until 1.6 s, blue to 10 s: only the frame at 1 s is green.
  const fs::path clip = incoming_.path() / "ten.mp4";
  // At 5 frames a second the clip has 4 red, 4 green and 42 blue frames, 10 s in all. A tenth in
  // is 1.0 s, the second green frame, so taking the first frame or the middle one would show
  // another colour.
  video::test::make_clip({"-f", "lavfi", "-i",
                          "color=red:s=64x48:r=5:d=0.8[a];color=lime:s=64x48:r=5:d=0.8[b];"
                          "color=blue:s=64x48:r=5:d=8.4[c];[a][b][c]concat=n=3",
                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                          clip.string()});
  // This is 02:54:56 UTC, which in Seoul, nine hours ahead, is the 11:54:56 expected below.
  const struct timeval times[2] = {{1714532096, 0}, {1714532096, 0}};
  ASSERT_EQ(::utimes(clip.c_str(), times), 0);

  ImportReport report = run({{.source_ref = "ten", .path = clip}});
  ASSERT_EQ(report.imported, 1u) << (report.failures.empty() ? "" : report.failures[0].message);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 1u);
  const testing::StoredRow& row = rows[0];
  EXPECT_EQ(row.kind, "video");
  // The item is not marked as owned, so the row points at the clip where it lies.
  EXPECT_EQ(row.path, clip.string());
  EXPECT_EQ(std::pair(row.width, row.height), std::pair(64u, 48u));
  EXPECT_EQ(row.duration_ms, 10'000);
  EXPECT_EQ(row.taken_at, "2024-05-01 11:54:56");  // no recording time: the file's
  ASSERT_TRUE(row.media_json);
  auto probed = video::probe("/usr/bin/ffprobe", clip);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*row.media_json, media_json(*probed));
  EXPECT_NE(row.media_json->find(R"("hdr":false)"), std::string::npos);
  EXPECT_NE(row.media_json->find(R"("recorded_at":null)"), std::string::npos);

  // A video that is not HDR gets no SDR copy.
  EXPECT_EQ(testing::names_in(renders(row.id)), (std::set<std::string>{"proxy.jpg", "v0_400.jpg"}));
  auto proxy = image_io::image_file_size(renders(row.id) / "proxy.jpg");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(*proxy, (image_io::PictureSize{64, 48}));
  auto preview = image_io::image_file_size(renders(row.id) / "v0_400.jpg");
  ASSERT_TRUE(preview);
  // The small frame is enlarged for the preview, 64 x 48 times 6.25, while the proxy keeps its own
  // size.
  EXPECT_EQ(*preview, (image_io::PictureSize{400, 300}));
  for (const char* name : {"proxy.jpg", "v0_400.jpg"}) {
    const auto [r, g, b] = mean_colour(renders(row.id) / name);
    // The limits leave room for what the video and JPEG coding do to pure green.
    EXPECT_GT(g, 200) << name;
    EXPECT_LT(r, 40) << name;
    EXPECT_LT(b, 40) << name;
  }
}

TEST_F(VideoImportTest, AnHdrVideoIsReadThroughItsSdrCopyAndStaysHdr) {
  ImportReport report = run({{.source_ref = "hlg", .path = video::test::clips().hlg}});
  ASSERT_EQ(report.imported, 1u) << (report.failures.empty() ? "" : report.failures[0].message);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(testing::names_in(renders(rows[0].id)),
            (std::set<std::string>{"proxy.jpg", "sdr_hd.mp4", "v0_400.jpg"}));
  ASSERT_TRUE(rows[0].media_json);
  // The row describes the original, so it says HDR although the pictures came from the SDR copy.
  EXPECT_NE(rows[0].media_json->find(R"("hdr":true)"), std::string::npos) << *rows[0].media_json;
  auto copy = video::probe("/usr/bin/ffprobe", renders(rows[0].id) / "sdr_hd.mp4");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->hdr);
}

TEST_F(VideoImportTest, CapitalMovTakesTheVideoBranchWithItsRecordingFacts) {
  const fs::path owned = incoming_.path() / "CLIP.MOV";
  // The import takes an owned file away, so it gets a copy and the shared clip stays for other
  // tests.
  fs::copy_file(video::test::clips().tagged, owned);
  auto probed = video::probe("/usr/bin/ffprobe", owned);
  ASSERT_TRUE(probed);
  // Makes sure the clip really carries both facts, as the checks below would otherwise compare
  // nothing with nothing.
  ASSERT_TRUE(probed->recorded_at && probed->camera);

  ImportReport report = run({{.source_ref = "mov", .path = owned, .owned = true}});
  ASSERT_EQ(report.imported, 1u) << (report.failures.empty() ? "" : report.failures[0].message);
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "video");
  // The extension keeps its capitals when the file moves under its new id.
  EXPECT_EQ(rows[0].path, (root_.path() / "originals" / (rows[0].id + ".MOV")).string());
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_EQ(rows[0].taken_at, *probed->recorded_at);
  auto facts = exif::read_summary(rows[0].exif_json);
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (exif::ExifSummary{.camera = probed->camera, .taken_at = probed->recorded_at}));
}

TEST_F(VideoImportTest, WithoutTheToolsVideosFailAndPhotosImport) {
  video::test::TempDir empty;
  // Covers the fixture's setting with an empty folder for the length of this test.
  video::test::ScopedEnv none("LUMETTO_FFMPEG_DIR", empty.path().c_str());
  const fs::path owned = incoming_.path() / "clip.mp4";
  fs::copy_file(video::test::clips().colors, owned);
  const fs::path photo = incoming_.path() / "photo.jpg";
  testing::write_jpeg(photo, 8, 8);

  ImportReport report = run({{.source_ref = "clip", .path = owned, .owned = true},
                             {.source_ref = "photo", .path = photo}});
  EXPECT_EQ(report.imported, 1u);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].path, owned);
  EXPECT_EQ(report.failures[0].message, video::kToolsMissing);
  // An owned file is removed even though its import failed.
  EXPECT_FALSE(fs::exists(owned));
  const auto rows = testing::stored_rows(*library_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_ref, "photo");
  // Only the photo has a render folder, since the tools are looked for before one is made for a
  // video.
  EXPECT_EQ(testing::names_in(root_.path() / "renders"), std::set<std::string>{rows[0].id});
}

}  // namespace
}  // namespace lumetto::library
