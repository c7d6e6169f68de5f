#include <thread>

#include <gtest/gtest.h>

#include "core/edit/merge.h"
#include "core/library/history.h"
#include "core/library/test_support.h"
#include "core/library/versions.h"

namespace lumetto::library {
namespace {
using testing::AssetRow;
using testing::recipe_of;
using testing::TempDir;

class EditLock : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());
  void SetUp() override { testing::insert_asset(*library, AssetRow{.id = "a"}); }
};

// Two threads edit one asset at once, each read–merge–save under the asset's edit lock:
// no version drops the other thread's latest change.
TEST_F(EditLock, ConcurrentEditsNeverDropOneAnother) {
  constexpr int kEdits = 15;
  // Each thread writes its own kind with values 0.1 .. 1.5.
  auto edit_loop = [&](std::string kind, std::string field) {
    for (int i = 1; i <= kEdits; ++i) {
      auto lock = library->lock_edit("a");
      auto current = live_recipe(*library, "a");
      ASSERT_TRUE(current);
      auto op = recipe_of(R"({"ops":[{"op":")" + kind + R"(",")" + field + R"(":)" +
                          std::to_string(i / 10.0) + "}]}");
      auto merged = recipe::merge_ops(*current, op.ops);
      ASSERT_TRUE(merged) << error::core_error_text(merged.error());
      ASSERT_TRUE(save_version(*library, "a", std::move(*merged), kind));
    }
  };
  std::thread first(edit_loop, "exposure", "ev");
  std::thread second(edit_loop, "contrast", "amount");
  first.join();
  second.join();

  auto history = edit_history(*library, "a");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u * kEdits);
  for (const HistoryEntry& entry : *history) {
    EXPECT_TRUE(entry.removed.empty()) << "version " << entry.version << " dropped a change";
  }
  auto last = latest_recipe(*library, "a");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->ops.size(), 2u);
  for (const char* text :
       {R"({"ops":[{"op":"exposure","ev":1.5}]})", R"({"ops":[{"op":"contrast","amount":1.5}]})"}) {
    edit::EditOp want = recipe_of(text).ops.at(0);
    EXPECT_TRUE(recipe::op_eq(last->ops[0], want) || recipe::op_eq(last->ops[1], want)) << text;
  }
}

}  // namespace
}  // namespace lumetto::library
