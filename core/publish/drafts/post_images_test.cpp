/*
 * Checks the sizes, moments and pixels of the pictures made from drafts. Each test gets a fresh
 * library in its own temporary directory, adds assets straight into the database and saves drafts
 * through save_draft. Results are decoded and measured, or compared with video_post_frame called
 * directly for the expected moment. The source clips need ffmpeg and are made once per run, then
 * shared by the tests.
 */
#include "core/publish/drafts/post_images.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/library/jpeg_encode.h"
#include "core/media/previews.h"
#include "core/library/test_support.h"
#include "core/video/test_support.h"

namespace lumetto::publish {
namespace {

using edit::AspectRatio;
namespace fs = std::filesystem;
namespace lt = library::testing;

// Gray clips whose level grows with time, so frames of different moments differ; and a
// 2400x1600 photo.
struct PostImagesTest : ::testing::Test {
  // Declared before lib so that the library reference is released before the directory is removed.
  lt::TempDir dir;
  std::shared_ptr<library::Library> lib = lt::open_library(dir.path() / "data");
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", "/usr/bin"};

  static fs::path make_ramp(const std::string& name, const std::string& size, const char* rate,
                            const char* seconds) {
    // Static, so the clips outlive the test that first asked for them; the static paths in the add
    // functions keep each from being encoded twice.
    static const lt::TempDir folder;
    const fs::path p = folder.path() / name;
    // The level rises by 10 a second from 40, so it is 45 at half a second and 110 at seven
    // seconds. The whole picture has one level at any moment, which lets tests compare distant
    // pixels of a frame.
    video::test::make_clip({"-f", "lavfi", "-i",
                            "color=c=black:s=" + size + ":r=" + rate + ":d=" + seconds, "-vf",
                            "geq=lum='40+10*T':cb=128:cr=128", "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
  // Large enough for the full-size bounds.
  void add_large_video(const std::string& id) {
    // Two frames a second for two seconds is four frames, which keeps this larger clip quick to
    // encode.
    static const fs::path path = make_ramp("large.mp4", "1280x720", "2", "2");
    lt::insert_asset(*lib, {.id = id,
                            .kind = "video",
                            .path = path.string(),
                            .width = 1280,
                            .height = 720,
                            .duration_ms = 2000});
  }
  void add_video(const std::string& id) {
    static const fs::path path = make_ramp("small.mp4", "640x360", "10", "12");
    lt::insert_asset(*lib, {.id = id,
                            .kind = "video",
                            .path = path.string(),
                            .width = 640,
                            .height = 360,
                            .duration_ms = 12000});
  }
  void add_photo(const std::string& id) {
    render::RgbImage picture(2400, 1600);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      // x counts bytes, not pixels: 7200 of them divided by 30 reach 239 at most, so the value
      // fits in eight bits.
      for (std::uint32_t x = 0; x < picture.width * 3; ++x)
        picture.row(y)[x] = std::uint8_t(x / 30);
    }
    const fs::path path = dir.path() / (id + ".jpg");
    auto jpeg = library::encode_jpeg(picture, 90);
    ASSERT_TRUE(jpeg);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // asset is inserted.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    lt::insert_asset(*lib, {.id = id, .path = path.string(), .width = 2400, .height = 1600});
  }
  std::string draft(const std::string& asset, Platform platform, Placement placement,
                    const PostWords& words = {}) {
    auto saved = save_draft(*lib, asset, platform, placement, words);
    EXPECT_TRUE(saved) << error::debug_text(saved.error());
    return saved ? saved->draft.id : "";
  }
  static render::RgbImage decode(const CoreResult<std::vector<std::uint8_t>>& jpeg) {
    EXPECT_TRUE(jpeg) << error::debug_text(jpeg.error());
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty picture is returned.
    if (!jpeg) return {};
    auto picture = library::decode_preview(*jpeg);
    EXPECT_TRUE(picture);
    return picture ? std::move(*picture) : render::RgbImage{};
  }
  static std::pair<std::uint32_t, std::uint32_t> size_of(const render::RgbImage& p) {
    return {p.width, p.height};
  }
};

TEST_F(PostImagesTest, PreviewSizes) {
  add_photo("p");
  add_large_video("v");
  const std::string photo = draft("p", Platform::instagram, Placement::feed);
  // A limit above both sides leaves the fitted 1080x1350 alone. At 512 the width is 1080 * 512 /
  // 1350 = 409.6, rounded to 410.
  EXPECT_EQ(size_of(decode(post_preview_jpeg(*lib, photo, 4096))), std::pair(1080u, 1350u));
  EXPECT_EQ(size_of(decode(post_preview_jpeg(*lib, photo, 512))), std::pair(410u, 512u));

  const std::string reel = draft("v", Platform::instagram, Placement::reel);
  EXPECT_EQ(size_of(decode(post_preview_jpeg(*lib, reel, 4096))), std::pair(1080u, 1920u));
  EXPECT_EQ(size_of(decode(post_preview_jpeg(*lib, reel, 512))), std::pair(288u, 512u));
  const std::string square =
      draft("v", Platform::youtube, Placement::short_, {.aspect = AspectRatio::R1x1});
  // A square takes the landscape bounds, so the short side of 1080 is what holds it.
  const auto [w, h] = size_of(decode(post_preview_jpeg(*lib, square, 4096)));
  EXPECT_EQ(w, h);
  EXPECT_LE(w, 1080u);

  auto not_video = load_post_video(*lib, photo);
  ASSERT_FALSE(not_video);
  EXPECT_EQ(not_video.error(), CoreError(error::InvalidPost{"this draft is a photo, not a video"}));
}

TEST_F(PostImagesTest, CoverMoment) {
  // Each case has its own asset, so the shortened duration below touches one case alone.
  for (const char* id : {"a", "b", "c", "short"}) add_video(id);
  // The expected picture comes from the function the cover itself uses, with the default shape and
  // fit spelled out. Equal bytes therefore show that the cover chose the same moment and the same
  // shape.
  const auto frame = [&](const std::string& asset, float seconds) {
    auto spec = spec_for(Platform::x, Placement::feed);
    return video_post_frame(*lib, asset, *spec, AspectRatio::R16x9, library::BlurFit{60}, 128,
                            seconds);
  };
  struct Case {
    std::string asset;
    PostWords words;
    float moment;
  };
  const Case cases[] = {
      {"a", {}, 0.5f},
      {"short", {}, 0.3f},
      {"b", {.cover_at = 7.0f}, 7.0f},
      {"c", {.clip = Clip{3, 6}}, 3.5f},
  };
  // Saved while the asset still counts as 12 seconds long; the loop reuses this id instead of
  // saving again after the trim.
  const std::string short_draft = draft("short", Platform::x, Placement::feed);
  // A draft outlives a trim to below the shortest clip a platform takes.
  lt::sqlite3_tool(dir.path() / "data" / "library.db",
                   "UPDATE assets SET duration_ms = 300 WHERE id = 'short';");
  for (const Case& c : cases) {
    const std::string id =
        c.asset == "short" ? short_draft : draft(c.asset, Platform::x, Placement::feed, c.words);
    auto cover = post_cover_image(*lib, id, 128);
    ASSERT_TRUE(cover) << error::debug_text(cover.error());
    EXPECT_EQ(*cover, *frame(c.asset, c.moment)) << c.moment;
    // Only the database row was shortened, so the file still has distinct frames at 0 and 0.3
    // seconds. If they were equal, the check above would prove nothing about the moment.
    if (c.asset == "short") {
      EXPECT_NE(*cover, *frame(c.asset, 0)) << "frames of other moments differ";
    }
  }
}

TEST_F(PostImagesTest, SheetOfAReel) {
  add_video("v");
  const std::string id = draft("v", Platform::instagram, Placement::reel, {.clip = Clip{2, 12}});
  auto sheet = post_video_sheet(*lib, id);
  ASSERT_TRUE(sheet) << error::debug_text(sheet.error());
  // Ten seconds in six parts puts the midpoints 1.67 seconds apart from 2.83 on, each then rounded
  // to one decimal.
  EXPECT_EQ(sheet->times, (std::array<double, 6>{2.8, 4.5, 6.2, 7.8, 9.5, 11.2}));
  const render::RgbImage picture = decode(sheet->jpeg);
  // Six 288x512 frames with 6-pixel gaps.
  ASSERT_EQ(size_of(picture), std::pair(6 * 288u + 30, 512u));
  const auto at = [](const render::RgbImage& p, std::uint32_t x, std::uint32_t y, int c = 0) {
    return int(p.row(y)[std::size_t{x} * 3 + c]);
  };
  auto spec = spec_for(Platform::instagram, Placement::reel);
  // The first and last frames are enough to catch a wrong offset, since an error in the gap or
  // width adds up to the sixth frame at column 1470.
  for (const std::uint32_t frame : {0u, 5u}) {
    const float t = 2 + 10 * (frame + 0.5f) / 6;
    const render::RgbImage plain = decode(
        video_post_frame(*lib, "v", *spec, AspectRatio::R9x16, library::BlurFit{60}, 512, t));
    ASSERT_EQ(size_of(plain), std::pair(288u, 512u));
    const std::uint32_t left = frame * (288 + 6);
    // The centre lies inside the safe area and must stay as it was; the tolerance of 6 allows for
    // the sheet being encoded a second time.
    EXPECT_NEAR(at(picture, left + 144, 256), at(plain, 144, 256), 6);
    // Top 14 %, bottom 35 % and the outer 6 % at each side are halved.
    for (const auto& [x, y] : {std::pair{144u, 30u}, {144u, 480u}, {5u, 200u}, {283u, 200u}}) {
      EXPECT_NEAR(at(picture, left + x, y), at(plain, x, y) / 2, 6)
          << frame << " " << x << "," << y;
    }
    // The outline: column 17 and row 71 inside the safe area.
    for (const auto& [x, y] : {std::pair{17u, 200u}, {144u, 71u}}) {
      // The outline is one pixel wide and JPEG smears it, hence the wide tolerances. High red with
      // low blue still tells it from the gray clip, where the two are about equal.
      EXPECT_NEAR(at(picture, left + x, y, 0), 255, 40) << frame;
      EXPECT_NEAR(at(picture, left + x, y, 2), 0, 60) << frame;
    }
  }
  // Column 290 falls in the first gap, which covers columns 288 to 293.
  EXPECT_NEAR(at(picture, 290, 100), 24, 6) << "the gap";
}

TEST_F(PostImagesTest, SheetOfAnXPostIsNotDarkened) {
  add_video("v");
  const std::string id = draft("v", Platform::x, Placement::feed, {.fit = library::CropFit{}});
  auto sheet = post_video_sheet(*lib, id);
  ASSERT_TRUE(sheet) << error::debug_text(sheet.error());
  // No clip is set, so the whole 12 seconds are split into parts of two seconds with midpoints on
  // the odd seconds.
  EXPECT_EQ(sheet->times, (std::array<double, 6>{1.0, 3.0, 5.0, 7.0, 9.0, 11.0}));
  const render::RgbImage picture = decode(sheet->jpeg);
  ASSERT_EQ(size_of(picture), std::pair(6 * 512u + 30, 288u));
  for (std::uint32_t frame = 0; frame < 6; ++frame) {
    const std::uint32_t left = frame * (512 + 6);
    // A frame of this clip is evenly gray, so a darkened border would show as a corner at about
    // half the level of the centre.
    EXPECT_NEAR(int(picture.row(5)[(left + 5) * 3]), int(picture.row(144)[(left + 256) * 3]), 6);
  }
}

}  // namespace
}  // namespace lumetto::publish
