#include "core/edit/render/skin_soften.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/edit/render/composite.h"
#include "core/edit/render/render_recipe.h"

namespace lumetto::render {
namespace {

using Op = edit::EditOp;

// Skin-coloured picture with a little texture, and a grey stripe on the left.
RgbImage striped_skin(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      const int n = static_cast<int>((x * 7 + y * 13) % 5) - 2;
      if (x < w / 4) {
        px[0] = px[1] = px[2] = static_cast<std::uint8_t>(120 + n);
      } else {
        px[0] = static_cast<std::uint8_t>(200 + n), px[1] = static_cast<std::uint8_t>(150 - n);
        px[2] = static_cast<std::uint8_t>(120 + n);
      }
    }
  }
  return p;
}

RgbImage rendered(const RgbImage& p, std::vector<Op> ops, const RenderMasks& masks = {}) {
  return render_recipe(p, edit::Recipe{std::move(ops)}, 0, std::nullopt, masks, 1);
}

TEST(SkinSoften, EdgeCases) {
  const RgbImage p = striped_skin(80, 60);
  RenderMasks zeros;
  zeros.person = Mask(40, 30, 0);
  RenderMasks right_half;
  right_half.person = Mask(80, 60, 0);
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 40; x < 80; ++x) right_half.person->row(y)[x] = 255;
  }
  const RgbImage all = rendered(p, {Op::SkinSoften{100}});
  const RgbImage half = rendered(p, {Op::SkinSoften{100}}, right_half);
  EXPECT_NE(all, p);
  EXPECT_EQ(rendered(p, {Op::SkinSoften{100}}, zeros), p) << "person mask of zeros";
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (std::size_t{y} * 80 + x) * 3 + c;
        if (x < 16) {  // grey beyond the blur's reach of the skin
          ASSERT_EQ(all.pixels[at], p.pixels[at]) << "grey stays at " << x << "," << y;
        }
        if (x < 40) {
          ASSERT_EQ(half.pixels[at], p.pixels[at]) << "outside the person at " << x;
        } else {
          ASSERT_EQ(half.pixels[at], all.pixels[at]) << "inside the person at " << x;
        }
      }
    }
  }
  const RgbImage tiny = striped_skin(3, 3);
  EXPECT_EQ(rendered(tiny, {Op::SkinSoften{100}}), tiny) << "under 4 x 4";
}

TEST(SkinSoften, LiftsAndSmoothsSkinButNotEdgesOrDarkPixels) {
  RgbImage p(2, 1), blurred(2, 1);
  const std::uint8_t skin[3] = {200, 150, 120}, dark[3] = {40, 20, 10};
  for (int c = 0; c < 3; ++c) {
    p.pixels[c] = blurred.pixels[c] = skin[c];
    p.pixels[3 + c] = blurred.pixels[3 + c] = dark[c];
  }
  p.pixels[0] = 204;  // small difference: smoothed towards the blur
  spatial::soften_skin(p, blurred, Mask(2, 1, 255), 0.85f, 0.08f);
  // Skin lifted by D x b towards white (D = 1 here), and smoothed almost fully.
  EXPECT_EQ(p.pixels[1], 158);  // 150 + 0.08 x 105
  EXPECT_EQ(p.pixels[0], 205);  // (204 -> 200.6) + 0.08 x 54.4
  EXPECT_EQ(p.pixels[3], 40) << "dark pixels stay";
}

TEST(SkinSoften, SameBytesOnAnyThreadCount) {
  const RgbImage p = striped_skin(300, 200);
  const RgbImage one = tbb::task_arena(1).execute([&] { return rendered(p, {Op::SkinSoften{70}}); });
  const RgbImage many = tbb::task_arena(8).execute([&] { return rendered(p, {Op::SkinSoften{70}}); });
  EXPECT_EQ(one, many);
}

TEST(Feather, RadiusFromTheShorterSide) {
  Mask m(100, 60, 0);
  for (std::uint32_t y = 20; y < 40; ++y) {
    for (std::uint32_t x = 30; x < 60; ++x) m.row(y)[x] = 255;
  }
  EXPECT_EQ(feather_mask(m, 30), m) << "0.3 x 0.03 x 60 = 0.54 truncates to 0";
  EXPECT_EQ(feather_mask(m, 0), m);
  const Mask soft = feather_mask(m, 100);  // r = 1: q = 1, three passes each way
  EXPECT_NE(soft, m);
  // Row 30 across the left edge at x = 30: 3 passes of (sum + 1) / 3 of 0,0,0,255,255,...
  const std::uint8_t* row = soft.row(30);
  EXPECT_EQ(row[26], 0);
  EXPECT_EQ(row[27], 9);  // (0 + 0 + 28 + 1) / 3 in the third pass
  EXPECT_EQ(row[30], 161);
  EXPECT_EQ(row[33], 255);
}

TEST(LocalOps, EdgeCases) {
  const RgbImage p = striped_skin(100, 60);
  const std::vector<Op> inner = {Op::Exposure{1}};
  const RgbImage global = rendered(p, inner);
  Mask box(100, 60, 0);
  for (std::uint32_t y = 10; y < 30; ++y) {
    for (std::uint32_t x = 20; x < 50; ++x) box.row(y)[x] = 255;
  }
  auto local = [&](float feather) { return Op::Local{edit::Target{}, inner, feather}; };
  auto with = [](std::vector<std::optional<Mask>> list) {
    RenderMasks m;
    m.local = std::move(list);
    return m;
  };
  EXPECT_EQ(rendered(p, {local(30)}, with({Mask(100, 60, 255)})), global) << "all inside";
  EXPECT_EQ(rendered(p, {local(30)}, with({Mask(10, 6, 0)})), p) << "all outside";
  EXPECT_EQ(rendered(p, {local(30)}, with({})), p) << "no entry";

  // Feather 0 (and 30 on this size): a hard edge, global inside the box and the input outside.
  for (float feather : {0.0f, 30.0f}) {
    const RgbImage hard = rendered(p, {local(feather)}, with({box}));
    for (std::uint32_t y = 0; y < 60; ++y) {
      for (std::uint32_t x = 0; x < 100; ++x) {
        const bool inside = box.row(y)[x] == 255;
        for (int c = 0; c < 3; ++c) {
          const std::size_t at = (std::size_t{y} * 100 + x) * 3 + c;
          ASSERT_EQ(hard.pixels[at], inside ? global.pixels[at] : p.pixels[at]) << x << "," << y;
        }
      }
    }
  }
  // Two ops on the same target: the second on top of the first.
  EXPECT_EQ(rendered(p, {local(0), local(0)}, with({box, box})),
            rendered(rendered(p, {local(0)}, with({box})), {local(0)}, with({box})));
  // An absent second entry leaves that op out; the third has no entry.
  EXPECT_EQ(rendered(p, {local(0), local(0), local(0)}, with({box, std::nullopt})),
            rendered(p, {local(0)}, with({box})));
}

}  // namespace
}  // namespace lumetto::render
