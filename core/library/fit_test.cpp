/*
 * Checks the frame sizes on their own with a table, then the pixels of finished frames for each
 * kind of fit. The pixel tests use a picture whose colours tell the column and row they came from,
 * so comparing one pixel of the frame with one of the source shows where the content landed. Most
 * limits in them are larger than the region, which keeps the scale at 1 and lets pixels be
 * compared exactly.
 */
#include "core/library/fit.h"

#include <gtest/gtest.h>

#include <array>

namespace lumetto::library {
namespace {

using edit::AspectRatio;

// The expected geometry lists source, content and frame, in the order of the struct's fields.
TEST(FitToAspect, FramesOfCropAndPaddedFits) {
  struct Case {
    std::uint32_t w, h;
    AspectRatio aspect;
    bool padded;
    std::uint32_t largest_w, largest_h;
    FrameGeometry want;
  };
  // Rounding cases worth tracing: 3000 / (16/9) is 1687.5, which rounds to 1688. In the last row
  // the region is 100 x 178 and the scale 1/178, so the width of about 0.56 rounds to 1.
  const Case cases[] = {
      {4000, 3000, AspectRatio::R4x5, false, 1080, 1350, {2400, 3000, 1080, 1350, 1080, 1350}},
      {4000, 3000, AspectRatio::R4x5, true, 1080, 1350, {4000, 3000, 1080, 810, 1080, 1350}},
      {500, 500, AspectRatio::R1x1, false, 1080, 1080, {500, 500, 500, 500, 500, 500}},
      {500, 500, AspectRatio::R1x1, true, 1080, 1080, {500, 500, 500, 500, 500, 500}},
      {4000, 3000, AspectRatio::Original, false, 1080, 1350, {4000, 3000, 1080, 810, 1080, 810}},
      {3000, 4000, AspectRatio::R16x9, false, 5000, 5000, {3000, 1688, 3000, 1688, 3000, 1688}},
      {3000, 4000, AspectRatio::R16x9, true, 1920, 1080, {3000, 4000, 810, 1080, 1920, 1080}},
      {1, 1, AspectRatio::R191x100, false, 10, 10, {1, 1, 1, 1, 1, 1}},
      {100, 100, AspectRatio::R9x16, true, 1, 1, {100, 100, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " aspect " << int(c.aspect)
                                      << (c.padded ? " padded" : " crop"));
    EXPECT_EQ(fit_to_aspect(c.w, c.h, c.aspect, c.padded, c.largest_w, c.largest_h), c.want);
  }
}

// Red is half the column, green half the row.
render::RgbImage coordinates(std::uint32_t w, std::uint32_t h) {
  render::RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      px[0] = static_cast<std::uint8_t>(x / 2);
      px[1] = static_cast<std::uint8_t>(y / 2);
      px[2] = 90;
    }
  }
  return p;
}

std::array<std::uint8_t, 3> at(const render::RgbImage& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.row(y) + x * 3;
  return {px[0], px[1], px[2]};
}

TEST(FitImage, CropWindowFollowsTheFocusAndStaysInside) {
  const render::RgbImage picture = coordinates(400, 300);
  struct Case {
    std::array<float, 2> focus;
    std::uint32_t left;
  };
  // The window is 240 x 300, as high as the picture, so the vertical focus has no effect and only
  // the left edge moves. Focus 0.3 gives 120 - 120 = 0 and focus 0.6 gives 240 - 120 = 120.
  for (const Case& c : {Case{{0.5f, 0.5f}, 80}, Case{{0, 0}, 0}, Case{{1, 1}, 160},
                        Case{{0.3f, 0.9f}, 0}, Case{{0.6f, 0}, 120}}) {
    auto frame = fit_image(picture, AspectRatio::R4x5, CropFit{c.focus}, 1000, 1000);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 240u);  // the window, not resized
    ASSERT_EQ(frame->height, 300u);
    EXPECT_EQ(at(*frame, 0, 0), at(picture, c.left, 0)) << c.focus[0];
  }
  // The same 240 x 300 window, now scaled by 0.5 to meet both limits.
  auto scaled = fit_image(picture, AspectRatio::R4x5, CropFit{}, 120, 150);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width, 120u);
  EXPECT_EQ(scaled->height, 150u);
}

// The region is 400 x 500, so the 300 content rows start at (500 - 300) / 2 = 100 and end at 399.
// Rows 99 and 400 are the nearest ones that must still show the pad colour.
TEST(FitImage, PaddedContentSitsInTheMiddleOfItsBackground) {
  const render::RgbImage picture = coordinates(400, 300);
  auto frame = fit_image(picture, AspectRatio::R4x5, PadFit{{10, 20, 30}}, 1000, 1000);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 400u);
  ASSERT_EQ(frame->height, 500u);
  EXPECT_EQ(at(*frame, 5, 99), (std::array<std::uint8_t, 3>{10, 20, 30}));
  EXPECT_EQ(at(*frame, 5, 100), at(picture, 5, 0));
  EXPECT_EQ(at(*frame, 399, 399), at(picture, 399, 299));
  EXPECT_EQ(at(*frame, 5, 400), (std::array<std::uint8_t, 3>{10, 20, 30}));
}

TEST(FitImage, BlurredBackgroundIsDarkerAndItsAmountIsKeptWithinRange) {
  const render::RgbImage picture = coordinates(400, 300);
  auto blur = [&](float amount) {
    auto frame = fit_image(picture, AspectRatio::R9x16, BlurFit{amount}, 1000, 1000);
    EXPECT_TRUE(frame);
    return frame ? *frame : render::RgbImage{};
  };
  // The height is 400 / (9/16) = 711.1, rounded to 711.
  const render::RgbImage none = blur(0), full = blur(100);
  EXPECT_EQ(none.width, 400u);
  EXPECT_EQ(none.height, 711u);
  // Amounts outside 0 to 100 are clamped, so they must give the same pixels as the nearest end of
  // the range.
  EXPECT_EQ(blur(250), full);
  EXPECT_EQ(blur(-5), none);
  EXPECT_NE(none, full);
  EXPECT_EQ(at(full, 200, 300), at(picture, 200, 95));  // the content starts at row 205
  // Blue is constant, so blurring leaves it near 90 and the factor 0.85 brings it to about 77,
  // between the two bounds.
  EXPECT_LT(at(full, 200, 10)[2], 90);                 // blue 90 darkened
  EXPECT_GT(at(full, 200, 10)[2], 70);

  // A frame narrower than 16 pixels has a background of one small pixel: one colour.
  auto tiny = fit_image(coordinates(10, 5), AspectRatio::R1x1, BlurFit{50}, 100, 100);
  // The content fills rows 2 to 6 of the 10 x 10 frame, so row 0 is pure background.
  ASSERT_TRUE(tiny);
  ASSERT_EQ(tiny->width, 10u);
  for (std::uint32_t x = 1; x < 10; ++x) EXPECT_EQ(at(*tiny, x, 0), at(*tiny, 0, 0));
}

// The refusal has to come before the geometry, which divides by the picture's sides.
TEST(FitImage, APictureWithoutPixelsIsRefused) {
  EXPECT_TRUE(fit_image(render::RgbImage(0, 5), AspectRatio::R1x1, PadFit{}, 10, 10)
                  .error()
                  .is<ImageError>());
}

}  // namespace
}  // namespace lumetto::library
