/*
 * Checks the running-sum blur byte for byte against a direct sum over every window, then covers
 * the radius cap, uniform input and the mask version. The mask test relies on box_blur_pass as its
 * reference, so a failure there is best read after the results of the picture tests.
 */
#include "core/edit/render/box_blur.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/edit/render/test_pictures.h"

namespace lumetto::overlay {
namespace {

using render::Mask;
using render::RgbImage;

using render::testing::noise;

// The running sum written out the slow way.
RgbImage reference_pass(const RgbImage& in, std::uint32_t radius, bool horizontal) {
  RgbImage out = in;
  const std::int64_t len = horizontal ? in.width : in.height;
  const std::int64_t r = std::min<std::int64_t>(radius, len - 1);
  // Catches radius 0, lines of one pixel, and an empty line, where len - 1 is -1.
  if (r <= 0) return out;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        std::uint32_t sum = 0;
        for (std::int64_t k = -r; k <= r; ++k) {
          std::int64_t sx = x, sy = y;
          (horizontal ? sx : sy) += k;
          // Clamping the coordinate repeats the edge pixel, matching the padded rows and clamped
          // band rows of the real pass.
          sx = std::clamp<std::int64_t>(sx, 0, in.width - 1);
          sy = std::clamp<std::int64_t>(sy, 0, in.height - 1);
          sum += in.row(sy)[sx * 3 + c];
        }
        out.row(y)[x * 3 + c] = static_cast<std::uint8_t>((sum + r) / (2 * r + 1));
      }
    }
  }
  return out;
}

TEST(BoxBlur, MatchesTheRunningSumDefinition) {
  const RgbImage src = noise(37, 23, 1);
  // For this 37 by 23 picture, 22 and 36 are the exact caps for columns and rows, and 50 lies
  // beyond both.
  for (std::uint32_t radius : {0u, 1u, 3u, 10u, 22u, 36u, 50u}) {
    for (bool horizontal : {true, false}) {
      RgbImage p = src;
      box_blur_pass(p, radius, horizontal);
      EXPECT_EQ(p, reference_pass(src, radius, horizontal)) << radius << " " << horizontal;
    }
  }
}

TEST(BoxBlur, RadiusIsCappedByTheLineLength) {
  const RgbImage src = noise(10, 6, 2);
  RgbImage capped = src, nine = src;
  box_blur_pass(capped, 50, true);
  box_blur_pass(nine, 9, true);
  EXPECT_EQ(capped, nine);
  RgbImage column = noise(1, 12, 3);
  const RgbImage before = column;
  box_blur_pass(column, 4, true);  // a 1-pixel-wide picture has nothing to blur along rows
  EXPECT_EQ(column, before);
  box_blur_pass(column, 4, false);
  EXPECT_NE(column, before);
}

TEST(BoxBlur, UniformPictureStaysUniform) {
  RgbImage p(20, 20);
  // Rounding must not drift: with r = 7 the sum is 15 * 131 = 1965, and (1965 + 7) / 15 is 131
  // again.
  std::fill(p.pixels.begin(), p.pixels.end(), 131);
  const RgbImage before = p;
  box_blur_pass(p, 7, true);
  box_blur_pass(p, 7, false);
  EXPECT_EQ(p, before);
}

TEST(BoxBlur, MaskBlurIsTwoRoundsOfTheGreyPicture) {
  Mask m(30, 17);
  for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = (i % 7 == 0) ? 255 : 0;
  EXPECT_EQ(blur_mask(m, 0), m);
  RgbImage grey(30, 17);
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    grey.pixels[i * 3] = grey.pixels[i * 3 + 1] = grey.pixels[i * 3 + 2] = m.values[i];
  }
  // Repeats the pass order of blur_mask, as each pass rounds to bytes before the next. Radius 3 is
  // below both caps, so capping plays no part.
  for (int round = 0; round < 2; ++round) {
    box_blur_pass(grey, 3, true);
    box_blur_pass(grey, 3, false);
  }
  const Mask blurred = blur_mask(m, 3);
  for (std::size_t i = 0; i < m.values.size(); ++i)
    ASSERT_EQ(blurred.values[i], grey.pixels[i * 3]);
}

}  // namespace
}  // namespace lumetto::overlay
