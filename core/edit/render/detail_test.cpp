/*
 * Checks the blur, denoise, sharpen and glow steps against values worked out independently, then
 * through render_recipe as a whole. The plane functions are called directly where an exact number
 * can be derived. The render tests only ask whether the picture changed, or whether two runs
 * agree, which pins the thresholds at which a stage is skipped. Inputs come from seeded noise or
 * flat fills, so the results repeat.
 */
#include "core/edit/render/detail.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/edit/render/render_recipe.h"
#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

using Op = edit::EditOp;

using testing::filled;
using testing::noise;


TEST(GaussianBlur, MatchesTheKernelSumWithClampedBorders) {
  const std::uint32_t w = 13, h = 9;
  const float sigma = 1.7f;
  spatial::Plane plane(w * h);
  std::mt19937 rng(3);
  for (float& v : plane) v = static_cast<float>(rng() % 1000) / 1000;
  // For sigma 1.7 this is ceil(4.25) = 5, so the window of 11 is taller than the 9 rows and every
  // pixel needs clamped samples.
  const int k = static_cast<int>(std::ceil(2.5 * sigma));
  std::vector<double> weights;
  double sum = 0;
  for (int i = -k; i <= k; ++i)
    sum += weights.emplace_back(std::exp(-i * i / (2.0 * sigma * sigma)));
  // The reference is the full two-dimensional sum in double precision, with each weight pair
  // divided by sum squared so that the weights add up to 1.
  const spatial::Plane blurred = spatial::gaussian_blur(plane, w, h, sigma);
  for (int y = 0; y < int(h); ++y) {
    for (int x = 0; x < int(w); ++x) {
      double expected = 0;
      for (int j = -k; j <= k; ++j)
        for (int i = -k; i <= k; ++i)
          expected +=
              weights[j + k] * weights[i + k] / (sum * sum) *
              plane[std::clamp(y + j, 0, int(h) - 1) * w + std::clamp(x + i, 0, int(w) - 1)];
      EXPECT_NEAR(blurred[y * w + x], expected, 1e-5) << x << "," << y;
    }
  }
}

TEST(DenoisePlane, DifferenceOfExactlyThresholdBecomesTheBlur) {
  const std::uint32_t w = 5, h = 5;
  spatial::Plane plane(w * h, 0.25f);
  // Index 12 is the centre of the 5 x 5 plane, the one place where the plane stands out above its
  // blur.
  plane[12] = 0.75f;
  const spatial::Plane blurred = spatial::gaussian_blur(plane, w, h, 1);
  spatial::Plane at_threshold = plane;
  // The threshold equals the difference itself. The comparison in denoise_plane is strict, so
  // equality falls on the side that takes the blur.
  spatial::denoise_plane(at_threshold, w, h, 1, plane[12] - blurred[12]);
  EXPECT_FLOAT_EQ(at_threshold[12], blurred[12]);
  spatial::Plane below = plane;
  // At half the difference the factor is 1 - 1/4, so three quarters of the difference remain.
  const float e = 0.5f * (plane[12] - blurred[12]);
  spatial::denoise_plane(below, w, h, 1, e);
  const float d = plane[12] - blurred[12];
  EXPECT_FLOAT_EQ(below[12], blurred[12] + d * (1 - e * e / (d * d)));
}

// Stage conditions and their neutral edges, through the whole render.
TEST(DetailStages, EdgeCases) {
  const RgbImage p = noise(33, 21, 1);
  struct Case {
    const char* name;
    std::vector<Op> ops;
    float scale;
    bool changes;
  };
  // A blur runs only from a sigma of 0.3 pixels. Scale 0.07 gives chroma 4 x 0.07 = 0.28 and luma
  // 0.084, both too thin; scale 0.1 gives 0.4 and 0.12, so only chroma is denoised. Sharpening at
  // radius 0.2 falls short in the same way.
  const Case cases[] = {
      {"sharpen radius 0.2 does nothing", {Op::Sharpen{100, 0.2f}}, 1, false},
      {"sharpen radius 1 sharpens", {Op::Sharpen{100, 1}}, 1, true},
      {"small scale skips denoise", {Op::Denoise{100}}, 0.07f, false},
      {"scale 0.1 denoises colour only", {Op::Denoise{100}}, 0.1f, true},
      {"denoise at full size", {Op::Denoise{100}}, 1, true},
      {"vignette amount 0", {Op::Vignette{0, 50}}, 1, false},
      {"grain amount 0", {Op::Grain{0, 2}}, 1, false},
      {"glow", {Op::Glow{50}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage out = render_recipe(p, edit::Recipe{c.ops}, 0, std::nullopt, {}, c.scale);
    EXPECT_EQ(out != p, c.changes);
  }
  // Too small for glow.
  const RgbImage tiny = noise(3, 3, 2);
  // glow_blend raises its radius to at least 1, so the small size has to be caught before it is
  // called.
  EXPECT_EQ(render_recipe(tiny, edit::Recipe{{Op::Glow{100}}}, 0, std::nullopt, {}, 1), tiny);
}

TEST(Glow, BlackStaysBlackAndUniformFollowsTheScreenBlend) {
  RgbImage black = filled(20, 20, 0);
  glow_blend(black, 1, 20);
  EXPECT_EQ(black, filled(20, 20, 0));
  RgbImage grey = filled(20, 20, 153);
  glow_blend(grey, 0.8f, 20);
  // A flat picture equals its own blur, so x stands for both in the formula. 153 / 255 = 0.6; the
  // screen step gives about 0.663, the pull back towards the blur about 0.652, and the stored byte
  // is 166.
  const float x = 0.6f, g = 0.8f;
  float v = 1 - (1 - x) * (1 - 0.55f * g * x * x);
  v += 0.22f * g * (x - v);
  EXPECT_EQ(grey, filled(20, 20, static_cast<std::uint8_t>(std::lround(v * 255))));
}

TEST(DetailStages, SameBytesOnOneThreadAndOnMany) {
  const RgbImage p = noise(257, 131, 5);
  // Several stages run in one recipe, so a result that depends on the thread count in any of them
  // shows up in the final comparison.
  const edit::Recipe recipe{
      {Op::Denoise{60}, Op::Sharpen{80, 1.5f}, Op::Glow{40}, Op::Vignette{-30, 40},
       Op::Grain{30, 2},
       Op::Blur{{edit::BlurRegion{
           edit::Shape::Ellipse, 0.1f, 0.2f, 0.5f, 0.5f, edit::BlurStyle::Blur, 80, {}, {}}}}}};
  const RgbImage many = render_recipe(p, recipe, 3, std::nullopt, {}, 1);
  tbb::task_arena one(1);
  RgbImage single;
  // The render must start inside the arena for the limit of one thread to apply to its parallel
  // loops.
  one.execute([&] { single = render_recipe(p, recipe, 3, std::nullopt, {}, 1); });
  EXPECT_EQ(many, single);
}

}  // namespace
}  // namespace lumetto::render
