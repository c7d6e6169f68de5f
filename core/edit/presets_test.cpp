/*
 * Pins the preset table and the two functions that work on it. The table tests check size, order
 * and unique ids, then run each row through validation and merging, so a row that breaks the rules
 * fails under its own id. The lookup and scaling tests compare whole results and whole error
 * texts, which means that adding, renaming or moving a preset needs a matching change here.
 */
#include "core/edit/presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/edit/merge.h"
#include "core/edit/validate.h"

namespace lumetto {
namespace {

using edit::EditOp;

// An error of another kind gives a fixed text, so a test reports a readable mismatch instead of
// reading through a null pointer.
std::string message(const CoreError& error) {
  const auto* invalid = error.get_if<error::InvalidEdit>();
  return invalid ? invalid->message : "not InvalidEdit";
}

TEST(Presets, TableOrderAndUniqueIds) {
  const auto presets = presets::builtin_presets();
  // An ASSERT, because front(), back() and the index 14 below need the elements to exist.
  ASSERT_EQ(presets.size(), 27u);
  EXPECT_EQ(presets.front().id, "clear_day");
  EXPECT_EQ(presets.back().id, "fresh_green");
  // A set drops repeats, so two equal ids would leave fewer than 27 entries.
  std::set<std::string> ids;
  for (const auto& p : presets) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 27u);
  EXPECT_EQ(presets[14].name, "Soft glow (소프트)");
}

TEST(Presets, EveryPresetValidatesAndSurvivesMergeIntoTheEmptyRecipe) {
  for (const auto& preset : presets::builtin_presets()) {
    SCOPED_TRACE(preset.id);
    for (const EditOp& op : preset.ops) {
      auto valid = recipe::validate_op(op);
      // error() is asked for only when validation failed, as a valid result holds none.
      EXPECT_TRUE(valid) << (valid ? "" : message(valid.error()));
      EXPECT_FALSE(recipe::op_does_nothing(op));
    }
    // Equality after the merge shows that no two ops of a row were joined, reordered or dropped.
    auto merged = recipe::merge_ops(edit::Recipe{}, preset.ops);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->ops, preset.ops);
  }
}

TEST(Presets, FindPreset) {
  auto film = presets::find_preset("film");
  ASSERT_TRUE(film);
  ASSERT_EQ(film->ops.size(), 4u);
  const auto* curve = film->ops[0].get_if<EditOp::ToneCurve>();
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->points.size(), 4u);
  // Wrong case, a leading space and an empty id must each miss, which proves the match is exact.
  for (const char* id : {"Film", " film", ""}) {
    auto missing = presets::find_preset(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(message(missing.error()),
              std::string("there is no preset named ") + id +
                  "; available: clear_day, warm_evening, film, clean_bw, food, soft_portrait, "
                  "landscape, night, faded_film, cinematic, vintage, moody, pastel, warm_film, "
                  "soft_glow, portrait_film, bright_pop, warm_fade, cream, neon_night, "
                  "street_bw, vivid_film, disposable, digicam, ocean, urban, fresh_green");
  }
}

TEST(Presets, ScalePreset) {
  using edit::HslBand;
  const auto clear_day = presets::find_preset("clear_day")->ops;
  EXPECT_EQ(*presets::scale_preset(clear_day, 100), clear_day);
  EXPECT_TRUE(presets::scale_preset(clear_day, 0)->empty());
  // Half of each value, with the band kept: Shadows 15 gives 7.5 and Hsl 10, -10 gives 5, -5.
  const std::vector<EditOp> half_clear_day = {
      EditOp::Highlights{-10}, EditOp::Shadows{7.5f}, EditOp::Blacks{-4},
      EditOp::Contrast{5},     EditOp::Vibrance{10},  EditOp::Hsl{HslBand::Blue, 0, 5, -5}};
  EXPECT_EQ(*presets::scale_preset(clear_day, 50), half_clear_day);

  const auto film = presets::find_preset("film")->ops;
  const std::vector<EditOp> half_film = {
      EditOp::ToneCurve{{{0, 0.035f}, {0.25f, 0.25f}, {0.75f, 0.765f}, {1, 0.98f}}},
      EditOp::Saturation{-6}, EditOp::Temperature{4}, EditOp::Vignette{-6, 50}};
  EXPECT_EQ(*presets::scale_preset(film, 50), half_film);

  // Nothing here may change at strength 30, not even the Exposure inside the Local op.
  const std::vector<EditOp> kept = {
      EditOp::Crop{0.1f, 0.1f, 0.5f, 0.5f, {}},
      EditOp::Local{edit::Target{edit::Target::People{}}, {EditOp::Exposure{1}}, 30},
      EditOp::Background{edit::BackgroundStyle::Blur, "#FFFFFF", 60, std::nullopt, 0},
      EditOp::DepthBlur{50, std::nullopt, 10}};
  EXPECT_EQ(*presets::scale_preset(kept, 30), kept);
  // Mixes values that shrink with ones that stay: at 25, Sharpen goes from 30 to 7.5 but keeps its
  // 1.5.
  const std::vector<EditOp> scaled = {EditOp::Retouch{40, 20, 10, 80, std::nullopt},
                                      EditOp::Grain{20, 2}, EditOp::Sharpen{30, 1.5f},
                                      EditOp::SplitTone{35, 20, 200, 10, 40}, EditOp::Exposure{1}};
  const std::vector<EditOp> quarter = {EditOp::Retouch{10, 5, 2.5f, 20, std::nullopt},
                                       EditOp::Grain{5, 2}, EditOp::Sharpen{7.5f, 1.5f},
                                       EditOp::SplitTone{35, 5, 200, 2.5f, 40},
                                       EditOp::Exposure{0.25f}};
  EXPECT_EQ(*presets::scale_preset(scaled, 25), quarter);

  struct Bad {
    float strength;
    const char* text;
  };
  // One value just above the range, one below it and the two non-finite cases, with the spelling
  // each gets in the message.
  for (const Bad& bad :
       {Bad{100.5f, "100.5"}, Bad{-1, "-1"}, Bad{std::nanf(""), "NaN"}, Bad{INFINITY, "inf"}}) {
    auto result = presets::scale_preset(clear_day, bad.strength);
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()),
              std::string("strength must be between 0 and 100, got ") + bad.text);
  }
}

}  // namespace
}  // namespace lumetto
