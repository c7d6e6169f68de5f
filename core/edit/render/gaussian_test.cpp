/*
 * Holds gaussian_blur to a plain scalar reference bit for bit, on random planes whose sizes reach
 * its clamped borders, vector remainders and column strips. Further tests cover a one-thread
 * arena, empty planes and pixel_plane. Exact comparison works only while plain_blur rounds at the
 * same points as the real blur, so a change to the arithmetic of one must be made in the other.
 */
#include "core/edit/render/gaussian.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace lumetto::spatial {
namespace {

// The blur written out plainly, in float, with each value's taps summed in the same order.
Plane plain_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma) {
  // Sigma 0.1 gives ceil(0.25) = 1, so 3 taps; sigma 5 gives ceil(12.5) = 13, so 27 taps.
  const int k = std::max(static_cast<int>(std::ceil(2.5f * sigma)), 1);
  std::vector<float> w(2 * k + 1);
  double sum = 0;
  for (int i = 0; i <= 2 * k; ++i) {
    // Each weight is rounded to float before it joins the double sum; summing the unrounded values
    // could change the last bits.
    w[i] = static_cast<float>(std::exp(-double(i - k) * (i - k) / (2.0 * sigma * sigma)));
    sum += w[i];
  }
  for (float& v : w) v = static_cast<float>(v / sum);
  const int wi = int(width), hi = int(height);
  Plane across(plane.size()), result(plane.size());
  // Rows first, then columns: the other order rounds differently.
  for (int y = 0; y < hi; ++y)
    for (int x = 0; x < wi; ++x) {
      float a = 0;
      for (int i = 0; i <= 2 * k; ++i)
        a += w[i] * plane[std::size_t(y) * width + std::clamp(x + i - k, 0, wi - 1)];
      across[std::size_t(y) * width + x] = a;
    }
  for (int y = 0; y < hi; ++y)
    for (int x = 0; x < wi; ++x) {
      float a = 0;
      for (int i = 0; i <= 2 * k; ++i)
        a += w[i] * across[std::size_t(std::clamp(y + i - k, 0, hi - 1)) * width + x];
      result[std::size_t(y) * width + x] = a;
    }
  return result;
}

Plane random_plane(std::size_t size, unsigned seed) {
  Plane plane(size);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  for (float& v : plane) v = value(rng);
  return plane;
}

bool same_bytes(const Plane& a, const Plane& b) {
  // Sizes are compared first so that memcmp stays within both planes. Comparing bytes also tells
  // -0 from +0, which == would not.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(GaussianBlur, SameBitsAsThePlainSumsAtEverySize) {
  struct Case {
    std::uint32_t width, height;
    float sigma;
  };
  // At sigma 12 there are 61 taps and a strip holds 2144 columns, so a width of 2300 needs two.
  // Widths here must grow if the ring does.
  const Case cases[] = {
      {1, 1, 1.0f},    {1, 7, 2.0f},     {7, 1, 2.0f},     {2, 3, 5.0f},  // sides below the radius
      {9, 9, 0.1f},    {33, 5, 1.2f},    {64, 70, 0.4f},   {41, 130, 4.0f},
      {300, 9, 12.0f}, {18800, 2, 1.2f}, {2300, 3, 12.0f},  // several column strips
  };
  for (const Case& c : cases) {
    const Plane plane = random_plane(std::size_t{c.width} * c.height, c.width * 31 + c.height);
    EXPECT_TRUE(same_bytes(gaussian_blur(plane, c.width, c.height, c.sigma),
                           plain_blur(plane, c.width, c.height, c.sigma)))
        << c.width << "x" << c.height << " sigma " << c.sigma;
  }
}

TEST(GaussianBlur, SameBitsOnOneThread) {
  const std::uint32_t w = 517, h = 301;
  const Plane plane = random_plane(std::size_t{w} * h, 5);
  const Plane pooled = gaussian_blur(plane, w, h, 2.3f);
  Plane alone;
  // How the rows are divided into bands must not affect the result.
  tbb::task_arena(1).execute([&] { alone = gaussian_blur(plane, w, h, 2.3f); });
  EXPECT_TRUE(same_bytes(pooled, alone));
}

TEST(GaussianBlur, EmptyPlane) {
  EXPECT_TRUE(gaussian_blur({}, 0, 0, 1).empty());
  EXPECT_TRUE(gaussian_blur({}, 0, 5, 1).empty());
  EXPECT_TRUE(gaussian_blur({}, 5, 0, 1).empty());
}

TEST(PixelPlane, EveryPixelThroughTheFunction) {
  // 203 rows exceed the 64-row grain, so the range can be split into bands.
  render::RgbImage picture(13, 203);
  std::mt19937 rng(7);
  for (std::uint8_t& b : picture.pixels) b = static_cast<std::uint8_t>(rng());
  const auto blue_minus_red = [](float r, float, float b) { return b - r; };
  const Plane plane = pixel_plane(picture, blue_minus_red);
  ASSERT_EQ(plane.size(), std::size_t{13} * 203);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    const std::uint8_t* p = picture.pixels.data() + 3 * i;
    // Exact equality holds because the lookup table is filled by the same float division.
    ASSERT_EQ(plane[i], blue_minus_red(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f)) << i;
  }
  EXPECT_TRUE(pixel_plane(render::RgbImage(0, 4), blue_minus_red).empty());
}

}  // namespace
}  // namespace lumetto::spatial
