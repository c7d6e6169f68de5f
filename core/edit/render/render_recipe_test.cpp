/*
 * Checks render_recipe from folding to finished pixels, mostly by comparing two renders that must
 * agree byte for byte. Small generated pictures serve the rules on op order, masks and windows,
 * while a real photo and fixed hashes pin the exact output. The reference path,
 * local_over_everything, renders a local op the slow way over the whole picture, and the windowed
 * path must match it. Masks reach the renderer through RenderMasks, where entry k belongs to the
 * k-th local op. The photo is read by relative path, so those tests depend on the working
 * directory.
 */
#include "core/edit/render/render_recipe.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/testing/checkout.h"
#include "core/edit/render/box_blur.h"
#include "core/edit/render/box_lines.h"
#include "core/edit/render/brush.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/fold.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/edit/render/skin_soften.h"
#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

using Op = edit::EditOp;

// Red rises to the right and green downwards, while blue follows the diagonal and wraps at 256 on
// larger pictures. Both sides must be at least 2, as the ramps divide by w - 1 and h - 1.
RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      px[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      px[2] = static_cast<std::uint8_t>((x + y) * 3);
    }
  }
  return p;
}

// Fixes what most tests do not vary: seed 0, no video time and scale 1, a picture at full size.
RgbImage render(const RgbImage& p, std::vector<Op> ops, const RenderMasks& masks = {}) {
  return render_recipe(p, edit::Recipe{std::move(ops)}, 0, std::nullopt, masks, 1);
}

Op curve(std::vector<edit::Point2> points) { return Op::ToneCurve{std::move(points)}; }

TEST(RenderRecipe, OpsLeftToTheCallersChangeNothing) {
  const RgbImage p = gradient(40, 30);
  EXPECT_EQ(render(p, {}), p);
  // Callers apply these ops before or outside the render. If one of them reached a stage here, it
  // would take effect twice.
  EXPECT_EQ(render(p, {Op::Rotate{1}, Op::Flip{true, false}, Op::Straighten{4},
                       Op::Crop{0.1f, 0.1f, 0.5f, 0.5f, std::nullopt}, Op::Erase{},
                       Op::Trim{1, 2.0f}, Op::Speed{2}, Op::Mute{true}}),
            p);
  EXPECT_EQ(render(p, {curve({{0.3f, 0.8f}})}), p);  // one point: no table
}

TEST(RenderRecipe, LastOpOfAKindWinsAndOrderDoesNotMatter) {
  const RgbImage p = gradient(40, 30);
  // Folding keeps one exposure value, so the earlier 2 is replaced, not added to.
  EXPECT_EQ(render(p, {Op::Exposure{2}, Op::Exposure{0.5f}}), render(p, {Op::Exposure{0.5f}}));
  // The ops become one set of parameters before a pixel is touched, and the stages run in a fixed
  // order, so the order in the recipe cannot show.
  EXPECT_EQ(render(p, {Op::Contrast{30}, Op::Exposure{0.5f}, Op::Fade{20}}),
            render(p, {Op::Fade{20}, Op::Exposure{0.5f}, Op::Contrast{30}}));
  // A later one-point curve leaves the earlier table in place.
  EXPECT_EQ(render(p, {curve({{0, 0.2f}, {1, 0.9f}}), curve({{0.5f, 0.5f}})}),
            render(p, {curve({{0, 0.2f}, {1, 0.9f}})}));
}

TEST(RenderRecipe, FoldStoresPercentagesAndMarks) {
  const FoldedOps f = fold_global_ops(edit::Recipe{{
      Op::Hsl{edit::HslBand::Blue, 10, 20, 30},
      Op::Hsl{edit::HslBand::Red, 1, 2, 3},
      Op::Hsl{edit::HslBand::Blue, -50, 0, 0},
      Op::Vignette{-40, 50},
      Op::Grain{15, 1.5f},
      Op::Contrast{25},
  }});
  // Entries are indexed by band, Blue at 5 and Red at 0. The second Blue op replaces the whole
  // entry, so luminance goes from 30 back to 0 instead of keeping the earlier value.
  EXPECT_FLOAT_EQ(f.hsl[5].hue, -0.5f);
  EXPECT_FLOAT_EQ(f.hsl[5].luminance, 0);
  EXPECT_FLOAT_EQ(f.hsl[0].saturation, 0.02f);
  ASSERT_TRUE(f.vignette);
  EXPECT_FLOAT_EQ(f.vignette->amount, -0.4f);
  EXPECT_FLOAT_EQ(f.vignette->midpoint, 0.5f);
  ASSERT_TRUE(f.grain);
  // Grain size is not a percentage and passes through unscaled, unlike the amounts around it.
  EXPECT_FLOAT_EQ(f.grain->size, 1.5f);
  EXPECT_FALSE(f.sharpen);
  EXPECT_FLOAT_EQ(f.contrast, 0.25f);
  // Contrast alone leaves the levels step off; a shadows op is enough to turn it on.
  EXPECT_FALSE(color_params(f).levels);
  EXPECT_TRUE(color_params(fold_global_ops(edit::Recipe{{Op::Shadows{10}}})).levels);
}

// The target is only a filler: the renderer takes the mask from RenderMasks and does not look at
// what the op points to.
Op local(std::vector<Op> ops, float feather = 30) {
  return Op::Local{edit::Target{edit::Target::Faces{}}, std::move(ops), feather};
}

TEST(RenderRecipe, LocalOpsFollowTheirMasks) {
  const RgbImage p = gradient(60, 40);
  const RgbImage brighter = render(p, {Op::Exposure{1}});
  RenderMasks full;
  full.local = {Mask(60, 40, 255)};
  // Feather 30 on a shorter side of 40 gives 0.3 x 0.03 x 40 = 0.36, cut to radius 0, so the full
  // mask stays at 255 and the blend equals a plain render.
  EXPECT_EQ(render(p, {local({Op::Exposure{1}})}, full), brighter);
  RenderMasks none;
  none.local = {Mask(60, 40, 0)};
  // A mask of zeros has an empty window, and the op is skipped before its nested render.
  EXPECT_EQ(render(p, {local({Op::Exposure{1}})}, none), p);
  EXPECT_EQ(render(p, {local({Op::Exposure{1}})}), p);  // no mask entry: left out

  // Three local ops, masks for two, the second absent: only the first applies.
  RenderMasks partial;
  // The mask is half the picture's size and is scaled up to it. The second op has an empty entry
  // and the third has none, and both are passed over without shifting which mask belongs to which
  // op.
  partial.local = {Mask(30, 20, 255), std::nullopt};
  EXPECT_EQ(render(p, {local({Op::Exposure{1}}), local({Op::Fade{50}}), local({Op::Contrast{80}})},
                   partial),
            brighter);

  // Two local ops with the same target: the second works on the first's result.
  RenderMasks twice;
  twice.local = {Mask(60, 40, 255), Mask(60, 40, 255)};
  EXPECT_EQ(render(p, {local({Op::Exposure{1}}), local({Op::Fade{50}})}, twice),
            render(brighter, {Op::Fade{50}}));

  // Feather 0 keeps a hard edge.
  Mask left(60, 40, 0);
  // Columns 0 to 29 are set, so the checks below look at the last column inside and the first one
  // outside.
  for (std::uint32_t y = 0; y < 40; ++y) std::fill_n(left.row(y), 30, 255);
  RenderMasks half;
  half.local = {left};
  const RgbImage hard = render(p, {local({Op::Exposure{1}}, 0)}, half);
  EXPECT_EQ(hard.row(10)[29 * 3], brighter.row(10)[29 * 3]);
  EXPECT_EQ(hard.row(10)[30 * 3], p.row(10)[30 * 3]);
}

TEST(FeatherMask, RadiusFromTheShorterSide) {
  Mask m(100, 60, 0);
  for (std::uint32_t y = 0; y < 60; ++y) std::fill_n(m.row(y), 50, 255);
  EXPECT_EQ(feather_mask(m, 30), m);       // 0.54 truncates to 0
  const Mask soft = feather_mask(m, 100);  // r = 1: three one-pixel box passes each way
  // Three box passes of radius 1 weigh seven neighbours 1, 3, 6, 7, 6, 3, 1 out of 27. Column 49
  // has 17 / 27 of its weight on the set side: 255 x 17 / 27 = 161. Column 50 has 10 / 27, which
  // gives 94. Columns up to 46 do not reach the edge and stay at 255.
  const std::uint8_t expected[] = {255, 255, 246, 217, 161, 94, 38, 9};
  for (std::uint32_t x = 45; x < 53; ++x) EXPECT_EQ(soft.row(30)[x], expected[x - 45]) << x;
  EXPECT_EQ(soft.row(0)[47], 246);  // columns are uniform, the vertical passes keep them
}

// A typical look: every colour step at once.
std::vector<Op> full_look() {
  return {Op::Exposure{0.4f},
          Op::Contrast{25},
          Op::Temperature{20},
          Op::Tint{-10},
          Op::Highlights{-30},
          Op::Shadows{20},
          Op::Whites{10},
          Op::Blacks{-10},
          curve({{0, 0.02f}, {0.3f, 0.25f}, {0.7f, 0.78f}, {1, 0.98f}}),
          Op::Hsl{edit::HslBand::Orange, 10, 30, 5},
          Op::Hsl{edit::HslBand::Blue, -20, -40, -10},
          Op::Saturation{10},
          Op::Vibrance{20},
          Op::Fade{10},
          Op::SplitTone{40, 20, 210, 15, 10}};
}

TEST(RenderRecipe, SameBytesOnEveryRunAndThreadCount) {
  const RgbImage p = gradient(301, 203);
  Mask corner(301, 203, 0);  // a small mask: the second local op renders only its window
  for (std::uint32_t y = 150; y < 190; ++y) std::fill_n(corner.row(y) + 240, 50, 255);
  RenderMasks masks;
  // The first mask is scaled up from 100 x 70, and its value of 200 makes a partial blend
  // everywhere, so scaling and blending are part of what must repeat exactly.
  masks.local = {Mask(100, 70, 200), corner};
  std::vector<Op> ops = full_look();
  ops.push_back(local({Op::Exposure{-1}, Op::Saturation{-50}}, 60));
  // These three ops read neighbouring pixels, so the window of the small mask is grown by their
  // combined reach before the nested render.
  ops.push_back(local({Op::Denoise{40}, Op::Sharpen{80, 2}, Op::Glow{50}}, 100));
  const edit::Recipe recipe{ops};
  const RgbImage first = render_recipe(p, recipe, 7, std::nullopt, masks, 0.5f);
  EXPECT_EQ(render_recipe(p, recipe, 7, std::nullopt, masks, 0.5f), first);
  for (int threads : {1, 3, 8}) {
    // Parallel loops started inside the arena use at most this many threads. Each count splits the
    // work differently, so a result that depended on the split would differ from the first render.
    tbb::task_arena arena(threads);
    RgbImage again;
    arena.execute([&] { again = render_recipe(p, recipe, 7, std::nullopt, masks, 0.5f); });
    EXPECT_EQ(again, first) << threads;
  }
  // Equal results would prove little if the recipe had done nothing.
  EXPECT_NE(first, p);
}

// The photo: "coffee" by Rachel Michetti, CC0, from scikit-image's sample data, reduced.
RgbImage read_png(const std::filesystem::path& path) {
  // A file that is missing or does not decode gives an empty picture and no error, so callers have
  // to check the size.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) {
    return {};
  }
  RgbImage p(ihdr.width, ihdr.height);
  // The decoded size must equal the picture's own buffer before decoding writes into it.
  if (size != p.pixels.size() ||
      spng_decode_image(ctx.get(), p.pixels.data(), size, SPNG_FMT_RGB8, 0)) {
    return {};
  }
  return p;
}

void write_png(const std::filesystem::path& path, const RgbImage& p) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // A fatal assertion leaves only this function, so the calling test carries on with its next
  // look. It also requires the function to return void.
  ASSERT_NE(file, nullptr);
  spng_set_png_file(ctx.get(), file);
  spng_ihdr ihdr{p.width, p.height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  spng_set_ihdr(ctx.get(), &ihdr);
  // The pixels are handed over in the layout the header announced, 8-bit RGB, and the finalize
  // flag writes the closing chunk, without which the file would be incomplete.
  EXPECT_EQ(spng_encode_image(ctx.get(), p.pixels.data(), p.pixels.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE),
            0);
  std::fclose(file);
}

// Of the size (little-endian) and then the bytes.
std::uint64_t fnv1a(const RgbImage& p) {
  // Hashing the size first tells apart pictures with the same bytes in another shape, such as 2 x
  // 3 and 3 x 2. The shifts give the same hash whatever the byte order of the machine.
  std::array<std::uint8_t, 8> size{};
  for (int i = 0; i < 4; ++i) {
    size[i] = static_cast<std::uint8_t>(p.width >> (8 * i));
    size[4 + i] = static_cast<std::uint8_t>(p.height >> (8 * i));
  }
  // The hash of the size is the starting value for the hash of the pixels.
  return testing::fnv1a(p.pixels, testing::fnv1a(size));
}

TEST(NonzeroWindow, HoldsEveryNonZeroValue) {
  Mask m(70, 50, 0);
  // A mask without a set value gives the default window, whose zero width is what the renderer
  // tests to skip the op.
  EXPECT_EQ(nonzero_window(m), (geometry::Window{}));
  m.row(7)[66] = 1;
  EXPECT_EQ(nonzero_window(m), (geometry::Window{66, 7, 1, 1}));
  m.row(40)[3] = 200;
  // Columns 3 to 66 make a width of 64 and rows 7 to 40 a height of 34; both end points count.
  EXPECT_EQ(nonzero_window(m), (geometry::Window{3, 7, 64, 34}));
  // Growing by 5 is cut off at the borders: the left side would be at -2 and the right at 72, so
  // the window covers all 70 columns. Rows run from 2 up to 46, a height of 44.
  EXPECT_EQ(grow_window({3, 7, 64, 34}, 5, 70, 50), (geometry::Window{0, 2, 70, 44}));
  EXPECT_EQ(grow_window({66, 7, 1, 1}, 2, 70, 50), (geometry::Window{64, 5, 5, 5}));
}

// The plain way of a local op: its ops rendered on the whole picture, blended through the
// mask feathered by passes over the whole mask.
RgbImage local_over_everything(const RgbImage& p, const std::vector<Op>& nested, const Mask& mask,
                               float feather, float scale) {
  Mask soft = mask_at_size(mask, p.width, p.height);
  // Repeats the radius rule of feather_mask instead of calling it, so the windowed result is
  // compared with an independent one. Feather 100 on a 400-pixel side gives 12, and feather 30
  // gives 3.6, cut to 3.
  const auto r = static_cast<std::uint32_t>(std::clamp(feather / 100.0f, 0.0f, 1.0f) * 0.03f *
                                            static_cast<float>(std::min(p.width, p.height)));
  if (r != 0) {
    for (bool horizontal : {true, false}) {
      for (int pass = 0; pass < 3; ++pass) {
        // Three passes together reach about three times their radius, so a larger r is halved for
        // each: 12 becomes 6. From 1 to 3 the passes use radius 1.
        overlay::box_lines(soft.values.data(), soft.width, soft.height, 1, r > 3 ? r / 2 : 1,
                           horizontal);
      }
    }
  }
  RgbImage out = p;
  // The nested ops are rendered as an ordinary recipe over the full picture, and the mask takes
  // effect only in this blend.
  blend_through_mask(out, render_recipe(p, edit::Recipe{nested}, 0, std::nullopt, {}, scale), soft);
  return out;
}

// A disc of 255 with a ring of 128 around it, centred at (cx, cy) of a w x h mask.
Mask disc(std::uint32_t w, std::uint32_t h, int cx, int cy, int radius) {
  Mask m(w, h, 0);
  for (int y = 0; y < static_cast<int>(h); ++y) {
    for (int x = 0; x < static_cast<int>(w); ++x) {
      // Squared distances avoid a root, so the ring ends at radius x 1.41. Signed arithmetic is
      // needed, since a pixel can lie left of or above the centre. With radius 0 only the centre
      // pixel is set.
      const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 <= radius * radius)
        m.row(y)[x] = 255;
      else if (d2 <= 2 * radius * radius)
        m.row(y)[x] = 128;
    }
  }
  return m;
}

// Skin-coloured with a little texture, for the skin softening cases.
RgbImage skin_picture(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The texture runs from -4 to 4, and green moves against red and blue. The channels stay
      // within 196 to 204, 146 to 154 and 116 to 124, so the casts cannot wrap.
      const int n = static_cast<int>((x * 7 + y * 13) % 9) - 4;
      std::uint8_t* px = p.row(y) + x * 3;
      px[0] = static_cast<std::uint8_t>(200 + n);
      px[1] = static_cast<std::uint8_t>(150 - n);
      px[2] = static_cast<std::uint8_t>(120 + n);
    }
  }
  return p;
}

TEST(RenderRecipe, LocalOpsOnTheirMaskWindowMatchTheWholePicture) {
  // The photo is enlarged from 240 x 160, so that a small mask leaves most of the picture outside
  // the window.
  const RgbImage photo = resize(read_png("testdata/coffee.png"), 600, 400, Filter::triangle);
  const RgbImage skin = skin_picture(100, 60);
  const std::vector<Op> colour = {Op::Exposure{0.8f}, Op::Contrast{30},
                                  Op::Hsl{edit::HslBand::Orange, 20, 30, 10}};
  const std::vector<Op> sharpen = {Op::Sharpen{80, 3}};
  const std::vector<Op> denoise = {Op::Denoise{70}};
  const std::vector<Op> glow = {Op::Glow{70}};
  const std::vector<Op> soften = {Op::SkinSoften{90}};
  // Several stages that read neighbours run one after another here, so their reaches must add up.
  // Taking only the largest would leave wrong pixels near the window's edge.
  const std::vector<Op> mixed = {Op::Exposure{0.5f}, Op::Denoise{40},    Op::Sharpen{60, 2},
                                 Op::Glow{50},       Op::SkinSoften{80}, Op::Fade{10}};
  struct Case {
    const char* name;
    const RgbImage& picture;
    Mask mask;
    float feather;
    // The lists written directly in the table are temporaries, and initialising the aggregate with
    // braces keeps them alive as long as the array. A copied Case would not extend them.
    const std::vector<Op>& ops;
    float scale;
  };
  // The discs lie at corners and edges, where the grown window is cut off by the frame, and in the
  // centre, where it is not. The vignette case depends on the position in the frame, so no reach
  // is given and the whole picture is rendered. The full mask makes the window equal to the frame.
  const Case cases[] = {
      {"top-left corner, colour", photo, disc(600, 400, 0, 0, 30), 0, colour, 1},
      {"bottom-right corner, sharpen", photo, disc(600, 400, 599, 399, 25), 100, sharpen, 1},
      {"top edge, denoise", photo, disc(600, 400, 300, 2, 20), 30, denoise, 1},
      {"left edge, glow", photo, disc(600, 400, 3, 200, 20), 100, glow, 1},
      {"centre, skin soften", photo, disc(600, 400, 280, 190, 40), 30, soften, 1},
      {"centre, mixed", photo, disc(600, 400, 310, 210, 35), 100, mixed, 1},
      {"right edge, mixed at half scale", photo, disc(600, 400, 597, 120, 30), 0, mixed, 0.5f},
      {"one corner pixel, mixed", photo, disc(600, 400, 599, 399, 0), 100, mixed, 1},
      {"smaller mask, sharpen and glow", photo, disc(150, 100, 70, 45, 8), 30,
       std::vector<Op>{Op::Sharpen{90, 1.5f}, Op::Glow{60}}, 1},
      {"vignette needs the whole frame", photo, disc(600, 400, 300, 200, 30), 30,
       std::vector<Op>{Op::Vignette{-80, 20}, Op::Exposure{0.3f}}, 1},
      {"mask over everything, mixed", photo, Mask(600, 400, 255), 30, mixed, 1},
      {"corner pixel of a small picture, skin soften", skin, disc(100, 60, 0, 0, 0), 0, soften, 1},
      {"small picture, mixed", skin, disc(100, 60, 50, 58, 6), 100, mixed, 1},
  };
  for (const Case& c : cases) {
    RenderMasks masks;
    masks.local = {c.mask};
    const RgbImage expected = local_over_everything(c.picture, c.ops, c.mask, c.feather, c.scale);
    const RgbImage result = render_recipe(c.picture, edit::Recipe{{local(c.ops, c.feather)}}, 0,
                                          std::nullopt, masks, c.scale);
    // Makes sure the ops changed something; otherwise two untouched pictures would pass as a
    // match.
    EXPECT_NE(expected, c.picture) << c.name;
    EXPECT_EQ(result, expected) << c.name;
  }
}

TEST(RenderRecipe, SkinSofteningWorksOnThePersonWindowOnly) {
  const RgbImage p = skin_picture(300, 200);
  const std::uint32_t radius = 1;  // 0.006 x 200, at least 1
  RgbImage blurred = p;
  // Builds the blurred picture over the full frame, with two rounds of both passes, as the
  // reference for a stage that works on a window.
  for (int round = 0; round < 2; ++round) {
    overlay::box_blur_pass(blurred, radius, true);
    overlay::box_blur_pass(blurred, radius, false);
  }
  // Two discs are cut off by the frame, the 75 x 50 mask has to be scaled up four times, and the
  // last mask covers everything.
  for (const Mask& person : {disc(300, 200, 0, 0, 12), disc(300, 200, 150, 199, 20),
                             disc(75, 50, 40, 20, 6), Mask(300, 200, 255)}) {
    RgbImage expected = p;
    // The op's 70 becomes 0.7 and scales both strengths: 0.85 x 0.7 = 0.595 and 0.08 x 0.7 =
    // 0.056.
    spatial::soften_skin(expected, blurred, mask_at_size(person, 300, 200), 0.85f * 0.7f,
                         0.08f * 0.7f);
    RenderMasks masks;
    masks.person = person;
    EXPECT_NE(expected, p);
    EXPECT_EQ(render(p, {Op::SkinSoften{70}}, masks), expected);
  }
}

// Tall enough that the detail stage works in strips of rows; the hashes are those of the
// stage over the whole picture at once.
TEST(RenderRecipe, DetailInStripsIsPinned) {
  // The narrow width keeps the picture small while its height forces the split.
  const RgbImage p = skin_picture(48, 2600);
  // Denoise with sharpen, then sharpen alone, so both combinations of the stage are held to exact
  // bytes.
  EXPECT_EQ(fnv1a(render(p, {Op::Denoise{60}, Op::Sharpen{80, 2}})), 0xca364d7a0170b7ccull);
  EXPECT_EQ(fnv1a(render(p, {Op::Sharpen{120, 1.5f}})), 0x0bf691d51cf052afull);
}

TEST(RenderRecipe, LooksOfARealPhotoArePinned) {
  const RgbImage photo = read_png("testdata/coffee.png");
  // A photo that could not be read has no size and stops the test here, before meaningless hashes
  // are reported.
  ASSERT_EQ(photo.width, 240u);
  ASSERT_EQ(photo.height, 160u);
  const std::filesystem::path out = std::filesystem::path(lumetto::checkout::binary_dir()) / "render-looks";
  std::filesystem::create_directories(out);

  struct Look {
    const char* name;
    // These ops are applied before the render, as callers do, and the remaining ones go into the
    // recipe.
    std::vector<Op> geometry;
    std::vector<Op> ops;
    bool brush;  // a local op through a brush stroke over the cup
    std::uint64_t hash;
  };
  const Look looks[] = {
      {"full_look", {}, full_look(), false, 0x4631a72e7731080bull},
      {"moody",
       {},
       {Op::Exposure{-0.4f}, Op::Blacks{-40}, Op::Highlights{-50}, Op::Fade{35},
        Op::Saturation{-40}, Op::SplitTone{45, 30, 200, 40, -20}},
       false,
       0x0979dfb2473e97a6ull},
      {"turned_straightened_square",
       {Op::Rotate{1}, Op::Straighten{6},
        Op::Crop{0.1f, 0.1f, 0.8f, 0.8f, edit::AspectRatio::R1x1}},
       {Op::Contrast{40}, Op::Hsl{edit::HslBand::Red, 20, 40, 0}},
       false,
       0x5e8e05ec84d84303ull},
      {"brushed_cup",
       {},
       {local({Op::Exposure{1.2f}, Op::Vibrance{60}}, 100)},
       true,
       0x927034d4be7d8799ull},
  };
  for (const Look& look : looks) {
    const RgbImage framed = geometry::apply_geometry(photo, look.geometry);
    RenderMasks masks;
    if (look.brush) {
      const std::vector<std::vector<Point>> strokes = {
          {{0.35f, 0.3f}, {0.6f, 0.35f}, {0.55f, 0.5f}}};
      // The brush mask is made at the size of the framed picture, because masks belong to the
      // frame after geometry.
      masks.local = {local::brush_mask(strokes, framed.width, framed.height, 0.12f)};
    }
    const RgbImage result =
        render_recipe(framed, edit::Recipe{look.ops}, 0, std::nullopt, masks, 1);
    // Written before the hash is compared, so a look that fails can be opened and judged by eye.
    write_png(out / (std::string(look.name) + ".png"), result);
    // The message prints the new hash, ready to be copied into the table when a change of output
    // is intended. The check is not fatal, so one run reports all looks that differ.
    EXPECT_EQ(fnv1a(result), look.hash) << look.name << " 0x" << std::hex << fnv1a(result);
  }
}

}  // namespace
}  // namespace lumetto::render
