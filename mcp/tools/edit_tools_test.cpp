/*
 * Checks the two helpers of the edit call that need no library: how preset and given ops are
 * merged, and which characters of the text ops are reported as undrawable.
 */
#include "mcp/tools/edit_tools.h"

#include <gtest/gtest.h>

#include "core/edit/presets.h"

namespace lumetto::tools {
namespace {

using edit::EditOp;

EditOp text_op(std::vector<std::string> words) {
  EditOp::Text text;
  for (std::string& w : words) {
    edit::TextItem item;
    item.text = std::move(w);
    text.items.push_back(std::move(item));
  }
  return text;
}

TEST(OpsWithPreset, PresetOpsComeFirstAndStrengthIsReadOnlyWithAPreset) {
  const std::vector<EditOp> given{EditOp::Exposure{1.0f}};
  // The last checks show that 150 is refused with a preset, so success here proves that strength
  // is not read without one.
  auto alone = ops_with_preset(std::nullopt, 150.0f, given);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, given);

  const presets::Preset preset = presets::builtin_presets().front();
  auto full = ops_with_preset(preset.id, std::nullopt, given);
  ASSERT_TRUE(full);
  std::vector<EditOp> expected = preset.ops;
  expected.push_back(given.front());
  EXPECT_EQ(*full, expected);

  // At strength 0 the preset's ops are dropped, not kept with zero values; apply relies on this to
  // see an empty list.
  auto none = ops_with_preset(preset.id, 0.0f, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ops_with_preset(preset.id, 150.0f, given));
  EXPECT_FALSE(ops_with_preset(std::string(), std::nullopt, given));
}

TEST(UndrawableInOps, EveryTextItemInOrder) {
  const std::vector<EditOp> ops{text_op({"a😀", "b"}), EditOp::Exposure{0.5f},
                                text_op({"🎉 여행 😀"})};
  // The first emoji stands in two ops and is expected twice, while the Hangul and Latin letters
  // are not reported.
  EXPECT_EQ(undrawable_in_ops(ops), (std::vector<char32_t>{U'\U0001F600', U'\U0001F389',
                                                          U'\U0001F600'}));
  EXPECT_TRUE(undrawable_in_ops({text_op({"여행 Trip"})}).empty());
}

}  // namespace
}  // namespace lumetto::tools
