#include "core/edit/render/retouch.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/edit/render/composite.h"
#include "core/edit/render/render_recipe.h"
#include "core/edit/render/skin.h"
#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

using Op = edit::EditOp;

RgbImage blotchy(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      const int n = static_cast<int>((x * 31 + y * 17) % 23) - 11;
      px[0] = static_cast<std::uint8_t>(190 + n);
      px[1] = static_cast<std::uint8_t>(140 - n / 2);
      px[2] = static_cast<std::uint8_t>(120 + (x % 7));
    }
  }
  return p;
}

Mask square(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0,
            std::uint32_t side) {
  Mask m(w, h, 0);
  for (std::uint32_t y = y0; y < y0 + side; ++y) {
    for (std::uint32_t x = x0; x < x0 + side; ++x) m.row(y)[x] = 255;
  }
  return m;
}

RgbImage retouched(const RgbImage& p, std::vector<Op> ops, const Mask& skin, const Mask& eyes,
                float scale = 1) {
  RenderMasks masks;
  masks.retouch = RenderMasks::Retouch{skin, eyes, 400};
  return render_recipe(p, edit::Recipe{std::move(ops)}, 0, std::nullopt, masks, scale);
}

TEST(Retouch, Radius) {
  EXPECT_EQ(retouch_radius(0.25f, 400), 2u);  // round(1.5)
  EXPECT_EQ(retouch_radius(1, 400), 6u);
  EXPECT_EQ(retouch_radius(0.1f, 100), 1u);
}

TEST(Retouch, EdgeCases) {
  const RgbImage p = blotchy(60, 40);
  const Mask none(60, 40, 0);
  const Mask face = square(60, 40, 20, 10, 16);
  const Mask eyes = square(30, 20, 12, 8, 3);
  EXPECT_EQ(retouched(p, {Op::Retouch{0, 0, 0, 0, {}}}, face, eyes), p) << "all amounts 0";
  EXPECT_EQ(retouched(p, {Op::Retouch{100, 0, 0, 0, {}}}, face, eyes, 0.25f),
            retouched(p, {Op::Retouch{100, 0, 0, 0, {}}}, face, eyes, 0.3f))
      << "r = 2 at both scales";
  {
    RenderMasks masks;  // no retouch part: nothing
    EXPECT_EQ(render_recipe(p, edit::Recipe{{Op::Retouch{100, 100, 100, 100, {}}}}, 0, std::nullopt,
                            masks, 1),
              p);
  }
  // Empty skin with eyes 50: only the eye pass.
  RgbImage eyes_only = p;
  skin::brighten_eyes(eyes_only, mask_at_size(eyes, 60, 40), 0.5f);
  EXPECT_EQ(retouched(p, {Op::Retouch{100, 100, 100, 50, {}}}, none, eyes), eyes_only);

  // Only skin pixels change, and all three amounts do something.
  for (const Op::Retouch& op : {Op::Retouch{100, 0, 0, 0, {}}, Op::Retouch{0, 100, 0, 0, {}},
                                Op::Retouch{0, 0, 100, 0, {}}}) {
    const RgbImage out = retouched(p, {op}, face, none);
    EXPECT_NE(out, p);
    for (std::uint32_t y = 0; y < 40; ++y) {
      for (std::uint32_t x = 0; x < 60; ++x) {
        if (face.row(y)[x]) continue;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(out.row(y)[x * 3 + c], p.row(y)[x * 3 + c]);
      }
    }
  }
  // Two retouch ops: the first one counts.
  EXPECT_EQ(retouched(p, {Op::Retouch{0, 100, 0, 0, {}}, Op::Retouch{100, 0, 0, 0, {}}}, face, none),
            retouched(p, {Op::Retouch{0, 100, 0, 0, {}}}, face, none));
  // Skin touching the border: the window is clamped.
  const Mask corner = square(60, 40, 0, 0, 10);
  const RgbImage smoothed = retouched(p, {Op::Retouch{100, 0, 0, 0, {}}}, corner, none);
  EXPECT_NE(smoothed.row(0)[0], 0);
  EXPECT_NE(smoothed, p);
}

TEST(Retouch, EvenToneWithoutSmoothingUsesTheUnsmoothedMean) {
  // Two skin pixels of different chroma, same luma weights: full even tone halves the
  // difference of each from the mean chroma.
  RgbImage p(2, 1);
  const std::uint8_t a[3] = {200, 100, 100}, b[3] = {100, 150, 100};
  for (int c = 0; c < 3; ++c) p.pixels[c] = a[c], p.pixels[3 + c] = b[c];
  RenderMasks masks;
  masks.retouch = RenderMasks::Retouch{Mask(2, 1, 255), Mask(2, 1, 0), 10};
  const RgbImage out =
      render_recipe(p, edit::Recipe{{Op::Retouch{0, 0, 100, 0, {}}}}, 0, std::nullopt, masks, 1);
  // Mean (150, 125, 100), mY = 0.2126 x 150 + 0.7152 x 125 + 0.0722 x 100 = 128.51.
  // Pixel a: Y = 121.26; red 200 + 0.5 x ((150 - 128.51) - (200 - 121.26)) = 171.38,
  // green 100 + 0.5 x ((125 - 128.51) - (100 - 121.26)) = 108.88.
  EXPECT_EQ(out.pixels[0], 171);
  EXPECT_EQ(out.pixels[1], 109);
}

TEST(Retouch, SameBytesOnAnyThreadCount) {
  const RgbImage p = blotchy(300, 200);
  const Mask face = square(300, 200, 80, 40, 120);
  const Mask eyes = square(300, 200, 120, 80, 20);
  auto run = [&](int threads) {
    return tbb::task_arena(threads).execute([&] {
      return retouched(p, {Op::Retouch{80, 40, 60, 50, {}}}, face, eyes);
    });
  };
  EXPECT_EQ(run(1), run(8));
}

TEST(Retouch, StripsGiveTheBytesOfTheWholeWindow) {
  // Odd sizes, skin touching the bottom edge, a radius wider than the thinnest strips.
  const RgbImage p = testing::noise(37, 29, 3);
  Mask face = square(37, 29, 9, 11, 18);
  face.row(5)[30] = 128;  // a lone skin pixel far from the rest
  const Mask eyes = square(37, 29, 15, 14, 3);
  struct Case {
    Op::Retouch op;
    float face_width;
  };
  const Case cases[] = {
      {Op::Retouch{80, 40, 60, 50, {}}, 400},  // r = 6
      {Op::Retouch{100, 100, 0, 0, {}}, 100},  // r = 2
      {Op::Retouch{0, 70, 30, 0, {}}, 400},    // no smoothing: the mean of the channels
      {Op::Retouch{50, 0, 100, 0, {}}, 1000},  // r = 15, as tall as half the window
  };
  for (const Case& c : cases) {
    RgbImage whole = p;
    retouch_stage(whole, c.op, face, eyes, c.face_width, 1, p.height);
    EXPECT_NE(whole, p);
    for (const std::uint32_t rows : {1u, 4u, 7u, 28u}) {
      RgbImage strips = p;
      retouch_stage(strips, c.op, face, eyes, c.face_width, 1, rows);
      EXPECT_EQ(strips, whole) << rows << " rows, face width " << c.face_width;
    }
  }
}

}  // namespace
}  // namespace lumetto::render
