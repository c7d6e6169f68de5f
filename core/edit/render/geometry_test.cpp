/*
 * Checks the geometry stage from three sides: frame and window sizes against worked tables, pixels
 * against pictures whose content tells where each came from, and points by mapping them there and
 * back. The straighten pass is also compared byte for byte with sampled(), a plain reference that
 * takes a picture already turned and flipped and gets its frame and window from
 * straightened_size() and crop_rect(). An error in those two would therefore show in the size
 * tables, not in that comparison.
 */
#include "core/edit/render/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace lumetto::geometry {
namespace {

using render::Mask;
using render::Point;
using render::RgbImage;

Geometry straighten(float degrees) {
  Geometry g;
  g.degrees = degrees;
  return g;
}

Geometry cropped(Crop crop, float degrees = 0) {
  Geometry g = straighten(degrees);
  g.crop = crop;
  return g;
}

// Every pixel holds its own index, so moved pixels can be traced.
RgbImage numbered(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // The index is split over two bytes, low one first, so indices stay distinct up to 65536
    // pixels.
    p.pixels[i * 3] = static_cast<std::uint8_t>(i);
    p.pixels[i * 3 + 1] = static_cast<std::uint8_t>(i >> 8);
    p.pixels[i * 3 + 2] = 7;
  }
  return p;
}

// Undoes the split made by numbered(): index 300 is stored as 44 and 1, and 44 | (1 << 8) is 300
// again.
std::uint32_t index_at(const RgbImage& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.row(y) + x * 3;
  return px[0] | (px[1] << 8);
}

TEST(Geometry, StraightenedFrameSizes) {
  struct Case {
    std::uint32_t w, h;
    float degrees;
    Size frame;
  };
  // The sign of the tilt must not matter, swapped sides must give a swapped frame, and zero
  // degrees must keep the full size. The 2 x 2 cases hold the lower limit: a frame never shrinks
  // to nothing.
  const Case cases[] = {
      {4000, 3000, 5, {3594, 2695}}, {4000, 3000, -5, {3594, 2695}},
      {4000, 3000, 0, {4000, 3000}}, {2, 2, 30, {1, 1}},
      {2, 2, -0.5f, {1, 1}},         {3000, 4000, 5, {2695, 3594}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(straightened_size(straighten(c.degrees), {c.w, c.h}), c.frame)
        << c.w << "x" << c.h << " " << c.degrees;
  }
}

TEST(Geometry, CropWindows) {
  struct Case {
    const char* name;
    Geometry g;
    std::uint32_t w, h;
    Window window;
  };
  // Aspect 0.8 on 3000 x 2000 keeps the height, takes 2000 * 0.8 = 1600 columns and centres them
  // at (3000 - 1600) / 2 = 700. The original aspect is 1.5 and its `ratio` of 0 is ignored: 1500
  // columns need 1000 rows, centred at 500. In the edge case 300.6 rounds to 301, and 700 + 301
  // would pass 1000, so x becomes 699. For 5 pixels, 1.25 rounds to 1 and 2.5 to 3.
  const Case cases[] = {
      {"no crop", Geometry{}, 300, 200, {0, 0, 300, 200}},
      {"aspect 4:5 only",
       cropped({0, 0, 1, 1, CropAspect{false, 0.8}}),
       3000,
       2000,
       {700, 0, 1600, 2000}},
      {"original aspect keeps the proportions",
       cropped({0, 0, 0.5f, 1, CropAspect{true, 0}}),
       3000,
       2000,
       {0, 500, 1500, 1000}},
      {"width rounding to 0 gives 1",
       cropped({0.5f, 0, 0.0001f, 1, {}}),
       1000,
       100,
       {500, 0, 1, 100}},
      {"x pulled back to end at the edge",
       cropped({0.7f, 0, 0.3006f, 1, {}}),
       1000,
       100,
       {699, 0, 301, 100}},
      {"halves round away from zero", cropped({0.25f, 0.25f, 0.5f, 0.5f, {}}), 5, 5, {1, 1, 3, 3}},
      {"crop of the straightened frame",
       cropped({0, 0, 1, 1, {}}, 5),
       4000,
       3000,
       {0, 0, 3594, 2695}},
  };
  for (const Case& c : cases) EXPECT_EQ(crop_rect(c.g, c.w, c.h), c.window) << c.name;
}

TEST(Geometry, EditedSizeSwapsSidesForOddTurns) {
  Geometry g;
  g.quarter_turns = 1;
  EXPECT_EQ(edited_size(g, 4000, 3000), (Size{3000, 4000}));
  g.quarter_turns = 2;
  EXPECT_EQ(edited_size(g, 4000, 3000), (Size{4000, 3000}));
  // The half turn is still set, so this also shows that the frame is computed from the turned
  // sides.
  g.degrees = 5;
  EXPECT_EQ(edited_size(g, 4000, 3000), (Size{3594, 2695}));
}

TEST(Geometry, QuarterTurnPixelOrders) {
  const std::uint32_t W = 5, H = 3;
  const RgbImage src = numbered(W, H);
  Geometry g;
  g.quarter_turns = 1;  // top row: the left column from bottom to top
  const RgbImage q1 = apply_geometry(src, g);
  ASSERT_EQ(q1.width, H);
  ASSERT_EQ(q1.height, W);
  // With 5 x 3 pixels the expected top row is 10, 5, 0.
  for (std::uint32_t x = 0; x < H; ++x) EXPECT_EQ(index_at(q1, x, 0), (H - 1 - x) * W);
  g.quarter_turns = 3;  // top row: the right column from top to bottom
  const RgbImage q3 = apply_geometry(src, g);
  // Here the expected top row is 4, 9, 14.
  for (std::uint32_t x = 0; x < H; ++x) EXPECT_EQ(index_at(q3, x, 0), x * W + W - 1);
  g.quarter_turns = 2;  // the last pixel first
  const RgbImage q2 = apply_geometry(src, g);
  ASSERT_EQ(q2.width, W);
  EXPECT_EQ(index_at(q2, 0, 0), W * H - 1);
  EXPECT_EQ(index_at(q2, W - 1, H - 1), 0u);
  g.quarter_turns = 5;  // only modulo 4 counts
  EXPECT_EQ(apply_geometry(src, g), q1);
}

// The flip has to act after the turn. Mirroring the source left to right before a quarter turn
// would swap the turned picture's rows instead of its columns. The turned top row is 4, 0 and must
// come out as 0, 4.
TEST(Geometry, FlipMirrorsTheTurnedPicture) {
  const RgbImage src = numbered(4, 2);
  Geometry turn;
  turn.quarter_turns = 1;
  const RgbImage turned = apply_geometry(src, turn);
  Geometry both = turn;
  both.horizontal = true;
  const RgbImage flipped = apply_geometry(src, both);
  for (std::uint32_t y = 0; y < turned.height; ++y) {
    for (std::uint32_t x = 0; x < turned.width; ++x) {
      EXPECT_EQ(index_at(flipped, x, y), index_at(turned, turned.width - 1 - x, y));
    }
  }
  Geometry vertical;
  vertical.vertical = true;
  const RgbImage v = apply_geometry(src, vertical);
  // Rows are 4 pixels long, so index 4 is the start of the second row, now on top.
  EXPECT_EQ(index_at(v, 0, 0), 4u);
}

TEST(Geometry, IdentityAndFullCropCopyThePicture) {
  const RgbImage src = numbered(7, 5);
  EXPECT_EQ(apply_geometry(src, Geometry{}), src);
  // A full crop is not an identity for is_identity(), because `crop` is set, yet it must not
  // change a byte.
  EXPECT_EQ(apply_geometry(src, cropped({0, 0, 1, 1, {}})), src);
  const RgbImage part = apply_geometry(src, cropped({0.25f, 0.2f, 0.5f, 0.6f, {}}));
  ASSERT_EQ(part.width, 4u);  // 3.5 rounds up
  ASSERT_EQ(part.height, 3u);
  EXPECT_EQ(index_at(part, 0, 0), 1u * 7 + 2);  // x 1.75 -> 2, y 1
}

TEST(Geometry, StraightenSamplesInsideThePicture) {
  RgbImage src(400, 300);
  for (std::uint32_t y = 0; y < 300; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) {
      std::uint8_t* p = src.row(y) + x * 3;
      // Halving keeps both gradients within a byte, 199 and 149 at most. Blue is constant, so a
      // blend with anything from outside the picture would show as a value below 255.
      p[0] = static_cast<std::uint8_t>(x / 2), p[1] = static_cast<std::uint8_t>(y / 2), p[2] = 255;
    }
  }
  const RgbImage out = apply_geometry(src, straighten(5));
  const Size frame = straightened_size(straighten(5), {400, 300});
  ASSERT_EQ(out.width, frame.width);
  ASSERT_EQ(out.height, frame.height);
  // The centre stays where it was; a linear gradient stays exact under bilinear sampling.
  const std::uint8_t* centre = out.row(out.height / 2) + (out.width / 2) * 3;
  // Column 200 and row 150 hold 100 and 75; the tolerance takes up the halving and the half-pixel
  // offsets between the two centres.
  EXPECT_NEAR(centre[0], 100, 2);
  EXPECT_NEAR(centre[1], 75, 2);
  // The blue bytes of the first and last pixel, two opposite corners of the frame.
  for (std::uint8_t b : {out.pixels[2], out.pixels.back()}) EXPECT_EQ(b, 255);
  // 2 x 2 with any tilt becomes 1 x 1.
  const RgbImage tiny = apply_geometry(numbered(2, 2), straighten(-12));
  EXPECT_EQ(tiny.width, 1u);
  EXPECT_EQ(tiny.height, 1u);
}

// The straighten pass written out pixel by pixel, channel by channel, for `C`-byte pixels of a
// rotated picture: what the fast paths must reproduce byte for byte.
std::vector<std::uint8_t> sampled(const std::vector<std::uint8_t>& rotated, int C, std::uint32_t W,
                                  std::uint32_t H, const Geometry& g) {
  const Size frame = straightened_size(g, {W, H});
  const Window win = crop_rect(g, W, H);
  const double theta = static_cast<double>(g.degrees) * std::numbers::pi / 180.0;
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  // Centres are in pixel indices, so 5 columns have theirs at 2 and 4 columns at 1.5. Using W / 2
  // would shift every sample by half a pixel.
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const double fx = (frame.width - 1) / 2.0, fy = (frame.height - 1) / 2.0;
  std::vector<std::uint8_t> out(std::size_t{win.width} * win.height * C);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) -> float {
    return rotated[(std::size_t{y} * W + x) * C + c];
  };
  for (std::uint32_t j = 0; j < win.height; ++j) {
    for (std::uint32_t i = 0; i < win.width; ++i) {
      // The window's offset is added before the frame's centre is taken off, so a crop selects
      // part of the tilted frame and leaves the centre of rotation alone.
      const double dx = (static_cast<double>(i) + win.x) - fx;
      const double dy = (static_cast<double>(j) + win.y) - fy;
      // Works backwards, from an output pixel to the place it is read from. At 5 degrees a pixel
      // 10 to the right of the centre reads from about 9.96 right and 0.87 up, which turns the
      // content clockwise as y runs down. The clamp comes before the unsigned casts below, which
      // could not take a negative position.
      const double sx = std::clamp(cx + cos_t * dx + sin_t * dy, 0.0, W - 1.0);
      const double sy = std::clamp(cy - sin_t * dx + cos_t * dy, 0.0, H - 1.0);
      const auto x0 = static_cast<std::uint32_t>(std::floor(sx));
      const auto y0 = static_cast<std::uint32_t>(std::floor(sy));
      // On the last column or row the neighbour is the pixel itself. The fraction is 0 there, so
      // it adds nothing.
      const std::uint32_t x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
      // Positions stay in double and only the fraction becomes float. The comparison is exact, so
      // a change in precision or in the order of the blends, first along x and then along y, can
      // alter a byte.
      const float ax = static_cast<float>(sx - x0), ay = static_cast<float>(sy - y0);
      for (int c = 0; c < C; ++c) {
        const float top = at(x0, y0, c) + (at(x1, y0, c) - at(x0, y0, c)) * ax;
        const float bottom = at(x0, y1, c) + (at(x1, y1, c) - at(x0, y1, c)) * ax;
        const float v = top + (bottom - top) * ay;
        // The value is capped at 255 before the cast, because float blending may land slightly
        // above it. Halves round up.
        out[(std::size_t{j} * win.width + i) * C + c] =
            static_cast<std::uint8_t>(std::round(std::min(v, 255.0f)));
      }
    }
  }
  return out;
}

TEST(Geometry, StraightenMatchesTheSamplingRulePixelForPixel) {
  struct Case {
    std::uint32_t w, h;
    float degrees;
    std::uint8_t turns;
    bool horizontal;
    std::optional<Crop> crop;
  };
  // The table mixes both tilt signs, odd and even turns, flips, crops with and without an aspect,
  // and very small or narrow pictures, where the edge handling matters most.
  const Case cases[] = {
      {3, 2, 30, 0, false, {}},
      {7, 5, -0.5f, 1, false, {}},
      {37, 23, 45, 0, true, {}},
      {64, 48, -45, 2, false, Crop{0.1f, 0.2f, 0.5f, 0.7f, {}}},
      {301, 199, 5, 3, true, {}},
      {300, 200, -5, 0, false, Crop{0, 0, 1, 1, CropAspect{false, 0.8}}},
      {257, 130, 12.25f, 1, true, Crop{0.3f, 0.1f, 0.6f, 0.9f, CropAspect{true, 0}}},
      {9, 400, 2, 0, false, {}},
  };
  // The fixed seed gives the same bytes on each run. All cases draw from one generator, so
  // inserting a case changes the data of those after it.
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    Geometry g = straighten(c.degrees);
    g.quarter_turns = c.turns;
    g.horizontal = c.horizontal;
    g.crop = c.crop;
    RgbImage src(c.w, c.h);
    for (std::uint8_t& b : src.pixels) b = static_cast<std::uint8_t>(rng());
    // The reference starts from the turned picture, so this test covers straighten and crop only;
    // the turns and flips have their own tests above.
    const RgbImage rotated = rotate_and_flip(src, g);
    const RgbImage out = apply_geometry(src, g);
    EXPECT_EQ(out.pixels, sampled(rotated.pixels, 3, rotated.width, rotated.height, g))
        << c.w << "x" << c.h << " " << c.degrees;
    // A mask goes through its own one-byte path.
    Mask mask(c.w, c.h);
    for (std::uint8_t& b : mask.values) b = static_cast<std::uint8_t>(rng());
    // The mask's reference input comes from transform_mask() itself, with tilt and crop left out.
    Geometry turned_only;
    turned_only.quarter_turns = c.turns;
    turned_only.horizontal = c.horizontal;
    const Mask turned = transform_mask(mask, c.w, c.h, turned_only);
    EXPECT_EQ(transform_mask(mask, c.w, c.h, g).values,
              sampled(turned.values, 1, turned.width, turned.height, g))
        << c.w << "x" << c.h << " " << c.degrees << " mask";
  }
}

TEST(Geometry, MaskFollowsThePhoto) {
  Mask mask(512, 384);
  for (std::uint32_t y = 0; y < 384; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) mask.row(y)[x] = 255;
  }
  Geometry g;
  g.quarter_turns = 1;  // the left half becomes the top half
  // The turn makes the 4000 x 3000 photo 3000 x 4000, and the crop keeps its top 2000 rows, just
  // the part that was the white left half. The output has the photo's scale, not the mask's 512 x
  // 384.
  g.crop = Crop{0, 0, 1, 0.5f, {}};
  const Mask out = transform_mask(mask, 4000, 3000, g);
  ASSERT_EQ(out.width, 3000u);
  ASSERT_EQ(out.height, 2000u);
  EXPECT_EQ(out.row(0)[0], 255);
  // Ten rows short of the border between white and black, as one mask pixel spans about 7.8 photo
  // pixels.
  EXPECT_EQ(out.row(1990)[2999], 255);
  // Same bytes as the grey picture through the photo's geometry.
  Mask small(40, 30);
  for (std::size_t i = 0; i < small.values.size(); ++i)
    small.values[i] = static_cast<std::uint8_t>(i * 7);
  RgbImage grey(40, 30);
  for (std::size_t i = 0; i < small.values.size(); ++i) {
    grey.pixels[i * 3] = grey.pixels[i * 3 + 1] = grey.pixels[i * 3 + 2] = small.values[i];
  }
  Geometry tilt = cropped({0.1f, 0.1f, 0.7f, 0.8f, {}}, 7);
  tilt.horizontal = true;
  // The mask has the photo's own size here, so no scaling stands between the two results.
  const Mask m = transform_mask(small, 40, 30, tilt);
  const RgbImage p = apply_geometry(grey, tilt);
  // Stops the test on a size mismatch, before the loop indexes both buffers.
  ASSERT_EQ(m.values.size() * 3, p.pixels.size());
  for (std::size_t i = 0; i < m.values.size(); ++i) ASSERT_EQ(m.values[i], p.pixels[i * 3]);
}

TEST(Geometry, PointsRoundTripInsideTheCrop) {
  std::vector<Geometry> geometries;
  for (std::uint8_t q = 0; q < 4; ++q) {
    for (float degrees : {0.0f, 5.0f, -13.5f}) {
      // Each of the four turns meets no tilt, a positive and a negative one, always with an
      // off-centre crop and a fixed aspect, so no step of the mapping is left out by symmetry.
      Geometry g = cropped({0.1f, 0.15f, 0.7f, 0.6f, CropAspect{false, 1.5}}, degrees);
      g.quarter_turns = q;
      g.horizontal = q % 2 == 0;
      g.vertical = q == 3;
      geometries.push_back(g);
    }
  }
  geometries.push_back(Geometry{});
  for (const Geometry& g : geometries) {
    for (float u : {0.05f, 0.3f, 0.5f, 0.77f, 0.95f}) {
      for (float v : {0.05f, 0.42f, 0.9f}) {
        // {u, v} is a point in the edited picture; the result is the matching point in the
        // unedited photo, and the next call must lead back to {u, v}.
        const Point edited = to_original_point(g, 4000, 3000, {u, v});
        const Point back = to_edited_point(g, 4000, 3000, edited);
        EXPECT_NEAR(back.x, u, 1e-4f);
        EXPECT_NEAR(back.y, v, 1e-4f);
        const Point again = to_original_point(g, 4000, 3000, back);
        EXPECT_NEAR(again.x, edited.x, 1e-5f);
        EXPECT_NEAR(again.y, edited.y, 1e-5f);
      }
    }
    // Opposite corners of the edited picture must still fall inside the photo, which holds only if
    // the tilted frame fits within it.
    for (Point corner : {Point{0, 0}, Point{1, 1}}) {
      const Point p = to_original_point(g, 4000, 3000, corner);
      EXPECT_GE(p.x, 0.0f);
      EXPECT_LE(p.x, 1.0f);
      EXPECT_GE(p.y, 0.0f);
      EXPECT_LE(p.y, 1.0f);
    }
  }
  Geometry turned;
  turned.quarter_turns = 1;
  // A clockwise turn takes (x, y) to (1 - y, x): a point 0.1 below the top ends up 0.1 from the
  // right edge, at 0.9, and its x of 0.25 becomes its y.
  const Point p = to_straightened_point(turned, 400, 300, {0.25f, 0.1f});
  EXPECT_FLOAT_EQ(p.x, 0.9f);
  EXPECT_FLOAT_EQ(p.y, 0.25f);
}

}  // namespace
}  // namespace lumetto::geometry
