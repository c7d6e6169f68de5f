/*
 * Pins down the limits of the edit checks together with the exact wording of their refusals. Small
 * builders make operations that are valid except for the value under test, and `outcome` turns a
 * result into plain text, so most expectations compare one string. One table drives the numeric
 * ranges through validate_op, while others cover counts, kinds and shapes. Text items, targets,
 * blur regions and patches are tested through their own functions. Many inputs break two rules at
 * once on purpose, because the message that comes back shows which check runs first.
 */
#include "core/edit/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Target;

// The message of a refused check, or "ok".
template <class R>
std::string outcome(const R& result) {
  // The error may be read only after this test, since a successful result has none. The fallback
  // text below keeps a failure of another kind from passing as a message.
  if (result) return "ok";
  const auto* invalid = result.error().template get_if<error::InvalidEdit>();
  return invalid ? invalid->message : "not InvalidEdit";
}

// The defaults, a strength of 60 and no times, are valid, so a test names only the values it cares
// about.
edit::BlurRegion region(float x, float y, float width, float height, float strength = 60,
                        std::optional<float> start = {}, std::optional<float> end = {}) {
  edit::BlurRegion r;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  r.strength = strength;
  r.start = start;
  r.end = end;
  return r;
}
// The inner braces make a list holding this one region.
EditOp blur_op(edit::BlurRegion r) { return EditOp::Blur{{r}}; }
// Leaves `keep` unset and the colour at its default. The range rows built with it therefore also
// rely on the default colour being a valid one.
EditOp background_op(float edge, float amount) {
  EditOp::Background op;
  op.edge = edge;
  op.amount = amount;
  return op;
}
// A target without data to check, which makes it the neutral choice when a test is about the
// operations in a part edit.
Target people() { return Target{Target::People{}}; }
// Builds references with a number and no box. An empty list is possible and serves the test of the
// lower count.
Target subjects(std::vector<std::uint32_t> numbers) {
  Target::Subjects s;
  for (auto n : numbers) s.items.push_back({n, {}, {}});
  return Target{s};
}
// The default feather of 30 lies inside 0..100, so it cannot be the cause of a refusal.
EditOp local_op(Target target, std::vector<EditOp> ops, float feather = 30) {
  return EditOp::Local{std::move(target), std::move(ops), feather};
}
// Colour and times keep their defaults; position and size are always given, because the range rows
// vary them.
edit::TextItem item(float x, float y, float size, std::string text = "Hello") {
  edit::TextItem i;
  i.text = std::move(text);
  i.x = x;
  i.y = y;
  i.size = size;
  return i;
}
EditOp text_op(edit::TextItem i) { return EditOp::Text{{i}}; }

// One bounded number: its label and limits, the way the message prints them, and the float next to
// each limit on the outside. `make` builds an operation in which only that number varies. The
// printed forms are written out by hand so that the expected text does not come from the formatter
// under test.
struct RangeRow {
  const char* label;
  float min;
  float max;
  const char* min_text;
  const char* max_text;
  float below;
  const char* below_text;
  float above;
  const char* above_text;
  std::function<EditOp(float)> make;
};

// Every bounded number: passes at both bounds, fails just beyond them with the
// range message, and refuses NaN and both infinities.
TEST(ValidateOp, EveryRangePassesAtItsBoundsAndFailsJustBeyond) {
  // The values beyond a limit are neighbouring floats, so even a tiny slack in check_range would
  // show. Next to 3 that is 3.0000002, and next to 86400 it is 86400.01, because floats lie
  // further apart there. Below zero it is the smallest negative float, which prints with 45
  // decimals. The other fields of each operation must stay valid at both limits, or a different
  // check would answer.
  const RangeRow rows[] = {
      {"exposure", -3.e+00f, 3.e+00f, "-3", "3", -3.0000002e+00f, "-3.0000002", 3.0000002e+00f,
       "3.0000002", [](float v) -> EditOp { return EditOp::Exposure{v}; }},
      {"contrast", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Contrast{v}; }},
      {"saturation", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001", [](float v) -> EditOp { return EditOp::Saturation{v}; }},
      {"vibrance", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Vibrance{v}; }},
      {"temperature", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001", [](float v) -> EditOp { return EditOp::Temperature{v}; }},
      {"tint", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Tint{v}; }},
      {"highlights", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001", [](float v) -> EditOp { return EditOp::Highlights{v}; }},
      {"shadows", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Shadows{v}; }},
      {"whites", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Whites{v}; }},
      {"blacks", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001", [](float v) -> EditOp { return EditOp::Blacks{v}; }},
      {"tone_curve input", 0.e+00f, 1.e+00f, "0", "1", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+00f, "1.0000001",
       [](float v) -> EditOp {
         // The value goes in as the first point when low and as the second when high, so the
         // inputs still rise at both limits: 0 then 1 in either case. NaN fails the comparison and
         // becomes the second point, where the range check refuses it before the spacing is looked
         // at.
         return v <= 0.5f ? EditOp::ToneCurve{{{v, 0.5f}, {1, 0.5f}}}
                          : EditOp::ToneCurve{{{0, 0.5f}, {v, 0.5f}}};
       }},
      {"tone_curve output", 0.e+00f, 1.e+00f, "0", "1", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+00f, "1.0000001",
       [](float v) -> EditOp {
         // The inputs stay at 0 and 1, so only the output can be refused.
         return EditOp::ToneCurve{{{0, v}, {1, 0.5f}}};
       }},
      {"hsl hue", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001",
       [](float v) -> EditOp {
         // The three Hsl rows differ in which number varies. The band takes no part in the checks,
         // so one band is enough.
         return EditOp::Hsl{edit::HslBand::Blue, v, 0, 0};
       }},
      {"hsl saturation", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Hsl{edit::HslBand::Blue, 0, v, 0};
       }},
      {"hsl luminance", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Hsl{edit::HslBand::Blue, 0, 0, v};
       }},
      {"vignette", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001", 1.0000001e+02f,
       "100.00001",
       [](float v) -> EditOp {
         // The midpoint stays at 50 while the amount varies; the next row turns this round.
         return EditOp::Vignette{v, 50};
       }},
      {"vignette midpoint", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Vignette{10, v};
       }},
      {"sharpen", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         // A radius of 1 lies in 0.5..3 and leaves the amount as the only candidate for a refusal.
         return EditOp::Sharpen{v, 1};
       }},
      {"sharpen radius", 5.e-01f, 3.e+00f, "0.5", "3", 4.9999997e-01f, "0.49999997", 3.0000002e+00f,
       "3.0000002",
       [](float v) -> EditOp {
         return EditOp::Sharpen{10, v};
       }},
      {"denoise", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return EditOp::Denoise{v}; }},
      {"glow", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return EditOp::Glow{v}; }},
      {"skin_soften", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return EditOp::SkinSoften{v}; }},
      {"fade", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return EditOp::Fade{v}; }},
      {"split_tone highlight_hue", 0.e+00f, 3.6e+02f, "0", "360", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 3.6000003e+02f, "360.00003",
       [](float v) -> EditOp {
         // The five numbers are highlight hue, highlight amount, shadow hue, shadow amount and
         // balance. The rows that follow move the varied value along in this order, and each
         // expects its own label, so two swapped fields would be noticed.
         return EditOp::SplitTone{v, 10, 0, 0, 0};
       }},
      {"split_tone highlight_amount", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::SplitTone{0, v, 0, 0, 0};
       }},
      {"split_tone shadow_hue", 0.e+00f, 3.6e+02f, "0", "360", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 3.6000003e+02f, "360.00003",
       [](float v) -> EditOp {
         return EditOp::SplitTone{0, 10, v, 0, 0};
       }},
      {"split_tone shadow_amount", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::SplitTone{0, 0, 0, v, 0};
       }},
      {"split_tone balance", -1.e+02f, 1.e+02f, "-100", "100", -1.0000001e+02f, "-100.00001",
       1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::SplitTone{0, 10, 0, 0, v};
       }},
      {"grain", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         // The size of 1.5 lies inside 1..3, so the amount alone decides.
         return EditOp::Grain{v, 1.5f};
       }},
      {"grain size", 1.e+00f, 3.e+00f, "1", "3", 9.9999994e-01f, "0.99999994", 3.0000002e+00f,
       "3.0000002", [](float v) -> EditOp { return EditOp::Grain{10, v}; }},
      {"straighten", -4.5e+01f, 4.5e+01f, "-45", "45", -4.5000004e+01f, "-45.000004",
       4.5000004e+01f, "45.000004", [](float v) -> EditOp { return EditOp::Straighten{v}; }},
      {"crop x", 0.e+00f, 9.5e-01f, "0", "0.95", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 9.5000005e-01f, "0.95000005",
       [](float v) -> EditOp {
         // The width is the smallest allowed, 0.05, so that at the upper limit 0.95 plus 0.05
         // gives 1 and the crop still fits the photo. A wider crop would fail the edge test at
         // that limit.
         return EditOp::Crop{v, 0, 0.05f, 1, {}};
       }},
      {"crop y", 0.e+00f, 9.5e-01f, "0", "0.95", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 9.5000005e-01f, "0.95000005",
       [](float v) -> EditOp {
         // The same pairing for the vertical side: the smallest height lets y reach 0.95.
         return EditOp::Crop{0, v, 1, 0.05f, {}};
       }},
      {"crop width", 5.e-02f, 1.e+00f, "0.05", "1", 4.9999997e-02f, "0.049999997", 1.0000001e+00f,
       "1.0000001", [](float v) -> EditOp { return EditOp::Crop{0, 0, v, 1, {}}; }},
      {"crop height", 5.e-02f, 1.e+00f, "0.05", "1", 4.9999997e-02f, "0.049999997", 1.0000001e+00f,
       "1.0000001", [](float v) -> EditOp { return EditOp::Crop{0, 0, 1, v, {}}; }},
      {"blur x", 0.e+00f, 9.9e-01f, "0", "0.99", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 9.9000007e-01f, "0.99000007",
       [](float v) -> EditOp { return blur_op(region(v, 0, 0.01f, 1)); }},
      {"blur y", 0.e+00f, 9.9e-01f, "0", "0.99", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 9.9000007e-01f, "0.99000007",
       [](float v) -> EditOp { return blur_op(region(0, v, 1, 0.01f)); }},
      {"blur width", 1.e-02f, 1.e+00f, "0.01", "1", 9.999999e-03f, "0.009999999", 1.0000001e+00f,
       "1.0000001", [](float v) -> EditOp { return blur_op(region(0, 0, v, 1)); }},
      {"blur height", 1.e-02f, 1.e+00f, "0.01", "1", 9.999999e-03f, "0.009999999", 1.0000001e+00f,
       "1.0000001", [](float v) -> EditOp { return blur_op(region(0, 0, 1, v)); }},
      {"blur strength", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return blur_op(region(0, 0, 1, 1, v)); }},
      {"blur start", 0.e+00f, 8.64e+04f, "0", "86400", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 8.640001e+04f, "86400.01",
       [](float v) -> EditOp { return blur_op(region(0, 0, 1, 1, 60, v)); }},
      {"background edge", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return background_op(v, 60); }},
      {"background amount", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return background_op(0, v); }},
      {"depth_blur amount", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         // Without a focus, only the two amounts are checked. The edge is held at 0 here, and the
         // amount at 10 in the next row.
         return EditOp::DepthBlur{v, {}, 0};
       }},
      {"depth_blur edge", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::DepthBlur{10, {}, v};
       }},
      {"retouch smooth", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         // The four amounts stand in the order smooth, brighten, even_tone, eyes. The empty last
         // field means no list of faces, which is valid.
         return EditOp::Retouch{v, 0, 0, 0, {}};
       }},
      {"retouch brighten", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Retouch{0, v, 0, 0, {}};
       }},
      {"retouch even_tone", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Retouch{0, 0, v, 0, {}};
       }},
      {"retouch eyes", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp {
         return EditOp::Retouch{0, 0, 0, v, {}};
       }},
      {"local feather", 0.e+00f, 1.e+02f, "0", "100", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+02f, "100.00001",
       [](float v) -> EditOp { return local_op(people(), {EditOp::Exposure{0.5f}}, v); }},
      {"text x", 0.e+00f, 1.e+00f, "0", "1", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+00f, "1.0000001",
       [](float v) -> EditOp { return text_op(item(v, 0.5f, 0.06f)); }},
      {"text y", 0.e+00f, 1.e+00f, "0", "1", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 1.0000001e+00f, "1.0000001",
       [](float v) -> EditOp { return text_op(item(0.5f, v, 0.06f)); }},
      {"text size", 2.e-02f, 2.e-01f, "0.02", "0.2", 1.9999998e-02f, "0.019999998", 2.0000002e-01f,
       "0.20000002", [](float v) -> EditOp { return text_op(item(0.5f, 0.5f, v)); }},
      {"trim start", 0.e+00f, 8.64e+04f, "0", "86400", -1.e-45f,
       "-0.000000000000000000000000000000000000000000001", 8.640001e+04f, "86400.01",
       [](float v) -> EditOp {
         // No end is given, so the half-second rule stays out of the way and a start of 86400 can
         // pass.
         return EditOp::Trim{v, {}};
       }},
      {"speed", 2.5e-01f, 4.e+00f, "0.25", "4", 2.4999999e-01f, "0.24999999", 4.0000005e+00f,
       "4.0000005", [](float v) -> EditOp { return EditOp::Speed{v}; }},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const RangeRow& row : rows) {
    // Adds the label to a failure message; without it, a failing row could not be told from the
    // others, since they all share the lines below.
    SCOPED_TRACE(row.label);
    const std::string prefix = std::string(row.label) + " must be between " + row.min_text +
                               " and " + row.max_text + ", got ";
    // Both limits belong to the allowed range, so the exact values must pass.
    EXPECT_EQ(outcome(recipe::validate_op(row.make(row.min))), "ok");
    EXPECT_EQ(outcome(recipe::validate_op(row.make(row.max))), "ok");
    EXPECT_EQ(outcome(recipe::validate_op(row.make(row.below))), prefix + row.below_text);
    EXPECT_EQ(outcome(recipe::validate_op(row.make(row.above))), prefix + row.above_text);
    // NaN and the infinities must produce the same range message as an ordinary value outside,
    // with the value printed as a word.
    EXPECT_EQ(outcome(recipe::validate_op(row.make(std::nanf("")))), prefix + "NaN");
    EXPECT_EQ(outcome(recipe::validate_op(row.make(inf))), prefix + "inf");
    EXPECT_EQ(outcome(recipe::validate_op(row.make(-inf))), prefix + "-inf");
  }
}

// Calls check_range directly to show how numbers are printed: as few digits as identify the float,
// and no exponent even for 1e-7.
TEST(ValidateOp, CheckRangePrintsShortestNumbers) {
  EXPECT_EQ(outcome(recipe::check_range("exposure", 3.5f, -3, 3)),
            "exposure must be between -3 and 3, got 3.5");
  EXPECT_EQ(outcome(recipe::check_range("blur x", 1e-7f, 0.01f, 0.99f)),
            "blur x must be between 0.01 and 0.99, got 0.0000001");
  const double too_large = 1e39;  // what a reader makes of it: infinity
  // The largest float is about 3.4e38, so 1e39 does not fit. The refusal then comes from the
  // finite test and the message shows inf.
  EXPECT_EQ(outcome(recipe::check_range("blur start", static_cast<float>(too_large), 0, 86400)),
            "blur start must be between 0 and 86400, got inf");
  // The 0.001 slack applies only to the far edges of boxes, not to single ranges, so 1.001 is
  // refused here.
  EXPECT_EQ(outcome(recipe::check_range("x", 1.001f, 0, 1)),
            "x must be between 0 and 1, got 1.001");
}

// Covers the rules that are not plain ranges: counts, optional targets, lists of faces, colours
// and what a part edit may hold. The values that take several steps to build come first, the table
// after them.
TEST(ValidateOp, CountsKindsAndShapes) {
  using Points = std::vector<edit::Point2>;
  auto curve = [](Points p) -> EditOp { return EditOp::ToneCurve{std::move(p)}; };
  Points nine;
  // The inputs run 0, 0.125, 0.25 up to 1, and so are in range and far enough apart. Only the
  // count of nine is wrong.
  for (int i = 0; i < 9; ++i) nine.push_back({i / 8.0f, 0.5f});
  EditOp::Retouch no_faces;
  // Makes the list present but empty. That is refused, unlike a default Retouch, where the list is
  // absent.
  no_faces.faces.emplace();
  EditOp::Retouch face_zero;
  face_zero.faces = std::vector<edit::SubjectRef>{{0, {}, {}}};
  EditOp::Retouch face_one;
  face_one.faces = std::vector<edit::SubjectRef>{{1, {}, {}}};
  // Copied from the valid case, so the NaN in the box is the only difference between the two.
  EditOp::Retouch face_nan_box = face_one;
  (*face_nan_box.faces)[0].bbox = edit::Rect{0, 0, std::nanf(""), 1};
  EditOp::Background keep_background;
  keep_background.keep = Target{Target::Background{}};
  // An edge of 500 is out of range too. The expected message names `keep`, which proves that the
  // target is judged before the numbers.
  keep_background.edge = 500;
  EditOp::Background short_color;
  short_color.color = "#FFF";
  EditOp::Background keep_none;
  // An empty list of subjects shows that `keep` passes through the target check and returns that
  // check's message unchanged.
  keep_none.keep = subjects({});
  EditOp::DepthBlur focus_background{40, Target{Target::Background{}}, 0};
  // Pairs with the line above: the same operation passes once the focus is faces instead of the
  // background.
  EditOp::DepthBlur focus_faces{40, Target{Target::Faces{}}, 0};
  // One item more than allowed, each valid by itself. The table also takes the first 30 of them as
  // the case that just passes.
  std::vector<edit::TextItem> items(31, item(0.5f, 0.5f, 0.06f));
  // 101 patches with a valid name and the whole photo as rectangle, so only the count can be
  // refused; the first 100 are then expected to pass.
  std::vector<edit::ErasePatch> patches(
      101, edit::ErasePatch{"0b9c-AF.png", {0, 0, 1, 1}, std::nullopt});

  struct Case {
    EditOp op;
    std::string expected;
  };
  // Limits appear in pairs where possible, one value that passes and one just beyond. Curve inputs
  // 0.01 apart pass and 0.005 fail; a trim from 2 may end at 2.5 but not at 2.4. In the part
  // edits, a bad subject number together with a contrast of 150 reports the subject, which shows
  // that the target is checked first. The same contrast with a valid target shows that nested
  // operations are checked against their own limits.
  const Case cases[] = {
      {curve({}), "ok"},
      {curve({{0, 0}}), "tone_curve needs 2 to 8 points, got 1"},
      {curve(nine), "tone_curve needs 2 to 8 points, got 9"},
      {curve({{0, 0}, {0.005f, 0.5f}, {1, 1}}),
       "tone_curve inputs must increase from one point to the next"},
      {curve({{0, 0}, {0.01f, 0.5f}, {1, 1}}), "ok"},
      {curve({{0.5f, 0}, {0, 1.2f}}), "tone_curve output must be between 0 and 1, got 1.2"},
      {curve({{0, 0}, {0.25f, 0.2f}, {0.75f, 0.8f}, {1, 1}}), "ok"},
      {EditOp::Rotate{3}, "ok"},
      {EditOp::Rotate{4}, "rotate quarter_turns must be 0 to 3, got 4"},
      {EditOp::Flip{true, true}, "ok"},
      {EditOp::Crop{0.5f, 0, 0.5f, 1, {}}, "ok"},
      {EditOp::Crop{0.5f, 0, 0.502f, 1, {}},
       "crop reaches outside the photo: x + width and y + height must be at most 1"},
      {EditOp::Crop{0, 0.5f, 1, 0.502f, {}},
       "crop reaches outside the photo: x + width and y + height must be at most 1"},
      {EditOp::Crop{0.96f, 0, 0.5f, 1, {}}, "crop x must be between 0 and 0.95, got 0.96"},
      {EditOp::Crop{0, 0, 1, 1, edit::AspectRatio::R191x100}, "ok"},
      {keep_background,
       "background keep is what stays in front: subjects, people or an area, not the background"},
      {short_color, "background color must look like \"#FFFFFF\", got #FFF"},
      {keep_none, "local target subjects takes 1 to 8 subject numbers from find_subjects, got 0"},
      {EditOp::Background{}, "ok"},
      {focus_background,
       "depth_blur focus is what stays sharp: subjects, people, faces or an area, not the "
       "background"},
      {focus_faces, "ok"},
      {EditOp::Retouch{}, "ok"},
      {no_faces, "retouch faces lists face numbers from 1, or is left out for every face"},
      {face_zero, "retouch faces lists face numbers from 1, or is left out for every face"},
      {face_one, "ok"},
      {face_nan_box, "a face box (bbox) must hold four finite numbers"},
      {EditOp::Erase{patches}, "a photo keeps at most 100 erased spots, got 101"},
      {EditOp::Erase{std::vector<edit::ErasePatch>(patches.begin(), patches.begin() + 100)}, "ok"},
      {EditOp::Text{items}, "text takes at most 30 items, got 31"},
      {EditOp::Text{std::vector<edit::TextItem>(items.begin(), items.begin() + 30)}, "ok"},
      {EditOp::Trim{2, 2.4f}, "trim end must be at least half a second after start (2), got 2.4"},
      {EditOp::Trim{2, 2.5f}, "ok"},
      {EditOp::Trim{2, std::nanf("")},
       "trim end must be at least half a second after start (2), got NaN"},
      {EditOp::Trim{2, {}}, "ok"},
      {EditOp::Mute{false}, "ok"},
      {local_op(people(), {EditOp::Vignette{-20, 50}}),
       "vignette cannot be applied to one part of a photo; local takes tone, color and detail "
       "adjustments"},
      {local_op(people(), {EditOp::Grain{10, 1.5f}}),
       "grain cannot be applied to one part of a photo; local takes tone, color and detail "
       "adjustments"},
      {local_op(people(), {local_op(people(), {})}),
       "local cannot be applied to one part of a photo; local takes tone, color and detail "
       "adjustments"},
      {local_op(people(), {EditOp::Crop{}}),
       "crop cannot be applied to one part of a photo; local takes tone, color and detail "
       "adjustments"},
      {local_op(people(), {EditOp::Contrast{150}}),
       "contrast must be between -100 and 100, got 150"},
      {local_op(subjects({0}), {EditOp::Contrast{150}}),
       "subject numbers start at 1, as find_subjects lists them"},
      {local_op(people(), {}), "ok"},
  };
  for (const Case& c : cases) {
    // The expected text doubles as the name of the row when a comparison fails.
    EXPECT_EQ(outcome(recipe::validate_op(c.op)), c.expected) << c.expected;
  }
}

// The two lists fix which kinds a part edit accepts. With the part edit itself, refused in the
// table above, they cover all kinds that validate_op handles, 18 allowed and 16 refused. A kind
// that changes its position would show up here, since the rule works by position.
TEST(ValidateOp, LocalHoldsToneColorAndDetailKindsOnly) {
  // Each operation is valid in itself, because validate_local also runs the nested limits. The
  // empty tone curve passes for that reason.
  const std::vector<EditOp> allowed = {
      EditOp::Exposure{0.5f}, EditOp::Contrast{1}, EditOp::Saturation{1}, EditOp::Vibrance{1},
      EditOp::Temperature{1}, EditOp::Tint{1},     EditOp::Highlights{1}, EditOp::Shadows{1},
      EditOp::Whites{1},      EditOp::Blacks{1},   EditOp::ToneCurve{},   EditOp::Hsl{},
      EditOp::Sharpen{10, 1}, EditOp::Denoise{1},  EditOp::Glow{1},       EditOp::SkinSoften{1},
      EditOp::Fade{1},        EditOp::SplitTone{}};
  for (const EditOp& op : allowed) {
    EXPECT_EQ(outcome(recipe::validate_op(local_op(people(), {op}))), "ok") << op.kind_index();
  }
  // Their contents do not matter: the kind is refused before the nested operation is checked.
  const std::vector<EditOp> refused = {
      EditOp::Vignette{1, 50}, EditOp::Grain{1, 1.5f}, EditOp::Rotate{1},
      EditOp::Flip{},          EditOp::Straighten{1},  EditOp::Crop{},
      EditOp::Blur{},          EditOp::Background{},   EditOp::DepthBlur{1, {}, 0},
      EditOp::Retouch{},       EditOp::Erase{},        EditOp::Text{},
      EditOp::Trim{},          EditOp::Speed{1},       EditOp::Mute{}};
  for (const EditOp& op : refused) {
    // Matches only part of the message, because it begins with the tag of the refused kind and so
    // differs from one to the next.
    EXPECT_THAT(outcome(recipe::validate_op(local_op(people(), {op}))),
                ::testing::HasSubstr("cannot be applied to one part of a photo"))
        << op.kind_index();
  }
}

// Most cases start from a valid item and change one thing, so the message can be traced to that
// change.
TEST(ValidateTextItems, ChecksInOrder) {
  // Makes a fresh item for each call, so no change leaks into the next case.
  auto with = [](auto change) {
    edit::TextItem i = item(0.5f, 0.5f, 0.06f);
    change(i);
    return outcome(text::validate_text_items({i}));
  };
  std::string hangul;
  // The syllable takes three bytes in UTF-8, which makes 600 bytes but 200 characters. The text
  // passing shows that the limit is not counted in bytes.
  for (int i = 0; i < 200; ++i) hangul += "가";
  EXPECT_EQ(with([](edit::TextItem&) {}), "ok");
  // Besides the ASCII blanks, this holds an ideographic space and a no-break space. Both count as
  // white space, so the text is blank.
  EXPECT_EQ(with([](edit::TextItem& i) { i.text = " \n\t\u3000\u00a0"; }),
            "a text item needs some text");
  EXPECT_EQ(with([](edit::TextItem& i) { i.text = ""; }), "a text item needs some text");
  // One visible character is enough; blanks around it do no harm.
  EXPECT_EQ(with([](edit::TextItem& i) { i.text = "  word  "; }), "ok");
  EXPECT_EQ(with([](edit::TextItem& i) { i.text = std::string(200, 'a'); }), "ok");
  EXPECT_EQ(with([](edit::TextItem& i) { i.text = std::string(201, 'a'); }),
            "a text item can be at most 200 characters, got 201");
  EXPECT_EQ(with([&](edit::TextItem& i) { i.text = hangul; }), "ok");
  // The added blank makes 201 characters. White space is not trimmed before counting.
  EXPECT_EQ(with([&](edit::TextItem& i) { i.text = hangul + " "; }),
            "a text item can be at most 200 characters, got 201");
  EXPECT_EQ(with([](edit::TextItem& i) { i.x = 1.0001f; }),
            "text x must be between 0 and 1, got 1.0001");
  EXPECT_EQ(with([](edit::TextItem& i) { i.size = 0.01f; }),
            "text size must be between 0.02 and 0.2, got 0.01");
  // Upper and lower case digits may be mixed in one colour.
  for (const char* good : {"#ffffff", "#FfA0c3"}) {
    EXPECT_EQ(with([&](edit::TextItem& i) { i.color = good; }), "ok");
  }
  // Covers a short form, a form with two digits too many, a colour name, a leading blank and
  // letters that are not hex digits. The message repeats the text as it was given.
  for (const char* bad : {"#FFF", "#FFFFFFFF", "white", " #FFFFFF", "#GGGGGG"}) {
    EXPECT_EQ(with([&](edit::TextItem& i) { i.color = bad; }),
              std::string("text color must look like \"#FFFFFF\", got ") + bad);
  }
  EXPECT_EQ(with([](edit::TextItem& i) { i.start = 0; }), "ok");
  // Negative zero compares equal to zero, so it is accepted.
  EXPECT_EQ(with([](edit::TextItem& i) { i.start = -0.0f; }), "ok");
  EXPECT_EQ(with([](edit::TextItem& i) { i.start = -0.5f; }),
            "text start must be 0 or more, got -0.5");
  // There is no upper limit on a text's start, so infinity is caught by the finite test alone.
  EXPECT_EQ(with([](edit::TextItem& i) { i.start = std::numeric_limits<float>::infinity(); }),
            "text start must be 0 or more, got inf");
  // Equal times would leave no duration; the end must be strictly later.
  EXPECT_EQ(with([](edit::TextItem& i) {
              i.start = 2;
              i.end = 2;
            }),
            "a text item's end (2) must come after its start (2)");
  EXPECT_EQ(with([](edit::TextItem& i) {
              i.start = 2;
              i.end = 1.5f;
            }),
            "a text item's end (1.5) must come after its start (2)");
  // Without a start, the end is not examined, so even -1 passes.
  EXPECT_EQ(with([](edit::TextItem& i) { i.end = -1; }), "ok");
  EXPECT_EQ(outcome(text::validate_text_items({})), "ok");
  // Both items are wrong, the first in its position and the second in its size. Only the first is
  // reported.
  EXPECT_EQ(outcome(text::validate_text_items({item(2, 0.5f, 0.06f), item(0.5f, 0.5f, 1)})),
            "text x must be between 0 and 1, got 2");
}

TEST(ValidateTarget, CountsLabelsAndCoordinates) {
  using P3 = std::vector<edit::Point3>;
  // The lasso is absent by default, so the point rules can be tested by themselves.
  auto area = [](P3 points, std::optional<std::vector<edit::Point2>> lasso = {}) {
    return outcome(
        local::validate_target(Target{Target::Area{std::move(points), std::move(lasso)}}));
  };
  auto brush = [](std::vector<std::vector<edit::Point2>> strokes, float radius) {
    return outcome(local::validate_target(Target{Target::Brush{std::move(strokes), radius}}));
  };
  const std::string box = "an area has at most one box, given as a label 2 and a label 3 corner";
  const std::string points_message =
      "area points are [x, y, label] with x and y 0..1 and label 0, 1, 2 or 3";
  const std::string lasso_message = "a lasso is 3 to 400 [x, y] points, each 0..1";
  const std::string brush_message =
      "a brush is 1 to 50 strokes of 1 to 2000 [x, y] points, each 0..1";
  // Two corners form a box, and a box suffices without a point on the part.
  EXPECT_EQ(area({{0.2f, 0.2f, 2}, {0.8f, 0.8f, 3}}), "ok");
  // Label 0 is a valid label, but a lone point with it does not mark the part.
  EXPECT_EQ(area({{0.5f, 0.5f, 0}}), "an area needs a point on the part (label 1) or a box");
  EXPECT_EQ(area({{0.5f, 0.5f, 2}}), box);
  // Two corners of each kind: the counts match, so only the limit of one box refuses this.
  EXPECT_EQ(area({{0, 0, 2}, {1, 1, 3}, {0.1f, 0.1f, 2}, {0.9f, 0.9f, 3}}), box);
  // Labels are compared exactly, so a value between two of them is not rounded to either.
  EXPECT_EQ(area({{0.5f, 0.5f, 1.5f}}), points_message);
  EXPECT_EQ(area({{0.5f, std::nanf(""), 1}}), points_message);
  // Coordinates of exactly 0 and 1 belong to the photo.
  EXPECT_EQ(area({{0, 1, 1}}), "ok");
  EXPECT_EQ(area(P3(17, {0.5f, 0.5f, 1})), "an area takes 1 to 16 points, got 17");
  EXPECT_EQ(area({}), "an area takes 1 to 16 points, got 0");
  // A lasso is checked even when the points are valid: 2 points are too few and 401 too many. The
  // 400 below are all the same point, which is allowed because distinct points are not required.
  EXPECT_EQ(area({{0.5f, 0.5f, 1}}, std::vector<edit::Point2>(2, {0.5f, 0.5f})), lasso_message);
  EXPECT_EQ(area({{0.5f, 0.5f, 1}}, std::vector<edit::Point2>(401, {0.5f, 0.5f})), lasso_message);
  EXPECT_EQ(area({{0.5f, 0.5f, 1}}, std::vector<edit::Point2>(400, {0, 1})), "ok");
  EXPECT_EQ(area({{0.5f, 0.5f, 1}}, std::vector<edit::Point2>{{0, 0}, {1, 0}, {1, 1.5f}}),
            lasso_message);

  // The radius may sit exactly on either limit.
  EXPECT_EQ(brush({{{0.1f, 0.1f}}}, 0.001f), "ok");
  EXPECT_EQ(brush({{{0.1f, 0.1f}}}, 0.2f), "ok");
  EXPECT_EQ(brush({{{0.1f, 0.1f}}}, 0.25f),
            "a brush radius is 0.001 to 0.2 of the shorter side, got 0.25");
  EXPECT_EQ(brush({{{0.1f, 0.1f}}}, std::nanf("")),
            "a brush radius is 0.001 to 0.2 of the shorter side, got NaN");
  // This radius is out of range too. Getting the stroke message shows that the strokes are judged
  // before the radius.
  EXPECT_EQ(brush({}, 0.25f), brush_message);
  EXPECT_EQ(brush({{}}, 0.25f), brush_message);
  EXPECT_EQ(brush({std::vector<edit::Point2>(2001, {0.5f, 0.5f})}, 0.25f), brush_message);
  // 51 valid strokes, one more than allowed.
  EXPECT_EQ(brush(std::vector<std::vector<edit::Point2>>(51, {{0.5f, 0.5f}}), 0.1f), brush_message);
  EXPECT_EQ(brush({{{0.5f, 1.5f}}}, 0.1f), brush_message);

  // Naming a subject twice is accepted.
  EXPECT_EQ(outcome(local::validate_target(subjects({1, 1}))), "ok");
  EXPECT_EQ(outcome(local::validate_target(subjects({1, 2, 3, 4, 5, 6, 7, 8, 9}))),
            "local target subjects takes 1 to 8 subject numbers from find_subjects, got 9");
  // The first number is valid, so the check has to go on to the second to find the 0.
  EXPECT_EQ(outcome(local::validate_target(subjects({2, 0}))),
            "subject numbers start at 1, as find_subjects lists them");
  // The box is set afterwards, because the builder leaves it out. An infinite width must be
  // refused, while the finite but odd box below passes.
  Target boxed = subjects({1});
  std::get<Target::Subjects>(boxed.kind).items[0].bbox =
      edit::Rect{0, 0, std::numeric_limits<float>::infinity(), 1};
  EXPECT_EQ(outcome(local::validate_target(boxed)),
            "a subject box (bbox) must hold four finite numbers");
  std::get<Target::Subjects>(boxed.kind).items[0].bbox = edit::Rect{0, 0, 5, -1};  // not checked
  EXPECT_EQ(outcome(local::validate_target(boxed)), "ok");
  // These kinds hold nothing with a limit and reach the accept-all handler. The background is a
  // valid target here; only `keep` and `focus` refuse it, in their own checks.
  for (Target t : {Target{Target::Background{}}, Target{Target::People{}}, Target{Target::Faces{}},
                   Target{Target::Skin{}}}) {
    EXPECT_EQ(outcome(local::validate_target(t)), "ok");
  }
}

// Calls the region check directly, without a blur operation around it.
TEST(ValidateBlurRegions, LimitsAndOrder) {
  const std::string outside =
      "a blur region reaches outside the picture: x + width and y + height must be at most 1";
  struct Case {
    std::vector<edit::BlurRegion> regions;
    std::string expected;
  };
  // The 21 regions are wrong in themselves as well, yet the count is reported, so it is tested
  // first. An x of 0.995 is refused by its range before the edge sum of 1.005 is formed. In the
  // last row the first region is valid and the second is not, which shows that the loop goes
  // beyond the first.
  const Case cases[] = {
      {{}, "ok"},
      {std::vector<edit::BlurRegion>(20, region(0, 0, 1, 1)), "ok"},
      {std::vector<edit::BlurRegion>(21, region(5, 5, 5, 5)),
       "blur takes at most 20 regions, got 21"},
      {{region(0.99f, 0, 0.01f, 1)}, "ok"},
      {{region(0.995f, 0, 0.01f, 1)}, "blur x must be between 0 and 0.99, got 0.995"},
      {{region(0.6f, 0, 0.5f, 1)}, outside},
      {{region(0.5f, 0, 0.5f, 1)}, "ok"},
      {{region(0, 0, 0.005f, 1)}, "blur width must be between 0.01 and 1, got 0.005"},
      {{region(0, 0, 1, 1, 101)}, "blur strength must be between 0 and 100, got 101"},
      {{region(0, 0, 1, 1, 0)}, "ok"},
      {{region(0, 0, 1, 1, 60, 86400)}, "ok"},
      {{region(0, 0, 1, 1, 60, 86401)}, "blur start must be between 0 and 86400, got 86401"},
      {{region(0, 0, 1, 1, 60, 5, 5)}, "a blur region's end (5) must come after its start (5)"},
      {{region(0, 0, 1, 1, 60, {}, -3)}, "ok"},
      {{region(0, 0, 1, 1, 60, std::numeric_limits<float>::infinity())},
       "blur start must be between 0 and 86400, got inf"},
      {{region(0, 0, 1, 1), region(0, 0, 1, 1, -1)},
       "blur strength must be between 0 and 100, got -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(recipe::validate_blur_regions(c.regions)), c.expected) << c.expected;
  }
}

// Names are tested with a rectangle that is valid, and rectangles with a name that is valid, so
// each group isolates one check. The last case breaks both rules.
TEST(ValidatePatches, FileNamesAndRectangles) {
  const std::string hand =
      "erase patches are made by the erase tool; their names cannot be written by hand";
  const edit::Rect whole{0, 0, 1, 1};
  auto check = [](std::string file, edit::Rect rect) {
    return outcome(
        patch::validate_patches({edit::ErasePatch{std::move(file), rect, std::nullopt}}));
  };
  const std::string uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  std::string upper = uuid;
  // Only the part before the ending is changed to upper case. Hex letters pass in either case,
  // whereas the ending must be lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(check(uuid + ".png", whole), "ok");
  EXPECT_EQ(check(upper + ".png", whole), "ok");
  EXPECT_EQ(check(uuid + ".PNG", whole), hand);
  // A slash is neither a hex digit nor a hyphen, so a name cannot lead into another folder.
  EXPECT_EQ(check("ab/cd.png", whole), hand);
  EXPECT_EQ(check("ab.cd.png", whole), hand);
  // 61 characters plus the four of the ending make 65, one too many; the next line has exactly 64.
  EXPECT_EQ(check(std::string(61, 'a') + ".png", whole), hand);
  EXPECT_EQ(check(std::string(60, 'a') + ".png", whole), "ok");
  EXPECT_EQ(check(".png", whole), "ok");
  EXPECT_EQ(check("abc.png.png", whole), "ok");
  EXPECT_EQ(check("png", whole), hand);
  // 0.5 plus 0.5 reaches the far edge exactly and still fits.
  EXPECT_EQ(check(uuid + ".png", {0.5f, 0.5f, 0.5f, 0.5f}), "ok");
  // The sum 0.9 plus 0.2 lies beyond the edge although each number by itself is in range.
  EXPECT_EQ(check(uuid + ".png", {0.9f, 0.1f, 0.2f, 0.2f}),
            "an erase patch must lie inside the photo, got [0.9, 0.1, 0.2, 0.2]");
  // A width of zero is refused. Rectangles are printed in another form than range messages: whole
  // numbers keep a ".0".
  EXPECT_EQ(check(uuid + ".png", {0, 0, 0, 1}),
            "an erase patch must lie inside the photo, got [0.0, 0.0, 0.0, 1.0]");
  // Very small and very large numbers appear with an exponent here, unlike in check_range, where
  // 1e-7 is written out in decimals.
  EXPECT_EQ(check(uuid + ".png", {0.00001f, 0, std::numeric_limits<float>::infinity(), 1e17f}),
            "an erase patch must lie inside the photo, got [1e-5, 0.0, inf, 1e17]");
  EXPECT_EQ(check(uuid + ".png", {0.25f, -0.0001f, 0.5f, std::nanf("")}),
            "an erase patch must lie inside the photo, got [0.25, -0.0001, 0.5, NaN]");
  // The first patch has a bad name and the second a rectangle that is too large. The message about
  // names shows that patches are judged one after the other and the first failure ends the check.
  EXPECT_EQ(
      outcome(patch::validate_patches({edit::ErasePatch{"x.png", whole, std::nullopt},
                                       edit::ErasePatch{"a.png", {0, 0, 2, 2}, std::nullopt}})),
      hand);
}

}  // namespace
}  // namespace lumetto
