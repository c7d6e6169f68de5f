// The AVX2 paths of the hot passes against their SSE2 and scalar paths, on sizes that reach
// every tail: odd widths, one column or row, sides shorter than the kernel's reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/cpu/avx2.h"
#include "core/edit/render/gaussian.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/edit/render/retouch.h"
#include "core/edit/render/test_pictures.h"
#include "core/edit/render/vignette_grain.h"

namespace lumetto::render {
namespace {

struct Size {
  std::uint32_t width, height;
};
const Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 2}, {7, 5}, {13, 9}, {31, 17}, {65, 3}};

// A mask of random values: the picture's first bytes.
Mask first_channel(const RgbImage& picture) {
  Mask mask(picture.width, picture.height);
  mask.values.assign(picture.pixels.begin(), picture.pixels.begin() + mask.values.size());
  return mask;
}

// fn() once on the machine's own paths and once on the portable ones.
template <class Fn>
void expect_same_on_both(Fn fn, Size size) {
  const auto fast = fn();
  cpu::PortablePaths portable;
  EXPECT_TRUE(fast == fn()) << size.width << "x" << size.height;
}

TEST(PortablePaths, GaussianGivesTheSameFloats) {
  std::mt19937 rng(5);
  for (Size size : kSizes) {
    spatial::Plane plane(std::size_t{size.width} * size.height);
    for (float& v : plane) v = static_cast<float>(rng() % 1000) / 999;
    for (float sigma : {0.5f, 3.0f}) {  // reach 2 and 8
      expect_same_on_both(
          [&] { return spatial::gaussian_blur(plane, size.width, size.height, sigma); }, size);
    }
  }
}

TEST(PortablePaths, StraightenAndCropGiveTheSameBytes) {
  unsigned seed = 0;
  for (Size size : kSizes) {
    const RgbImage picture = testing::noise(size.width, size.height, ++seed);
    const Mask mask = first_channel(picture);
    for (float degrees : {7.5f, -30.0f}) {
      geometry::Geometry g;
      g.degrees = degrees;
      g.crop = geometry::Crop{0.1f, 0.2f, 0.7f, 0.6f, {}};
      expect_same_on_both([&] { return geometry::apply_geometry(picture, g); }, size);
      expect_same_on_both(
          [&] { return geometry::transform_mask(mask, size.width, size.height, g).values; }, size);
    }
  }
}

TEST(PortablePaths, ResamplerGivesTheSameBytes) {
  unsigned seed = 100;
  for (Size size : kSizes) {
    const RgbImage picture = testing::noise(size.width, size.height, ++seed);
    const Mask mask = first_channel(picture);
    const Size targets[] = {{2 * size.width + 1, size.height + 3},
                            {std::max(1u, size.width / 2), std::max(1u, size.height / 3)}};
    for (Size to : targets) {
      for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
        expect_same_on_both([&] { return resize(picture, to.width, to.height, filter); }, size);
        expect_same_on_both([&] { return resize(mask, to.width, to.height, filter).values; }, size);
      }
    }
  }
}

TEST(PortablePaths, RetouchGivesTheSameBytes) {
  // Rows wider than one span of the stage's vector code, and the sizes above.
  std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.push_back({600, 7});
  for (const Size size : sizes) {
    const RgbImage picture = testing::noise(size.width, size.height, 13);
    const Mask skin = first_channel(testing::noise(size.width, size.height, 14));
    const Mask eyes(size.width, size.height, 0);
    for (const edit::EditOp::Retouch& op :
         {edit::EditOp::Retouch{100, 100, 100, 0, {}}, edit::EditOp::Retouch{60, 0, 0, 0, {}},
          edit::EditOp::Retouch{0, 40, 70, 0, {}}}) {
      expect_same_on_both(
          [&] {
            RgbImage out = picture;
            retouch_stage(out, op, skin, eyes, 200, 1);
            return out;
          },
          size);
    }
  }
}

TEST(PortablePaths, VignetteAndGrainGiveTheSameBytes) {
  unsigned seed = 200;
  for (Size size : kSizes) {
    const RgbImage picture = testing::noise(size.width, size.height, ++seed);
    for (float amount : {-0.8f, 0.6f}) {
      for (float midpoint : {0.3f, 0.9f}) {  // the second leaves whole runs of columns alone
        expect_same_on_both(
            [&] {
              RgbImage p = picture;
              vignette_rows(p, amount, midpoint);
              return p;
            },
            size);
      }
    }
    for (float grain_size : {0.5f, 2.5f}) {  // cells of one pixel and of several
      expect_same_on_both(
          [&] {
            RgbImage p = picture;
            grain_rows(p, 0.7f, grain_size, 1, seed);
            return p;
          },
          size);
    }
  }
}

}  // namespace
}  // namespace lumetto::render
