/*
 * These tests pin down how recipes are merged, compared and sorted. Small builders make the
 * operations, and a table of before, new and after lists covers replacement, removal, part edits
 * and geometry. Separate tests cover the part limit, validation, neutral values, equality and the
 * walk over unmatched operations. The last one sorts every order of a fixed list and checks the
 * stored text behind the ordering.
 */
#include "core/edit/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Recipe;
using edit::Target;
using Ops = std::vector<EditOp>;

// Only the number of each subject is filled in, and the list keeps the order and repeats it was
// given, which the {3, 1} against {1, 3, 1} case relies on.
Target subject_target(std::vector<std::uint32_t> numbers) {
  Target::Subjects s;
  for (auto n : numbers) s.items.push_back({n, {}, {}});
  return Target{s};
}
// Cases that leave out the feather get 30, so a different value such as 50 shows which of two
// merged parts supplied it.
EditOp local_edit(Target target, Ops ops, float feather = 30) {
  return EditOp::Local{std::move(target), std::move(ops), feather};
}
EditOp hsl(edit::HslBand band, float hue, float saturation, float luminance) {
  return EditOp::Hsl{band, hue, saturation, luminance};
}
// The top edge and height are fixed, so a left-right flip must change x alone: a strip at 0.1 with
// width 0.2 goes to 0.7.
edit::BlurRegion blur_strip(float x, float width) {
  edit::BlurRegion r;
  r.x = x;
  r.y = 0.1f;
  r.width = width;
  r.height = 0.2f;
  return r;
}
edit::TextItem text_at(float x, float y, edit::Anchor anchor) {
  edit::TextItem i;
  i.text = "Hi";
  i.x = x;
  i.y = y;
  i.anchor = anchor;
  return i;
}

// A failed merge is recorded here as a test failure with its message. The empty recipe returned
// then only lets the remaining table rows run; it also stops the code from reading a result that
// is not there.
Recipe merged(const Ops& recipe, const Ops& new_ops) {
  auto result = recipe::merge_ops(Recipe{recipe}, new_ops);
  EXPECT_TRUE(result) << error::core_error_text(result.error());
  return result ? *result : Recipe{};
}

// Each row is one merge from a fresh recipe, so rows do not depend on each other and can be added
// or moved freely.
TEST(MergeOps, Scenarios) {
  using edit::HslBand;
  struct Case {
    const char* name;
    // Taken as it stands, without being merged first, so a row can start from a state such as two
    // exposures in one list.
    Ops recipe;
    // Merged in this order; for two operations of one slot the later one wins.
    Ops new_ops;
    // Written in the resulting order: untouched operations keep their places, while a replaced one
    // moves to the end.
    Ops expected;
  };
  // Mirrored left to right, x becomes 1 - 0.1 - 0.5 = 0.4. Top to bottom the box is centred, since
  // 1 - 0.2 - 0.6 is 0.2 again, so rows that mirror both axes still list y as 0.2.
  const auto crop = EditOp::Crop{0.1f, 0.2f, 0.5f, 0.6f, {}};
  // Two rows are easy to misread. Removing a quarter turn counts as three turns forward, which is
  // odd, so the crop goes; the Rotate{0} is neutral and goes too, leaving nothing. Loading a whole
  // recipe into the empty one does change the geometry, but its crop and straighten arrive in the
  // same call and so stay as given.
  const Case cases[] = {
      {"a new value replaces the slot and goes last",
       {EditOp::Exposure{0.3f}, EditOp::Contrast{10}},
       {EditOp::Exposure{0.5f}},
       {EditOp::Contrast{10}, EditOp::Exposure{0.5f}}},
      {"zero removes the adjustment", {EditOp::Exposure{0.3f}}, {EditOp::Exposure{0}}, {}},
      {"zero without an adjustment changes nothing",
       {EditOp::Contrast{10}},
       {EditOp::Exposure{-0.0f}},
       {EditOp::Contrast{10}}},
      {"the later of two new ops wins",
       {},
       {EditOp::Contrast{10}, EditOp::Contrast{20}},
       {EditOp::Contrast{20}}},
      {"hsl bands live side by side",
       {hsl(HslBand::Blue, 0, 10, 0)},
       {hsl(HslBand::Green, 5, 0, 0)},
       {hsl(HslBand::Blue, 0, 10, 0), hsl(HslBand::Green, 5, 0, 0)}},
      {"an all-zero band removes only that band",
       {hsl(HslBand::Blue, 0, 10, 0), hsl(HslBand::Green, 5, 0, 0)},
       {hsl(HslBand::Blue, 0, 0, 0)},
       {hsl(HslBand::Green, 5, 0, 0)}},
      {"only the first op of a slot is replaced",
       {EditOp::Exposure{0.1f}, EditOp::Exposure{0.2f}},
       {EditOp::Exposure{0.7f}},
       {EditOp::Exposure{0.2f}, EditOp::Exposure{0.7f}}},
      {"the same part adds adjustments, the new feather wins",
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}})},
       {local_edit(subject_target({1}), {EditOp::Contrast{10}}, 50)},
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}, EditOp::Contrast{10}}, 50)}},
      {"a part given again without feather takes the reading default",
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}}, 50)},
       {local_edit(subject_target({1}), {EditOp::Contrast{10}})},
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}, EditOp::Contrast{10}}, 30)}},
      {"the same set of subject numbers is the same part",
       {local_edit(subject_target({3, 1}), {EditOp::Exposure{0.4f}})},
       {local_edit(subject_target({1, 3, 1}), {EditOp::Exposure{0.2f}})},
       {local_edit(subject_target({1, 3, 1}), {EditOp::Exposure{0.2f}})}},
      {"empty ops remove the part edit",
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}})},
       {local_edit(subject_target({1}), {})},
       {}},
      {"a part whose last adjustment goes to zero is removed",
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}})},
       {local_edit(subject_target({1}), {EditOp::Exposure{0}})},
       {}},
      {"a new part collapses its own duplicates",
       {},
       {local_edit(subject_target({2}), {EditOp::Contrast{5}, EditOp::Contrast{8}, EditOp::Exposure{0}})},
       {local_edit(subject_target({2}), {EditOp::Contrast{8}})}},
      {"different parts live side by side",
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}})},
       {local_edit(Target{Target::Background{}}, {EditOp::Saturation{-100}})},
       {local_edit(subject_target({1}), {EditOp::Exposure{0.4f}}),
        local_edit(Target{Target::Background{}}, {EditOp::Saturation{-100}})}},
      {"a quarter turn removes the crop", {crop}, {EditOp::Rotate{1}}, {EditOp::Rotate{1}}},
      {"a crop given with the turn stays",
       {crop},
       {EditOp::Rotate{1}, EditOp::Crop{0, 0, 0.5f, 0.5f, {}}},
       {EditOp::Rotate{1}, EditOp::Crop{0, 0, 0.5f, 0.5f, {}}}},
      {"a half turn mirrors the crop on both axes",
       {crop},
       {EditOp::Rotate{2}},
       {EditOp::Crop{0.4f, 0.2f, 0.5f, 0.6f, {}}, EditOp::Rotate{2}}},
      {"removing a turn is an odd change too", {EditOp::Rotate{1}, crop}, {EditOp::Rotate{0}}, {}},
      {"the same turn again is no change",
       {EditOp::Rotate{1}, crop},
       {EditOp::Rotate{1}},
       {crop, EditOp::Rotate{1}}},
      {"a horizontal flip negates straighten and mirrors the crop",
       {EditOp::Straighten{3}, crop},
       {EditOp::Flip{true, false}},
       {EditOp::Straighten{-3}, EditOp::Crop{0.4f, 0.2f, 0.5f, 0.6f, {}},
        EditOp::Flip{true, false}}},
      {"both flips keep the straighten sign and mirror the crop on both axes",
       {EditOp::Straighten{3}, crop},
       {EditOp::Flip{true, true}},
       {EditOp::Straighten{3}, EditOp::Crop{0.4f, 0.2f, 0.5f, 0.6f, {}}, EditOp::Flip{true, true}}},
      {"unflipping mirrors back",
       {EditOp::Flip{true, false}, EditOp::Straighten{-3}},
       {EditOp::Flip{false, false}},
       {EditOp::Straighten{3}}},
      {"a straighten given with the flip stays",
       {EditOp::Straighten{3}},
       {EditOp::Flip{true, false}, EditOp::Straighten{2}},
       {EditOp::Flip{true, false}, EditOp::Straighten{2}}},
      {"a flip mirrors blur regions, clamped at 0",
       {EditOp::Blur{{blur_strip(0.6f, 0.4f), blur_strip(0.1f, 0.2f)}}},
       {EditOp::Flip{true, false}},
       {EditOp::Blur{{blur_strip(0, 0.4f), blur_strip(0.7f, 0.2f)}}, EditOp::Flip{true, false}}},
      {"quarter turns never move blur regions",
       {EditOp::Blur{{blur_strip(0.1f, 0.2f)}}},
       {EditOp::Rotate{1}},
       {EditOp::Blur{{blur_strip(0.1f, 0.2f)}}, EditOp::Rotate{1}}},
      {"a flip mirrors text and swaps its anchor",
       {EditOp::Text{{text_at(0.2f, 0.9f, edit::Anchor::TopLeft)}}},
       {EditOp::Flip{true, false}},
       {EditOp::Text{{text_at(0.8f, 0.9f, edit::Anchor::TopRight)}}, EditOp::Flip{true, false}}},
      {"a vertical flip swaps top and bottom",
       {EditOp::Text{{text_at(0.2f, 0.9f, edit::Anchor::Top)}}},
       {EditOp::Flip{false, true}},
       {EditOp::Text{{text_at(0.2f, 1 - 0.9f, edit::Anchor::Bottom)}}, EditOp::Flip{false, true}}},
      {"a quarter turn leaves text alone",
       {EditOp::Text{{text_at(0.2f, 0.9f, edit::Anchor::TopLeft)}}},
       {EditOp::Rotate{1}},
       {EditOp::Text{{text_at(0.2f, 0.9f, edit::Anchor::TopLeft)}}, EditOp::Rotate{1}}},
      {"a whole recipe into the empty one keeps its geometry",
       {},
       {EditOp::Rotate{1}, crop, EditOp::Flip{true, false}, EditOp::Straighten{3},
        EditOp::Contrast{5}, EditOp::Contrast{0}},
       {EditOp::Rotate{1}, crop, EditOp::Flip{true, false}, EditOp::Straighten{3}}},
  };
  for (const Case& c : cases) {
    // The row's name is printed on a mismatch, as the loop gives no other hint which case failed.
    EXPECT_EQ(merged(c.recipe, c.new_ops), Recipe{c.expected}) << c.name;
  }
}

// The limit applies to the finished list, so the test tries adding a part, repeating one, and
// adding one while another is removed.
TEST(MergeOps, AtMostEightPartEdits) {
  Ops eight;
  for (std::uint32_t n = 1; n <= 8; ++n)
    eight.push_back(local_edit(subject_target({n}), {EditOp::Exposure{0.1f}}));
  // The full text is compared, including the advice on how to make room, so rewording the message
  // in merge_ops means changing it here.
  const std::string limit =
      "a photo takes at most 8 part edits (local); remove one with ops: [] first";
  auto ninth =
      recipe::merge_ops(Recipe{eight}, {local_edit(subject_target({9}), {EditOp::Exposure{0.1f}})});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), CoreError(error::InvalidEdit{limit}));
  // Subject 8 already has a part, so this merges into its slot and the count stays at eight.
  EXPECT_TRUE(recipe::merge_ops(Recipe{eight}, {local_edit(subject_target({8}), {EditOp::Contrast{3}})}));
  // The ninth part comes first on purpose: the list holds nine for a moment, then the empty part
  // for subject 1 brings it back to eight. A check inside the merge loop would reject this.
  auto swapped = recipe::merge_ops(
      Recipe{eight},
      {local_edit(subject_target({9}), {EditOp::Exposure{0.1f}}), local_edit(subject_target({1}), {})});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->ops.size(), 8u);
}

// Covers a bad value after a good one, a bad value inside a part, and a bad value that was already
// stored.
TEST(MergeOps, ValidatesEachNewOpAndFailsWhole) {
  const Recipe recipe{{EditOp::Contrast{10}}};
  // The first exposure is valid and would have been merged, yet the call returns only the error of
  // the second.
  auto result = recipe::merge_ops(recipe, {EditOp::Exposure{0.5f}, EditOp::Exposure{3.5f}});
  ASSERT_FALSE(result);
  EXPECT_EQ(error::core_error_text(result.error()),
            "invalid edit: exposure must be between -3 and 3, got 3.5");
  // The message matches the one for a top-level contrast and does not mention the part around it.
  auto nested = recipe::merge_ops(recipe, {local_edit(subject_target({1}), {EditOp::Contrast{150}})});
  ASSERT_FALSE(nested);
  EXPECT_EQ(error::core_error_text(nested.error()),
            "invalid edit: contrast must be between -100 and 100, got 150");
  // Ops already in the recipe are not validated again.
  EXPECT_TRUE(recipe::merge_ops(Recipe{{EditOp::Contrast{500}}}, {EditOp::Exposure{1}}));
  // With nothing to merge, the recipe comes back equal to the input.
  auto copy = recipe::merge_ops(recipe, {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, recipe);
}

// The first list must be dropped by a merge and the second kept; a kind index is printed for the
// one that fails.
TEST(OpDoesNothing, NeutralValues) {
  // Several entries carry non-neutral side values, such as the 80 of the vignette or the 30, 200
  // and 50 of the split tone. They show that only the amounts decide. The two tone curves cover no
  // points at all and points on the diagonal.
  const EditOp nothing[] = {
      EditOp::Exposure{-0.0f},
      EditOp::Contrast{0},
      EditOp::Vignette{0, 80},
      EditOp::Sharpen{0, 2},
      EditOp::Grain{0, 3},
      EditOp::Straighten{0},
      EditOp::ToneCurve{},
      EditOp::ToneCurve{{{0, 0}, {1, 1}}},
      EditOp::Hsl{edit::HslBand::Red, 0, 0, 0},
      EditOp::SplitTone{30, 0, 200, 0, 50},
      EditOp::Rotate{0},
      EditOp::Flip{},
      EditOp::Crop{},
      EditOp::Blur{},
      EditOp::Erase{},
      EditOp::Text{},
      local_edit(subject_target({1}), {}),
      EditOp::Background{edit::BackgroundStyle::Original, "#000000", 10, std::nullopt, 5},
      EditOp::DepthBlur{0, Target{Target::Faces{}}, 20},
      EditOp::Retouch{0, 0, 0, 0, std::vector<edit::SubjectRef>{{1, {}, {}}}},
      EditOp::Trim{0, {}},
      EditOp::Speed{1},
      EditOp::Mute{false}};
  for (const EditOp& op : nothing) EXPECT_TRUE(recipe::op_does_nothing(op)) << op.kind_index();
  // Near misses: a curve point 0.00001 off the diagonal is ten times the tolerance, and a
  // full-frame crop counts once it has an aspect. The default Background and Mute are here because
  // their defaults have an effect, unlike a default Flip or Crop.
  const EditOp something[] = {EditOp::Exposure{0.01f},
                              EditOp::ToneCurve{{{0, 0.00001f}, {1, 1}}},
                              EditOp::Crop{0, 0, 1, 1, edit::AspectRatio::Original},
                              EditOp::Background{},
                              EditOp::Trim{0, 10.0f},
                              EditOp::Trim{0.5f, {}},
                              EditOp::Mute{},
                              EditOp::Flip{false, true},
                              EditOp::SplitTone{0, 0, 0, 5, 0}};
  for (const EditOp& op : something) EXPECT_FALSE(recipe::op_does_nothing(op)) << op.kind_index();
}

TEST(OpEq, ComparesEveryField) {
  EXPECT_TRUE(recipe::op_eq(EditOp::Exposure{0}, EditOp::Exposure{-0.0f}));
  // A NaN differs even from itself, so an operation holding one is unequal to its own copy.
  EXPECT_FALSE(recipe::op_eq(EditOp::Exposure{std::nanf("")}, EditOp::Exposure{std::nanf("")}));
  EXPECT_FALSE(recipe::op_eq(EditOp::Crop{}, EditOp::Crop{0, 0, 1, 1, edit::AspectRatio::R1x1}));
  EXPECT_FALSE(recipe::op_eq(EditOp::Trim{0, {}}, EditOp::Trim{0, 10.0f}));
  // The amounts are the same, so only the kind can tell these apart.
  EXPECT_FALSE(recipe::op_eq(EditOp::Contrast{1}, EditOp::Saturation{1}));
  EXPECT_TRUE(recipe::op_eq(local_edit(subject_target({1}), {EditOp::Contrast{1}}),
                            local_edit(subject_target({1}), {EditOp::Contrast{1}})));
  // Equality reaches into the nested list of a part edit, while the slot looks only at its target.
  EXPECT_FALSE(recipe::op_eq(local_edit(subject_target({1}), {EditOp::Contrast{1}}),
                             local_edit(subject_target({1}), {EditOp::Contrast{2}})));
  Target named = subject_target({1});
  // Both targets list subject 1; the name alone makes the operations unequal.
  std::get<Target::Subjects>(named.kind).items[0].name = "고양이";
  EXPECT_FALSE(recipe::op_eq(local_edit(named, {}), local_edit(subject_target({1}), {})));
  EXPECT_FALSE(recipe::op_eq(EditOp::Retouch{},
                             EditOp::Retouch{0, 0, 0, 0, std::vector<edit::SubjectRef>{}}));
}

TEST(NextUnmatchedOp, ListsWhatTheOtherRecipeHasNothingFor) {
  // Against `b`, the exposure, the blue band and the part for subject 1 are matched although their
  // values differ. The red band, the part for subject 2 and the contrast remain.
  const Recipe a{{EditOp::Exposure{0.3f}, hsl(edit::HslBand::Blue, 1, 0, 0),
                  hsl(edit::HslBand::Red, 1, 0, 0), local_edit(subject_target({1}), {EditOp::Contrast{1}}),
                  local_edit(subject_target({2}), {EditOp::Contrast{1}}), EditOp::Contrast{4}}};
  const Recipe b{{EditOp::Exposure{0.9f}, hsl(edit::HslBand::Blue, 0, 0, 5),
                  local_edit(subject_target({1}), {EditOp::Saturation{1}})}};
  std::size_t position = 0;
  std::vector<std::size_t> kinds;
  while (auto op = recipe::next_unmatched_op(a, position, b)) kinds.push_back(op->kind_index());
  // The indices stand for hsl, local and contrast, in the order of `a`. They follow the order of
  // op_tags in names.h, so reordering the kinds changes them.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{11, 29, 1}));
  // The call that returns nothing has still walked to the end, past any matched operations left
  // over.
  EXPECT_EQ(position, a.ops.size());
  std::size_t again = 0;
  auto red = recipe::next_unmatched_op(a, again, b);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, a.ops[2]);
  // Exposure and blue were skipped in the same call, so the position is one past index 2.
  EXPECT_EQ(again, 3u);
  std::size_t none = 0;
  EXPECT_FALSE(recipe::next_unmatched_op(Recipe{}, none, b));
}

}  // namespace
}  // namespace lumetto

namespace lumetto {
namespace {

using edit::EditOp;

edit::TextItem text_item(std::string text) {
  edit::TextItem i;
  i.text = std::move(text);
  return i;
}

TEST(SortOps, EveryOrderOfTheSameOpsSortsAlike) {
  // The two texts share a slot but both stay, because sorting reorders without merging.
  std::vector<EditOp> ops{EditOp::Exposure{0.5f},
                          EditOp::Hsl{edit::HslBand::Red, 10, 0, 0},
                          EditOp::Contrast{20},
                          EditOp::Text{{text_item("가")}},
                          EditOp::Hsl{edit::HslBand::Blue, 10, 0, 0},
                          EditOp::Text{{text_item("z")}}};
  // Starts in ascending order, because next_permutation stops after the last arrangement and would
  // otherwise miss the earlier ones.
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 5};
  std::optional<std::vector<EditOp>> first;
  int permutations = 0;
  do {
    std::vector<EditOp> shuffled;
    // Copies, since sort_ops moves operations around and `ops` is needed again for the next order.
    for (std::size_t i : order) shuffled.push_back(ops[i]);
    recipe::sort_ops(shuffled);
    if (!first) first = shuffled;
    EXPECT_EQ(shuffled, *first);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  // Six operations have 6! = 720 orders, so this confirms that none was left out.
  EXPECT_EQ(permutations, 720);

  // Byte order of the stored text: bands by name, and UTF-8 lead bytes above ASCII.
  const std::vector<EditOp> expected{EditOp::Contrast{20},
                                     EditOp::Exposure{0.5f},
                                     EditOp::Hsl{edit::HslBand::Blue, 10, 0, 0},
                                     EditOp::Hsl{edit::HslBand::Red, 10, 0, 0},
                                     EditOp::Text{{text_item("z")}},
                                     EditOp::Text{{text_item("가")}}};
  EXPECT_EQ(*first, expected);
  // Fixes the exact stored form: the tag comes first and a whole number keeps its ".0". A change
  // in this text can change the order of sorted lists.
  EXPECT_EQ(recipe::op_sort_key(EditOp::Contrast{20}), R"({"op":"contrast","amount":20.0})");
}

}  // namespace
}  // namespace lumetto
