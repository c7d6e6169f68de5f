/*
 * Checks the grid on exact pixels, then the finished JPEG and the brightness within tolerances.
 * The grid test needs only a picture in memory; the other two fill a World with assets and go
 * through its library. The video test also makes a real clip whose brightness rises with time, so
 * the measured value tells which moment was taken.
 */
#include "core/media/look.h"

#include <gtest/gtest.h>

#include <array>

#include "core/media/previews.h"
#include "core/video/test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<std::uint8_t, 3>;

// Gray is no grid colour, so it marks untouched pixels. The other three repeat the values in
// look.cpp and must change with them.
constexpr Rgb kGray{128, 128, 128}, kWhite{255, 255, 255}, kYellow{255, 220, 0}, kBlack{0, 0, 0};

Rgb at(const render::RgbImage& p, std::uint32_t x, std::uint32_t y) {
  // There is no range check, so x and y must lie inside the picture.
  const std::uint8_t* px = p.row(y) + x * 3;
  return {px[0], px[1], px[2]};
}

TEST(GuideGrid, LaterLinesPaintOverEarlierOnesAndCompanionsStopAtTheEdge) {
  // At this size the columns collide, with lines at 1, 2 and 1, while the rows 4, 8 and 6 leave
  // space for every companion.
  render::RgbImage picture(3, 12);
  std::fill(picture.pixels.begin(), picture.pixels.end(), 128);
  draw_guide_grid(picture);
  // Thirds at columns 1 and 2 (no room for the second's companion); the centre at column 1
  // with its black companion over the 2/3 line.
  EXPECT_EQ((std::array{at(picture, 0, 0), at(picture, 1, 0), at(picture, 2, 0)}),
            (std::array{kGray, kYellow, kBlack}));
  // Column 0 is crossed by no vertical line, so it shows the horizontal ones alone: 4 and 8 white,
  // 6 yellow, each with black below.
  const std::array<Rgb, 12> rows{kGray, kGray,   kGray,  kGray,  kWhite, kBlack,
                                 kYellow, kBlack, kWhite, kBlack, kGray,  kGray};
  for (std::uint32_t y = 0; y < 12; ++y) EXPECT_EQ(at(picture, 0, y), rows[y]) << y;
}

TEST(LookImage, TheGridOnTheEditedPreviewAt1024) {
  vision::testing::World world;
  // Scaling by 0.8 brings 1280 x 960 to the 1024 x 768 expected below.
  world.add_photo("p", 1280, 960);
  auto jpeg = look_image(*world.library, "p");
  ASSERT_TRUE(jpeg) << error::debug_text(jpeg.error());
  auto picture = decode_preview(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1024u);
  EXPECT_EQ(picture->height, 768u);
  // Column 512 is the centre line, and row 100 is clear of the horizontal lines at 256, 384 and
  // 512. JPEG is lossy, so bounds replace exact values: white would fail the blue bound and black
  // the red one.
  const Rgb centre = at(*picture, 512, 100);
  EXPECT_GT(centre[0], 230);
  EXPECT_LT(centre[2], 60);  // yellow
  EXPECT_TRUE(look_image(*world.library, "missing").error().is<error::AssetNotFound>());
}

TEST(AnalyzePhoto, AVideoIsLookedAtHalfwayThroughItsEditedLength) {
  vision::testing::World world;
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  const fs::path clip = world.file("ramp.mp4");
  // Video luma 16 + 20 x seconds.
  video::test::make_clip({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=5:d=10", "-vf",
                          "geq=lum='16+20*T':cb=128:cr=128", "-c:v", "libx264", "-pix_fmt",
                          "yuv420p", clip.string()});
  testing::insert_asset(*world.library, {.id = "v",
                                         .kind = "video",
                                         .path = clip.string(),
                                         .width = 64,
                                         .height = 48,
                                         .duration_ms = 10000});
  // 4 seconds kept at speed 2: 1 second into the edited clip is 4 seconds into the source.
  testing::insert_edit(*world.library, "v", 1,
                       R"({"ops":[{"op":"trim","start":2,"end":6},{"op":"speed","factor":2}]})");
  auto analysis = analyze_photo(*world.library, "v");
  ASSERT_TRUE(analysis) << error::debug_text(analysis.error());
  // Luma at 4 seconds is 96, which is 80 above black in a range of 219, or about 36.5 percent. The
  // middle of the unedited clip would give about 45.7. One frame is 4 luma steps or 1.8 percent,
  // so the tolerance allows a slip of one frame but not two.
  EXPECT_NEAR(analysis->mean_brightness, 4 * 20 / 219.0 * 100, 3);

  // A photo takes the other branch of analyze_photo, through the decoded preview.
  world.add_photo("p", 64, 48);
  auto photo = analyze_photo(*world.library, "p");
  ASSERT_TRUE(photo);
  // The mean of 40 and 220 is 130; dividing by 2.55 turns the 0 to 255 scale into percent, about
  // 51.
  EXPECT_NEAR(photo->mean_brightness, (40 + 220) / 2 / 2.55, 3);
}

}  // namespace
}  // namespace lumetto::library
