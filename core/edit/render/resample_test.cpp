#include "core/edit/render/resample.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumetto::render {
namespace {

TEST(Resample, SameSizeIsACopyAndUniformStaysUniform) {
  RgbImage p(64, 48);
  std::fill(p.pixels.begin(), p.pixels.end(), 77);
  for (Filter f : {Filter::triangle, Filter::lanczos3}) {
    EXPECT_EQ(resize(p, 64, 48, f), p);
    for (auto [w, h] : {std::pair{16u, 12u}, {100u, 30u}, {1u, 1u}, {257u, 190u}}) {
      const RgbImage out = resize(p, w, h, f);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      EXPECT_TRUE(
          std::all_of(out.pixels.begin(), out.pixels.end(), [](auto b) { return b == 77; }));
    }
  }
}

TEST(Resample, ReductionAveragesFineDetail) {
  // Alternating black and white columns average to grey once the support covers both.
  RgbImage stripes(400, 10);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) {
      std::fill_n(stripes.row(y) + x * 3, 3, (x % 2) ? 255 : 0);
    }
  }
  for (Filter f : {Filter::triangle, Filter::lanczos3}) {
    const RgbImage out = resize(stripes, 40, 10, f);
    for (std::uint32_t x = 2; x < 38; ++x) EXPECT_NEAR(out.row(5)[x * 3], 128, 2) << x;
  }
}

TEST(Resample, MaskEnlargementKeepsEdgesInPlace) {
  Mask m(8, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) m.row(y)[x] = 255;
  }
  const Mask big = resize(m, 80, 40, Filter::triangle);
  EXPECT_EQ(big.row(20)[10], 255);
  EXPECT_EQ(big.row(20)[70], 0);
  EXPECT_NEAR(big.row(20)[40], 128, 20);
}

}  // namespace
}  // namespace lumetto::render
