/*
 * Checks the small mask and pixel routines on inputs that can be worked out by hand: polygon
 * filling, face outlines and masks, brush strokes, box means and eye brightening. Points are
 * fractions of the picture, so the expected pixels follow from the mask size a test picks.
 * face_with builds the faces for the outline and mask tests, and count_set reduces a mask to its
 * covered area. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/edit/render/box_blur.h"
#include "core/edit/render/brush.h"
#include "core/edit/render/skin.h"

namespace lumetto {
namespace {

using render::Mask;
using render::Point;
using render::RgbImage;

std::size_t count_set(const Mask& m) {
  return static_cast<std::size_t>(
      std::count_if(m.values.begin(), m.values.end(), [](auto v) { return v != 0; }));
}

// Pixel centres of the 8 x 8 mask lie at (k + 0.5) / 8. The square spans 2 to 6 in pixels and
// holds centres 2.5 to 5.5, so 4 x 4. In the last case the edge is at 0.3125 x 8 = 2.5, exactly
// the centre of pixel 2, which must count as filled.
TEST(FillPolygon, FillsPixelCentresInside) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::size_t filled;
  };
  const Case cases[] = {
      {"square of 4 x 4 pixels",
       {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}},
       16},
      {"two points draw nothing", {{0.1f, 0.1f}, {0.9f, 0.9f}}, 0},
      {"clipped at the left and right edges", {{-1, 0}, {2, 0}, {2, 0.25f}, {-1, 0.25f}}, 16},
      {"rows outside the mask are not scanned", {{0, -5}, {1, -5}, {1, 0.125f}, {0, 0.125f}}, 8},
      {"crossing at a pixel centre rounds away",
       {{0.0f, 0}, {0.3125f, 0}, {0.3125f, 0.125f}, {0, 0.125f}},
       3},
  };
  for (const Case& c : cases) {
    Mask m(8, 8);
    skin::fill_polygon(m, c.points, 200);
    EXPECT_EQ(count_set(m), c.filled) << c.name;
  }
  // The counts above say nothing about position, so the square is checked pixel by pixel, with the
  // fill value 200.
  Mask square(8, 8);
  skin::fill_polygon(square, cases[0].points, 200);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(square.row(y)[x], (x >= 2 && x < 6 && y >= 2 && y < 6) ? 200 : 0) << x << "," << y;
    }
  }
}

// The contour zigzags from x = 0.2 to 0.6 across the box. Pass 0 or at least 2 contour points:
// with 1 the step divides zero by zero.
skin::Face face_with(std::size_t contour_points, std::vector<Point> left,
                     std::vector<Point> right) {
  skin::Face f{0.2f, 0.2f, 0.4f, 0.4f, {}, std::move(left), std::move(right)};
  for (std::size_t k = 0; k < contour_points; ++k) {
    f.face_contour.push_back({0.2f + 0.4f * k / (contour_points - 1), 0.5f + 0.1f * (k % 2)});
  }
  return f;
}

// Too few contour points or no brow at all falls back to a 24-point ellipse. Otherwise the brow
// points follow the 9 contour points, raised by a quarter of the box height: 0.4 - 0.25 x 0.4 =
// 0.3.
TEST(FaceOutline, ContourAndBrowsOrEllipse) {
  EXPECT_EQ(skin::face_skin_outline(face_with(4, {{0.3f, 0.3f}}, {{0.5f, 0.3f}})).size(), 24u);
  EXPECT_EQ(skin::face_skin_outline(face_with(9, {}, {})).size(), 24u);
  const auto one = skin::face_skin_outline(face_with(9, {{0.35f, 0.4f}}, {}));
  ASSERT_EQ(one.size(), 10u);
  EXPECT_FLOAT_EQ(one.back().x, 0.35f);
  EXPECT_FLOAT_EQ(one.back().y, 0.4f - 0.25f * 0.4f);
  // Contour runs left to right, so the brows come back right to left.
  const auto both = skin::face_skin_outline(
      face_with(9, {{0.3f, 0.3f}, {0.4f, 0.3f}}, {{0.5f, 0.3f}, {0.45f, 0.3f}}));
  ASSERT_EQ(both.size(), 13u);
  EXPECT_FLOAT_EQ(both[9].x, 0.5f);
  EXPECT_FLOAT_EQ(both[10].x, 0.45f);
  EXPECT_FLOAT_EQ(both[12].x, 0.3f);
  const auto ellipse = skin::face_skin_outline(face_with(0, {}, {}));
  EXPECT_FLOAT_EQ(ellipse[0].x, 0.6f);             // half the box width right of the centre
  EXPECT_NEAR(ellipse[6].y, 0.4f + 0.24f, 1e-6f);  // 0.6 of the box height below it
}

// A width of 0.01 on 100 pixels gives 0.02, so the radius is held at 1.
TEST(FaceMask, BlurRadiusFollowsTheWidestFace) {
  skin::Face small = face_with(0, {}, {});
  small.width = 0.01f;
  Mask filled(100, 100);
  skin::fill_polygon(filled, skin::face_skin_outline(small), 255);
  EXPECT_EQ(skin::face_skin_mask(std::span(&small, 1), 100, 100), overlay::blur_mask(filled, 1));
  skin::Face wide = face_with(0, {}, {});
  wide.width = 0.2f;  // 2048 x 0.2 x 0.02 = 8.19
  Mask wide_filled(2048, 64);
  skin::fill_polygon(wide_filled, skin::face_skin_outline(wide), 255);
  EXPECT_EQ(skin::face_skin_mask(std::span(&wide, 1), 2048, 64),
            overlay::blur_mask(wide_filled, 8));
}

// The dot sits at (250, 200), the corner shared by four pixels. Their centres are 0.71 away and
// the next ones 1.58, so a radius of 1 covers four.
TEST(BrushMask, RadiusFloorAndContinuousStrokes) {
  const std::vector<std::vector<Point>> dot = {{{0.5f, 0.5f}}};
  EXPECT_EQ(count_set(local::brush_mask(dot, 500, 400, 0.001f)), 4u);  // c = 1 pixel
  EXPECT_EQ(count_set(local::brush_mask({}, 50, 40, 0.1f)), 0u);
  const std::vector<std::vector<Point>> line = {{{0.1f, 0.5f}, {0.9f, 0.5f}}};
  const Mask band = local::brush_mask(line, 500, 400, 0.01f);
  for (std::uint32_t x = 50; x < 450; ++x) EXPECT_EQ(band.row(200)[x], 255) << x;
  EXPECT_EQ(band.row(200)[20], 0);
  EXPECT_EQ(band.row(180)[250], 0);  // c = 4 pixels
}

TEST(BoxMean, ClippedWindowsDivideByWhatIsInside) {
  const std::uint32_t W = 6, H = 5;
  std::vector<float> plane(W * H);
  std::iota(plane.begin(), plane.end(), 0.0f);
  const std::vector<float> mean = skin::box_mean(plane, W, H, 1);
  EXPECT_FLOAT_EQ(mean[0], (0 + 1 + 6 + 7) / 4.0f);
  // Compares every pixel with a direct sum over the part of its 3 x 3 window that lies inside the
  // plane.
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      double sum = 0;
      int n = 0;
      for (int j = int(y) - 1; j <= int(y) + 1; ++j) {
        for (int i = int(x) - 1; i <= int(x) + 1; ++i) {
          if (i >= 0 && j >= 0 && i < int(W) && j < int(H)) sum += plane[j * W + i], ++n;
        }
      }
      EXPECT_FLOAT_EQ(mean[y * W + x], float(sum / n));
    }
  }
}

// Both red pixels start equal and only the mask tells them apart: the first turns grey, the
// second, at mask 0, keeps its bytes. Amount 0 must change nothing.
TEST(BrightenEyes, RedEyeAndLift) {
  RgbImage p(3, 1);
  p.pixels = {255, 0, 0, 255, 0, 0, 90, 100, 110};
  Mask eyes(3, 1, 255);
  eyes.values[1] = 0;
  RgbImage unchanged = p;
  skin::brighten_eyes(unchanged, eyes, 0);
  EXPECT_EQ(unchanged, p);
  skin::brighten_eyes(p, eyes, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(p.pixels.begin(), p.pixels.begin() + 6),
            (std::vector<std::uint8_t>{16, 16, 16, 255, 0, 0}));
}

}  // namespace
}  // namespace lumetto
