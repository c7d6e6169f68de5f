/*
 * Checks background replacement and region blurring on noise pictures, where an effect shows up as
 * changed bytes. The background tests vary mask, style and colour. The region tests compare
 * against an untouched copy to prove which pixels may change, recompute single centre pixels by
 * hand, and go through render_recipe to see which regions a given time selects.
 */
#include "core/edit/render/background.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/edit/render/box_blur.h"

#include "core/edit/render/render_recipe.h"
#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

using edit::BlurRegion;
using edit::BlurStyle;
using edit::Shape;
using Op = edit::EditOp;

using testing::noise;

// Bytes outside the rectangle [x0, x1) x [y0, y1) equal.
bool same_outside(const RgbImage& a, const RgbImage& b, std::uint32_t x0, std::uint32_t y0,
                  std::uint32_t x1, std::uint32_t y1) {
  // Takes its loop bounds from a, so both pictures must have the same size.
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x)
      if ((x < x0 || x >= x1 || y < y0 || y >= y1) &&
          !std::equal(a.row(y) + x * 3, a.row(y) + x * 3 + 3, b.row(y) + x * 3))
        return false;
  return true;
}

const std::uint8_t* at(const RgbImage& p, std::uint32_t x, std::uint32_t y) {
  return p.row(y) + x * 3;
}

TEST(Background, ColourThroughTheSubjectMask) {
  const RgbImage p = noise(30, 20, 1);
  const Op::Background green{edit::BackgroundStyle::Color, "#00FF00", 60, std::nullopt, 0};
  struct Case {
    const char* name;
    Op::Background op;
    std::uint8_t mask;
    bool unchanged;
  };
  // The mask is half the picture's size in each direction, so these cases also pass through the
  // mask scaling. Its uniform value makes the expected result independent of how the scaling
  // interpolates.
  const Case cases[] = {
      {"subject everywhere", green, 255, true},
      {"original style", {edit::BackgroundStyle::Original, "#00FF00", 60, {}, 0}, 0, true},
      {"backdrop everywhere", green, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage out = p;
    background_stage(out, c.op, Mask(15, 10, c.mask));
    EXPECT_EQ(out == p, c.unchanged);
  }
  RgbImage out = p;
  background_stage(out, green, Mask(30, 20, 0));
  // Index 1 of each pixel is the green channel. Mask 0 gives alpha 0, so the noise must vanish
  // completely.
  for (std::size_t i = 0; i < out.pixels.size(); ++i)
    EXPECT_EQ(out.pixels[i], i % 3 == 1 ? 255 : 0);
  // An unreadable colour is white.
  background_stage(out, Op::Background{edit::BackgroundStyle::Color, "green", 60, {}, 0},
                   Mask(30, 20, 0));
  RgbImage white(30, 20);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  // The stage ran on the picture that was already green; under mask 0 nothing of the earlier
  // content remains.
  EXPECT_EQ(out, white);
}

TEST(Background, BlurredBackdropKeepsTheSubject) {
  const RgbImage p = noise(40, 40, 2);
  Mask subject(40, 40, 0);
  // The upper 20 rows are subject. Their alpha is exactly 1, so the next check can demand equal
  // bytes instead of close ones.
  for (std::uint32_t y = 0; y < 20; ++y) std::fill_n(subject.row(y), 40, 255);
  RgbImage out = p;
  background_stage(out, Op::Background{edit::BackgroundStyle::Blur, "#FFFFFF", 60, {}, 0}, subject);
  EXPECT_TRUE(same_outside(out, p, 0, 20, 40, 40));
  // Guards against a stage that does nothing, which would pass the check above.
  EXPECT_NE(out, p);
}

TEST(BlurRegions, EdgeCases) {
  // Fractions with exact binary forms, so the pixel bounds are plain to read.
  const RgbImage p = noise(80, 80, 3);
  struct Case {
    const char* name;
    BlurRegion region;
    std::uint32_t x0, y0, x1, y1;  // the pixels that may change
  };
  // Bounds are the fractions times 80. In the clamped case x runs from 0.875 x 80 = 70 to 1.25 x
  // 80 = 100, which is cut to 80.
  const Case cases[] = {
      {"blur rect",
       {Shape::Rect, 0.25f, 0.25f, 0.25f, 0.5f, BlurStyle::Blur, 60, {}, {}},
       20,
       20,
       40,
       60},
      {"clamped to the right edge",
       {Shape::Rect, 0.875f, 0.125f, 0.375f, 0.25f, BlurStyle::Pixelate, 100, {}, {}},
       70,
       10,
       80,
       30},
      {"ellipse",
       {Shape::Ellipse, 0.125f, 0.125f, 0.375f, 0.5f, BlurStyle::Pixelate, 0, {}, {}},
       10,
       10,
       40,
       50},
      {"10 x 10 blur",
       {Shape::Rect, 0.5f, 0.5f, 0.125f, 0.125f, BlurStyle::Blur, 100, {}, {}},
       40,
       40,
       50,
       50},
      {"10 x 10 pixelate",
       {Shape::Rect, 0.5f, 0.5f, 0.125f, 0.125f, BlurStyle::Pixelate, 100, {}, {}},
       40,
       40,
       50,
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbImage out = p;
    blur_region(out, c.region);
    EXPECT_NE(out, p);
    EXPECT_TRUE(same_outside(out, p, c.x0, c.y0, c.x1, c.y1));
    // The corners of the bounding box lie outside the ellipse. For the 30 x 40 box a corner pixel
    // has a normalised radius of about 1.37, so its alpha is 0 and it keeps its bytes.
    if (c.region.shape == Shape::Ellipse) {
      for (auto [x, y] :
           {std::pair{c.x0, c.y0}, {c.x1 - 1, c.y0}, {c.x0, c.y1 - 1}, {c.x1 - 1, c.y1 - 1}})
        EXPECT_TRUE(std::equal(at(out, x, y), at(out, x, y) + 3, at(p, x, y)));
    }
  }
  RgbImage empty = p;
  // x starts at 1.2, past the right edge, so both bounds clamp to 80 and the region is empty.
  blur_region(empty, BlurRegion{Shape::Rect, 1.2f, 0.1f, 0.3f, 0.2f, BlurStyle::Blur, 50, {}, {}});
  EXPECT_EQ(empty, p);
}

TEST(BlurRegions, TenByTenPixelatesInCellsOfThree) {
  const RgbImage p = noise(10, 10, 4);
  RgbImage out = p;
  // Strength 100 on a side of 10 gives 0.25 x 10 = 2.5, raised to the minimum cell of 3.
  blur_region(out, BlurRegion{Shape::Rect, 0, 0, 1, 1, BlurStyle::Pixelate, 100, {}, {}});
  // The centre pixels have alpha 1 (edge width 1.5): cell (3..5, 3..5) shows its rounded mean.
  for (int c = 0; c < 3; ++c) {
    unsigned sum = 0;
    for (std::uint32_t y = 3; y < 6; ++y)
      for (std::uint32_t x = 3; x < 6; ++x) sum += at(p, x, y)[c];
    // Adding 4, half of the 9 pixels rounded down, gives the same rounding as the cell mean in
    // pixelate.
    EXPECT_EQ(at(out, 4, 4)[c], (sum + 4) / 9);
  }
  // Blur radius 2 at the centre: three rounds of a 5-wide box along rows and columns.
  RgbImage expected = p;
  // Blurring the whole picture is a fair reference because the region covers all of it: the margin
  // of 6 is clipped away and both start from the same pixels. Strength 100 gives 2.5, cut to
  // radius 2.
  for (int round = 0; round < 3; ++round) {
    overlay::box_blur_pass(expected, 2, true);
    overlay::box_blur_pass(expected, 2, false);
  }
  RgbImage blurred = p;
  blur_region(blurred, BlurRegion{Shape::Rect, 0, 0, 1, 1, BlurStyle::Blur, 100, {}, {}});
  // Pixel (5, 5) is 4.5 from the nearest side, well past the 1.5 fade, so the blur shows unmixed.
  EXPECT_TRUE(std::equal(at(blurred, 5, 5), at(blurred, 5, 5) + 3, at(expected, 5, 5)));
}

TEST(BlurRegions, TimeSelectsTheRegions) {
  const RgbImage p = noise(40, 40, 5);
  // The two regions meet at time 3 without overlapping in the picture, so exactly one of them
  // should show at that moment.
  const BlurRegion until3{Shape::Rect, 0, 0, 0.5f, 0.5f, BlurStyle::Pixelate, 50, 1.0f, 3.0f};
  const BlurRegion from3{Shape::Rect, 0.5f, 0.5f, 0.5f, 0.5f, BlurStyle::Pixelate, 50, 3.0f, {}};
  const edit::Recipe recipe{{Op::Blur{{until3, from3}}}};
  // Builds the expected picture by calling blur_region directly, leaving out the time selection
  // under test.
  auto only = [&](std::vector<BlurRegion> regions) {
    RgbImage out = p;
    for (const BlurRegion& r : regions) blur_region(out, r);
    return out;
  };
  // At 3 the first region has ended, as its end is exclusive, and the second has begun, as its
  // start is inclusive.
  EXPECT_EQ(render_recipe(p, recipe, 0, 3.0f, {}, 1), only({from3}));
  // Without a time both regions apply, whatever their start and end.
  EXPECT_EQ(render_recipe(p, recipe, 0, std::nullopt, {}, 1), only({until3, from3}));
  EXPECT_EQ(render_recipe(p, recipe, 0, 5.0f, {}, 1), only({from3}));
  // At 2 the region has not begun, so the render must return the picture unchanged.
  EXPECT_EQ(render_recipe(p, edit::Recipe{{Op::Blur{{from3}}}}, 0, 2.0f, {}, 1), p);
  // Has an end but no start, which checks that the end alone can hide a region.
  const BlurRegion until5{Shape::Rect, 0, 0, 1, 1, BlurStyle::Blur, 50, {}, 5.0f};
  EXPECT_EQ(render_recipe(p, edit::Recipe{{Op::Blur{{until5}}}}, 0, 5.0f, {}, 1), p);
}

}  // namespace
}  // namespace lumetto::render
