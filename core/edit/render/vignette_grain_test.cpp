#include "core/edit/render/vignette_grain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

using testing::filled;

TEST(Vignette, DarkestCornersAndUntouchedCentre) {
  RgbImage p = filled(21, 15, 200);
  vignette_rows(p, -1, 0);
  EXPECT_EQ(p.row(0)[0], 60);  // 200 x 0.3
  EXPECT_EQ(p.row(14)[20 * 3 + 2], 60);
  EXPECT_EQ(p.row(7)[10 * 3], 200);
  RgbImage light = filled(21, 15, 101);
  vignette_rows(light, 1, 0);
  EXPECT_EQ(light.row(0)[0], 178);  // 101 + 0.5 x 154
  EXPECT_EQ(light.row(7)[10 * 3], 101);
}

// The lattice hash written out plainly, for whole-pixel cells.
float reference_lattice(std::uint32_t i, std::uint32_t j, std::uint32_t seed) {
  std::uint32_t h = (i * 0x8DA6B343u) ^ (seed * 0xCB1AB31Fu) ^ (j * 0xD8163841u);
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  return static_cast<float>((h & 0xFFFF) / 32767.5 - 1);
}

TEST(Grain, HashedLatticeBySeedAndPosition) {
  const RgbImage grey = filled(40, 30, 128);
  RgbImage a = grey, b = grey, c = grey;
  grain_rows(a, 1, 0, 1, 7);
  grain_rows(b, 1, 0, 1, 7);
  grain_rows(c, 1, 0, 1, 1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Size 0 at scale 1: one cell per pixel, strength 0.1 x sqrt(0.05).
  const float l = 128 / 255.0f, q = 0.1f * std::sqrt(0.05f);
  for (std::uint32_t y = 0; y < 30; y += 7) {
    for (std::uint32_t x = 0; x < 40; x += 5) {
      const float offset = (2.6f * l * (1 - l) + 0.35f) * q * reference_lattice(x, y, 7) * 255;
      EXPECT_EQ(a.row(y)[x * 3], static_cast<std::uint8_t>(std::lround(128 + offset)));
    }
  }
}

// A picture wide enough for every loop and its tails; the hashes are those of the plain SSE
// and scalar loops.
TEST(VignetteGrain, BytesArePinned) {
  const struct {
    float vignette_amount, midpoint, grain_amount, grain_size, scale;
    std::uint32_t seed;
    std::uint64_t hash;
  } cases[] = {
      {-0.6f, 0.4f, 0, 0, 0, 0, 0x1b7d8a8958d09793ull},
      {0.5f, 0.2f, 0, 0, 0, 0, 0x093b357660fa558aull},
      {0, 0, 0.4f, 1.5f, 1, 9, 0x524ce5d547abf6c8ull},
      {0, 0, 0.8f, 0.3f, 2, 1, 0xb8e063ea50e6ecabull},
  };
  for (const auto& c : cases) {
    RgbImage p = testing::noise(67, 23, 3);
    if (c.vignette_amount != 0) vignette_rows(p, c.vignette_amount, c.midpoint);
    if (c.grain_amount != 0) grain_rows(p, c.grain_amount, c.grain_size, c.scale, c.seed);
    EXPECT_EQ(testing::fnv1a(p.pixels), c.hash) << std::hex << testing::fnv1a(p.pixels);
  }
}

}  // namespace
}  // namespace lumetto::render
