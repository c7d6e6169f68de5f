/*
 * Checks the colour pass in three ways: small inputs with known answers, exact agreement between
 * the routes the pass can take, and hashes of a whole colour grid. The small cases go through
 * pass(), which wraps one colour in a 1 x 1 picture. every_step() supplies the parameter sets for
 * both the hash test and the random-picture test, and the hash test pairs them by index with its
 * expected values. Pixel comparisons are exact, so a change in one step's rounding can fail a
 * test.
 */
#include "core/edit/render/color_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/cpu/avx2.h"
#include "core/edit/render/color_tables.h"
#include "core/edit/render/test_pictures.h"

namespace lumetto::render {
namespace {

RgbImage one_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage p(1, 1);
  p.pixels = {r, g, b};
  return p;
}

std::array<std::uint8_t, 3> pass(const ColorParams& params, std::array<std::uint8_t, 3> in) {
  RgbImage p = one_pixel(in[0], in[1], in[2]);
  color_pass(p, params);
  return {p.pixels[0], p.pixels[1], p.pixels[2]};
}

std::array<std::uint8_t, 3> grey(std::uint8_t v) { return {v, v, v}; }

TEST(ColorTables, EndsAndSinglePrecisionLastEntry) {
  EXPECT_EQ(color::srgb_to_linear_table()[0], 0.0f);
  EXPECT_NEAR(color::srgb_to_linear_table()[255], 1.0f, 1e-6f);
  EXPECT_EQ(color::linear_to_srgb_table()[0], 0.0f);
  // An exact comparison on purpose: in single precision 1.055 - 0.055 lands one step below 1, and
  // code that relies on this entry would shift if the table were built in double.
  EXPECT_EQ(color::linear_to_srgb_table()[4096], 0.99999994f);
}

TEST(ColorPass, NeutralGainsAreExactlyOne) {
  EXPECT_EQ(white_balance_gains(0, 0, 0), (std::array<float, 3>{1, 1, 1}));
  EXPECT_TRUE(is_neutral(ColorParams{}));
  ColorParams p;
  p.gains = white_balance_gains(0, 0, 0);
  // Passes only if zero settings give gains of exactly 1; a gain off by one rounding step would
  // make an untouched edit run the pass.
  EXPECT_TRUE(is_neutral(p));
  p.fade = 0.1f;
  EXPECT_FALSE(is_neutral(p));
}

// Recomputes the sRGB round trip in double precision and expects the table-driven pass to reach
// the same byte. For 128 the linear value is about 0.216, doubled 0.432, which codes to 0.688 and
// so to byte 176.
TEST(ColorPass, ExposurePlusOneDoublesLinearLight) {
  ColorParams p;
  p.gains = white_balance_gains(1, 0, 0);
  // 0 and 10 fall on the straight part of the sRGB curve (10 / 255 = 0.039, under 0.04045); the
  // others use the power part, and 200 and 255 clip after doubling.
  for (int v : {0, 10, 64, 128, 160, 200, 255}) {
    const double s = v / 255.0;
    const double lin = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    const double doubled = std::min(2 * lin, 1.0);
    const double coded =
        doubled <= 0.0031308 ? 12.92 * doubled : 1.055 * std::pow(doubled, 1 / 2.4) - 0.055;
    const auto expected = static_cast<std::uint8_t>(std::lround(std::min(coded, 1.0) * 255));
    EXPECT_EQ(pass(p, grey(v)), grey(expected)) << v;
  }
  EXPECT_EQ(pass(p, grey(128)), grey(176));
  EXPECT_EQ(pass(p, grey(200)), grey(255));  // doubled linear value above 1
}

TEST(ColorPass, NumericCases) {
  struct Case {
    const char* name;
    ColorParams params;
    std::array<std::uint8_t, 3> in, out;
  };
  // Starts each case from default parameters, so the one field the lambda changes is the only step
  // being tested.
  const auto with = [](auto change) {
    ColorParams p;
    change(p);
    return p;
  };
  // The levels cases put the black point at 0.1: grey 20 is 0.078 and falls to 0, while grey 128
  // becomes (0.502 - 0.1) / 0.9 = 0.447, byte 114.
  const ColorParams blacks_down =
      with([](ColorParams& p) { p.levels = tone::levels_table(-1, 0, 0, 0); });
  const ColorParams blacks_up =
      with([](ColorParams& p) { p.levels = tone::levels_table(1, 0, 0, 0); });
  const ColorParams whites_up =
      with([](ColorParams& p) { p.levels = tone::levels_table(0, 0, 0, 1); });
  const ColorParams fade = with([](ColorParams& p) { p.fade = 1; });
  const ColorParams identity_curve = with([](ColorParams& p) {
    const tone::CurvePoint pts[] = {{0, 0}, {1, 1}};
    p.tone = tone::build_curve_table(pts);
  });
  const ColorParams contrast = with([](ColorParams& p) { p.contrast = 2; });
  // With all colour removed, pure red keeps its luma: 0.2126 x 255 = 54.2, byte 54 in every
  // channel.
  const ColorParams desaturate = with([](ColorParams& p) { p.saturation = 0; });
  const ColorParams all_bands = with([](ColorParams& p) {
    for (HslShift& s : p.hsl) s = {1, 1, 1};
  });
  // Pure yellow has hue 60, the centre of band 2. Extreme shifts on both neighbours show that
  // their weight has dropped to nothing there.
  const ColorParams around_yellow = with([](ColorParams& p) {
    p.hsl[1] = {1, -1, 1};  // orange
    p.hsl[3] = {1, -1, 1};  // green
  });
  const ColorParams yellow = with([](ColorParams& p) { p.hsl[2] = {0, 0, -1}; });
  const ColorParams highlight_tone =
      with([](ColorParams& p) { p.split_tone = split_tone_offsets(30, 1, 200, 0, 0); });
  const Case cases[] = {
      {"blacks -100 clips luminance below 0.1", blacks_down, grey(20), grey(0)},
      {"blacks -100 keeps the rest in range", blacks_down, grey(128), grey(114)},
      {"blacks +100 lifts black to 0.1", blacks_up, grey(0), grey(26)},
      {"whites +100 clips luminance from 0.9", whites_up, grey(235), grey(255)},
      {"fade 100 lifts black", fade, grey(0), grey(41)},
      {"fade 100 lowers white", fade, grey(255), grey(240)},
      {"identity curve", identity_curve, {12, 130, 250}, {12, 130, 250}},
      {"contrast x2 pushes dark grey to black", contrast, grey(60), grey(0)},
      {"contrast x2 keeps mid grey", contrast, grey(128), grey(128)},
      {"saturation -100 leaves luma", desaturate, {255, 0, 0}, grey(54)},
      {"no band moves a grey", all_bands, grey(100), grey(100)},
      {"hue 60 ignores orange and green", around_yellow, {255, 255, 0}, {255, 255, 0}},
      {"hue 60 follows yellow", yellow, {255, 255, 0}, {128, 128, 0}},
      {"split tone spares the shadows", highlight_tone, grey(30), grey(30)},
  };
  for (const Case& c : cases) EXPECT_EQ(pass(c.params, c.in), c.out) << c.name;
}

TEST(ColorPass, SplitToneOffsets) {
  // An offset is the pure hue colour minus its luma, times the amount, times 0.3. Hue 0 is red
  // with luma 0.2126, so red gets 0.7874 x 0.3 = 0.236 and green -0.064.
  const SplitTone s = split_tone_offsets(0, 1, -120, 0.5f, 1);
  EXPECT_FLOAT_EQ(s.highlight[0], (1 - 0.2126f) * 0.3f);
  EXPECT_FLOAT_EQ(s.highlight[1], -0.2126f * 0.3f);
  EXPECT_FLOAT_EQ(s.shadow[2], (1 - 0.0722f) * 0.5f * 0.3f);  // -120 wraps to 240, pure blue
  EXPECT_EQ(s.balance_point, 0.25f);
}

TEST(ColorPass, ChannelTablesMatchTheFullPass) {
  // A grey ramp: hsl gives greys no weight, so adding a band only forces the per-pixel path.
  RgbImage ramp(256, 1);
  for (int v = 0; v < 256; ++v)
    ramp.pixels[v * 3] = ramp.pixels[v * 3 + 1] = ramp.pixels[v * 3 + 2] = v;
  ColorParams p;
  // Temperature and tint stay 0 so that the three gains are equal and the ramp remains grey; a
  // tinted ramp would pick up the band added below, and the two results would differ for a valid
  // reason.
  p.gains = white_balance_gains(0.7f, 0, 0);
  const tone::CurvePoint pts[] = {{0, 0.05f}, {0.4f, 0.5f}, {1, 0.9f}};
  p.tone = tone::build_curve_table(pts);
  p.contrast = 1.4f;
  p.fade = 0.2f;
  RgbImage fast = ramp, full = ramp;
  color_pass(fast, p);
  p.hsl[4].hue = 0.5f;
  color_pass(full, p);
  EXPECT_EQ(fast, full);
  // Without this the test would also pass if both routes left the ramp untouched.
  EXPECT_NE(fast, ramp);
}

// Parameter sets that between them turn on every step, some far outside the edit limits so
// that hue sums leave the usual ranges.
std::vector<ColorParams> every_step() {
  // Sized once up front: the references taken below would dangle if the vector grew. The order
  // matters too, as BytesArePinned matches set k to hash k.
  std::vector<ColorParams> sets(5);
  const tone::CurvePoint s_curve[] = {{0, 0.02f}, {0.3f, 0.26f}, {0.7f, 0.76f}, {1, 0.98f}};
  ColorParams& all = sets[0];
  all.gains = white_balance_gains(0.4f, 0.2f, -0.1f);
  all.levels = tone::levels_table(-0.3f, 0.2f, -0.2f, 0.3f);
  all.tone = tone::build_curve_table(s_curve);
  all.contrast = 1.3f;
  all.hsl[1] = {0.1f, 0.2f, 0.05f};
  all.hsl[5] = {-0.1f, -0.3f, 0};
  all.hsl[7] = {1, -1, 0.5f};
  all.saturation = 1.2f;
  all.vibrance = 0.3f;
  all.fade = 0.1f;
  all.split_tone = split_tone_offsets(30, 0.4f, 220, 0.3f, 0.2f);
  ColorParams& typical = sets[1];
  typical.gains = white_balance_gains(0.4f, 0, 0);
  typical.tone = tone::build_curve_table(s_curve);
  typical.contrast = std::exp2(0.2f);
  typical.hsl[1] = {0.1f, 0.2f, 0.05f};
  typical.hsl[5] = {-0.1f, -0.3f, 0};
  ColorParams& wild = sets[2];
  wild.gains = white_balance_gains(-2, 1, 1);
  wild.contrast = 4;
  // Odd bands get hue 7 and even ones -9, while luminance is 2 for bands 0, 3 and 6 and -2 for the
  // rest, so neighbouring bands pull in opposite directions.
  for (int b = 0; b < 8; ++b) wild.hsl[b] = {b % 2 ? 7.0f : -9.0f, 3, b % 3 ? -2.0f : 2.0f};
  wild.saturation = 0;
  wild.vibrance = 1;
  wild.fade = -0.5f;
  ColorParams& levels_only = sets[3];
  levels_only.levels = tone::levels_table(1, -1, 1, -1);
  // Both hues lie outside 0..360 and have to wrap: -500 is the same angle as 220, and 725 the same
  // as 5.
  levels_only.split_tone = split_tone_offsets(-500, 1, 725, -1, -1);
  ColorParams& saturation_only = sets[4];  // no vibrance: the factor is the same everywhere
  saturation_only.gains = white_balance_gains(0.3f, 0, 0);
  saturation_only.tone = tone::build_curve_table(s_curve);
  saturation_only.saturation = 1.35f;
  return sets;
}

// Every fourth level of each channel: 64^3 colours, on an odd width so rows end mid-vector.
RgbImage colour_grid() {
  // 509 x 516 is 262644 pixels, 500 more than the 262144 colours; those last 500 keep what the
  // constructor put there and still count in the hash. 509 is 63 x 8 + 5.
  RgbImage p(509, 516);
  std::size_t i = 0;
  // Levels run 0, 4 .. 252, so 255 never occurs in this grid; the random pictures and the
  // single-pixel cases cover the top end.
  for (int r = 0; r < 256; r += 4)
    for (int g = 0; g < 256; g += 4)
      for (int b = 0; b < 256; b += 4, i += 3) {
        p.pixels[i] = r, p.pixels[i + 1] = g, p.pixels[i + 2] = b;
      }
  return p;
}

std::uint64_t pixels_hash(const RgbImage& p) { return testing::fnv1a(p.pixels); }

TEST(ColorPass, BytesArePinned) {
  // From the plain one-pixel-at-a-time form of the pass; the vector form must match it exactly.
  const std::uint64_t expected[] = {0x62c5e6cb305b14e5, 0x85d23f3b3b182dc6, 0x03cd6a2fd4c66555,
                                    0x1212042a7d00b0f5, 0x735a8be70b9bc8a3};
  const std::vector<ColorParams> sets = every_step();
  for (std::size_t k = 0; k < sets.size(); ++k) {
    RgbImage p = colour_grid(), portable = p;
    color_pass(p, sets[k]);
    {
      // The inner scope destroys this object before the next set, so the first color_pass of the
      // following round does not run under it.
      cpu::PortablePaths paths;
      color_pass(portable, sets[k]);
    }
    // Prints the actual hash in hex, ready to compare with the table above when a change of output
    // is intended.
    EXPECT_EQ(pixels_hash(p), expected[k]) << k << " 0x" << std::hex << pixels_hash(p);
    EXPECT_EQ(pixels_hash(portable), expected[k]) << k;
  }
}

TEST(ColorPass, PortableCodeGivesTheSameBytes) {
  // A fixed seed, and std::mt19937 yields the same sequence on every platform, so a failing
  // picture can be reproduced.
  std::mt19937 rng(3);
  for (const ColorParams& params : every_step()) {
    // Widths just under, at and just over multiples of 8 exercise full vectors, leftover pixels
    // and rows too short for one vector.
    for (std::uint32_t w : {1u, 7u, 8u, 9u, 63u, 65u, 200u}) {
      RgbImage p(w, 1 + rng() % 5);
      for (std::uint8_t& v : p.pixels) v = static_cast<std::uint8_t>(rng());
      RgbImage portable = p;
      color_pass(p, params);
      // Declared after the first color_pass call; moved above it, both runs would take the
      // portable route and the comparison would prove nothing.
      cpu::PortablePaths paths;
      color_pass(portable, params);
      EXPECT_EQ(p, portable) << w;
    }
  }
}

}  // namespace
}  // namespace lumetto::render
