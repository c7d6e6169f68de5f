/*
 * Checks that edits of one asset run one after the other, from reading the recipe to saving the
 * new one, and that a refused or failed edit stores nothing. Two threads share one Library and are
 * kept in step by two Signal objects, one set from inside the first edit, the other when the
 * second edit has to wait or has ended. The change that both pass to edit_recipe comes from
 * merging, whose callback runs between read and save.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Something that happened once; waits are bounded so a broken lock fails, never hangs.
class Signal {
 public:
  void set() {
    std::lock_guard guard(mutex_);
    // Stays true once set, so a wait that begins after the event returns at once.
    set_ = true;
    changed_.notify_all();
  }
  // False means that 20 seconds passed without the event.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class EditLock : public ::testing::Test {
 protected:
  // Declared before library, so the folder exists when the library opens and outlives it.
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());
  void SetUp() override { testing::insert_asset(*library, AssetRow{.id = "a"}); }

  // The change that merges one operation into the current recipe.
  static RecipeChange merging(std::string op_text, std::function<void()> between = {}) {
    return [op_text, between](const Asset&, edit::Recipe current) -> CoreResult<edit::Recipe> {
      if (between) between();
      return recipe::merge_ops(current, recipe_of(op_text).ops);
    };
  }
};

// The first edit has read the recipe and stays paused until the second edit is either
// waiting for it or done. Without the lock the second is done first and the first then
// saves a recipe without the second's change.
TEST_F(EditLock, SecondEditOfAnAssetWaitsForTheFirstBetweenReadAndSave) {
  Signal first_read, second_waits;
  // Set before the threads start. Together with the set at the end of the second thread it covers
  // both outcomes, so the first edit goes on even without a lock.
  library->set_edit_wait_hook([&] { second_waits.set(); });
  std::thread first([&] {
    auto saved = edit_recipe(*library, "a",
                             merging(R"({"ops":[{"op":"exposure","ev":0.5}]})",
                                     [&] {
                                       first_read.set();
                                       EXPECT_TRUE(second_waits.wait());
                                     }),
                             "first");
    EXPECT_TRUE(saved) << error::core_error_text(saved.error());
  });
  std::thread second([&] {
    ASSERT_TRUE(first_read.wait());
    auto saved =
        edit_recipe(*library, "a", merging(R"({"ops":[{"op":"contrast","amount":20}]})"), "second");
    EXPECT_TRUE(saved) << error::core_error_text(saved.error());
    second_waits.set();
  });
  first.join();
  second.join();

  auto history = edit_history(*library, "a");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  for (const HistoryEntry& entry : *history) {
    // A first edit saved from an outdated recipe would have lost the contrast operation and would
    // list it here.
    EXPECT_TRUE(entry.removed.empty()) << "version " << entry.version << " dropped a change";
  }
  EXPECT_EQ(*latest_recipe(*library, "a"),
            recipe_of(R"({"ops":[{"op":"exposure","ev":0.5},{"op":"contrast","amount":20}]})"));
}

TEST_F(EditLock, EditOfAMissingOrTrashedAssetStoresNothing) {
  testing::insert_asset(*library, AssetRow{.id = "t", .deleted_at = "2024-05-02 12:00:00"});
  for (const char* id : {"t", "unknown"}) {
    bool changed = false;
    auto saved = edit_recipe(
        *library, id,
        [&](const Asset&, edit::Recipe current) -> CoreResult<edit::Recipe> {
          changed = true;
          return current;
        },
        "note");
    ASSERT_FALSE(saved);
    EXPECT_EQ(error::core_error_text(saved.error()), std::string("photo not found: ") + id);
    // The asset is refused before the change is even called.
    EXPECT_FALSE(changed);
  }
  // Here the asset is fine and the change itself fails, which must not leave a version either.
  auto failing = edit_recipe(
      *library, "a",
      [](const Asset&, edit::Recipe) -> CoreResult<edit::Recipe> {
        return fail(error::InvalidEdit{"no"});
      },
      "note");
  ASSERT_FALSE(failing);
  EXPECT_EQ(latest_recipe(*library, "a")->ops.size(), 0u);
  EXPECT_EQ(edit_history(*library, "a")->size(), 0u);
}

}  // namespace
}  // namespace lumetto::library
