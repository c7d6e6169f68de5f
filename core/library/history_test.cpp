/*
 * Runs the history readers against a library in a temporary folder, with recipes inserted straight
 * into it as JSON text. The tests cover fetching one version, the changes from version to version,
 * a stored recipe that can't be read, an asset without edits, and the current text items.
 * Operations are compared by their written JSON, so a mismatch prints readable text. The inserted
 * versions must be in place before a reader is called, since the readers look only at what is
 * stored.
 */
#include "core/library/history.h"

#include <gtest/gtest.h>

#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"

namespace lumetto::library {
namespace {
using testing::AssetRow;
using testing::TempDir;

// Wraps the operations in a recipe to reuse its writer, so expected values have the form
// {"ops":[...]} even for an empty list.
std::string ops_text(const std::vector<edit::EditOp>& ops) {
  return recipe::recipe_to_json(edit::Recipe{ops});
}

// A test gets its own folder and library with the single asset "a" and no edits. The folder is
// declared before the library, so this handle to the library is released before the folder object
// is destroyed.
class History : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());
  void SetUp() override { testing::insert_asset(*library, AssetRow{.id = "a"}); }
};

TEST_F(History, RecipeAtVersion) {
  testing::insert_edit(*library, "a", 1, R"({"ops":[{"op":"exposure","ev":1.0}]})");
  testing::insert_edit(*library, "a", 2, R"({"ops":[{"op":"contrast","amount":5.0}]})");
  testing::insert_edit(*library, "a", 3, R"({"ops":[]})");
  // No row has version 0; the empty recipe comes from the code and not from the table.
  auto original = recipe_at_version(*library, "a", 0);
  ASSERT_TRUE(original) << error::core_error_text(original.error());
  EXPECT_EQ(recipe::recipe_to_json(*original), R"({"ops":[]})");
  auto second = recipe_at_version(*library, "a", 2);
  ASSERT_TRUE(second) << error::core_error_text(second.error());
  EXPECT_EQ(recipe::recipe_to_json(*second), R"({"ops":[{"op":"contrast","amount":5.0}]})");
  auto missing = recipe_at_version(*library, "a", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::core_error_text(missing.error()),
            "invalid edit: this photo has no version 7; see its edit history");
  // Comes last, because the reads above need a live asset. Version 0 is asked for again to show
  // that the live check runs before the shortcut for the original.
  ASSERT_TRUE(move_to_trash(*library, "a"));
  EXPECT_EQ(error::core_error_text(recipe_at_version(*library, "a", 0).error()),
            "photo not found: a");
  EXPECT_EQ(error::core_error_text(edit_history(*library, "a").error()), "photo not found: a");
}

TEST_F(History, SetAndRemovedPerVersion) {
  // The six recipes step through a first edit, a changed value, a reset, a version without
  // changes, two operations of the same kind, and the removal of one of those two.
  const char* versions[] = {
      R"({"ops":[{"op":"exposure","ev":1.0},{"op":"contrast","amount":10.0}]})",
      R"({"ops":[{"op":"exposure","ev":1.0},{"op":"contrast","amount":20.0}]})",
      R"({"ops":[]})",
      R"({"ops":[]})",
      R"({"ops":[{"op":"hsl","band":"red","hue":5.0},{"op":"hsl","band":"blue","hue":5.0}]})",
      R"({"ops":[{"op":"hsl","band":"blue","hue":5.0}]})",
  };
  for (std::uint32_t v = 1; v <= 6; ++v) testing::insert_edit(*library, "a", v, versions[v - 1]);
  auto history = edit_history(*library, "a");
  ASSERT_TRUE(history) << error::core_error_text(history.error());
  ASSERT_EQ(history->size(), 6u);
  struct Want {
    const char* set;
    const char* removed;
  };
  // Version 2 changes contrast, so it appears in set and not in removed. Version 4 repeats an
  // empty recipe and still gets an entry. In version 6 the blue band has an equal in version 5 and
  // only red is reported as removed, so bands count as separate slots. The hsl operations are
  // stored with a hue alone, and the writer adds saturation and luminance as 0.0.
  const Want want[] = {
      {R"({"ops":[{"op":"exposure","ev":1.0},{"op":"contrast","amount":10.0}]})", R"({"ops":[]})"},
      {R"({"ops":[{"op":"contrast","amount":20.0}]})", R"({"ops":[]})"},
      {R"({"ops":[]})", R"({"ops":[{"op":"exposure","ev":1.0},{"op":"contrast","amount":20.0}]})"},
      {R"({"ops":[]})", R"({"ops":[]})"},
      {R"({"ops":[{"op":"hsl","band":"red","hue":5.0,"saturation":0.0,"luminance":0.0},)"
       R"({"op":"hsl","band":"blue","hue":5.0,"saturation":0.0,"luminance":0.0}]})",
       R"({"ops":[]})"},
      {R"({"ops":[]})",
       R"({"ops":[{"op":"hsl","band":"red","hue":5.0,"saturation":0.0,"luminance":0.0}]})"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const HistoryEntry& entry = (*history)[i];
    EXPECT_EQ(entry.version, i + 1);
    EXPECT_EQ(entry.note, "test");
    EXPECT_EQ(ops_text(entry.set), want[i].set) << "version " << i + 1;
    EXPECT_EQ(ops_text(entry.removed), want[i].removed) << "version " << i + 1;
    // Only the last of the six entries, at index 5, may be the current one.
    EXPECT_EQ(entry.current, i == 5);
  }
  // Here the lists are bare arrays, without the "ops" wrapper that ops_text adds.
  EXPECT_EQ(history_entry_json((*history)[1]),
            R"({"version":2,"note":"test","created_at":"2024-06-02 00:00:00",)"
            R"("set":[{"op":"contrast","amount":20.0}],"removed":[],"current":false})");
}

// The second recipe has an exposure without its ev value. Version 1 parses well, yet no shortened
// history is returned; the caller gets the JSON error.
TEST_F(History, UnreadableVersionFailsTheWholeHistory) {
  testing::insert_edit(*library, "a", 1, R"({"ops":[]})");
  testing::insert_edit(*library, "a", 2, R"({"ops":[{"op":"exposure"}]})");
  auto history = edit_history(*library, "a");
  ASSERT_FALSE(history);
  EXPECT_TRUE(history.error().is<JsonError>());
}

// Having no edits is a success with empty results, unlike a missing or trashed asset, which is an
// error.
TEST_F(History, NeverEditedHasNoHistoryAndNoText) {
  EXPECT_TRUE(edit_history(*library, "a")->empty());
  EXPECT_TRUE(current_text_items(*library, "a")->empty());
}

// Version 2 replaces "old", and "later" is left out because it belongs to the second text
// operation. The Korean item shows that text beyond ASCII comes back from storage unchanged.
TEST_F(History, CurrentTextItemsComeFromTheFirstTextOperation) {
  testing::insert_edit(*library, "a", 1, R"({"ops":[{"op":"text","items":[{"text":"old"}]}]})");
  testing::insert_edit(*library, "a", 2,
                       R"({"ops":[{"op":"text","items":[{"text":"안녕"},{"text":"b"}]},)"
                       R"({"op":"text","items":[{"text":"later"}]}]})");
  auto items = current_text_items(*library, "a");
  ASSERT_TRUE(items) << error::core_error_text(items.error());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].text, "안녕");
  EXPECT_EQ((*items)[1].text, "b");
}

}  // namespace
}  // namespace lumetto::library
