/*
 * Tests saving, reading and pruning against a real library in a temporary folder. Most tests put
 * rows into `edits` directly or lay out files by hand, then save once and compare the file names
 * that are left. Rows inserted directly bypass save_version, so they prune nothing and may hold
 * text that it would never write.
 */
#include "core/library/versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/library/assets.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AssetRow;
using testing::recipe_of;
using testing::TempDir;

// Sorted because directory_iterator gives entries in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Creates the file and, when `age` is given, sets its times that far back; a negative age puts
// them in the future. The age counts from the real clock, because pruning compares with the real
// clock too and not with the library's fixed one.
void touch(const fs::path& file, std::optional<std::chrono::seconds> age = std::nullopt) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  if (!age) return;
  auto when = std::chrono::system_clock::now() - *age;
  auto since = when.time_since_epoch();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(since).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Each test gets its own folder and library holding one live asset, "a". The fixed clock makes
// `created_at` predictable.
class Versions : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(
      dir.path(), testing::fixed_clock(std::chrono::system_clock::from_time_t(1'720'000'000)));

  void SetUp() override { testing::insert_asset(*library, AssetRow{.id = "a"}); }

  std::uint32_t save(std::string_view text) {
    auto saved = save_version(*library, "a", recipe_of(text), "note");
    EXPECT_TRUE(saved) << error::core_error_text(saved.error());
    // 0 stands for failure, as saved versions start at 1.
    return saved ? saved->version : 0;
  }
  fs::path renders() { return library->renders_dir() / "a"; }
  fs::path patches() { return library->patches_dir() / "a"; }
};

TEST_F(Versions, NumbersGrowFromOneAndStoreCompactText) {
  EXPECT_EQ(save(R"({"ops":[{"op":"exposure","ev":1}]})"), 1u);
  EXPECT_EQ(save(R"({"ops":[]})"), 2u);
  // Lets go of the library before the sqlite3 tool opens its database file.
  library.reset();
  EXPECT_EQ(testing::sqlite3_tool(dir.path() / "library.db",
                                  "SELECT version, recipe_json, note, created_at FROM edits;\n"),
            R"(1|{"ops":[{"op":"exposure","ev":1.0}]}|note|)" +
                timestamp_text(std::chrono::system_clock::from_time_t(1'720'000'000)) + "\n" +
                R"(2|{"ops":[]}|note|)" +
                timestamp_text(std::chrono::system_clock::from_time_t(1'720'000'000)) + "\n");
}

TEST_F(Versions, LatestRecipeFollowsTheNewestVersion) {
  EXPECT_EQ(*latest_recipe(*library, "a"), edit::Recipe{});
  // latest_recipe does not check the asset, so an unknown id looks like an unedited one;
  // live_recipe below refuses it.
  EXPECT_EQ(*latest_recipe(*library, "unknown"), edit::Recipe{});
  save(R"({"ops":[{"op":"exposure","ev":1}]})");
  save(R"({"ops":[{"op":"contrast","amount":5}]})");
  EXPECT_EQ(*live_recipe(*library, "a"), recipe_of(R"({"ops":[{"op":"contrast","amount":5}]})"));
  EXPECT_EQ(error::core_error_text(live_recipe(*library, "unknown").error()),
            "photo not found: unknown");
  // Version 3 is now the newest, so its broken text is the one parsed.
  testing::insert_edit(*library, "a", 3, "{broken");
  EXPECT_TRUE(latest_recipe(*library, "a").error().is<JsonError>());
}

// The save makes version 5, so 0, 4 and 5 stay. Three files go: v3_1024.jpg, v1_400.jpg and
// v+2_400.jpg, whose number is read as 2. The unfinished .partial file stays in spite of its old
// number, as do the names that are not versioned previews.
TEST_F(Versions, SavingPrunesPreviewsOfOtherVersions) {
  for (std::uint32_t v = 1; v <= 4; ++v) testing::insert_edit(*library, "a", v, R"({"ops":[]})");
  for (const char* name :
       {"v3_1024.jpg", "v1_400.jpg", "v+2_400.jpg", "v0_400.jpg", "v0_2048.jpg", "v4_1024.jpg",
        "v5_1024.jpg", "v3_2048.jpg.partial", "post_x.jpg", "transcript_1.json", "vx_1.jpg",
        "proxy.jpg", "faces.json", "sdr_hd.mp4"}) {
    touch(renders() / name);
  }
  EXPECT_EQ(save(R"({"ops":[]})"), 5u);
  EXPECT_EQ(
      names_in(renders()),
      (std::vector<std::string>{"faces.json", "post_x.jpg", "proxy.jpg", "sdr_hd.mp4",
                                "transcript_1.json", "v0_2048.jpg", "v0_400.jpg",
                                "v3_2048.jpg.partial", "v4_1024.jpg", "v5_1024.jpg", "vx_1.jpg"}));
}

// For version 1 the previous version is 0, the original. Numbers above the new version, here 2 and
// 7, go as well.
TEST_F(Versions, FirstSaveKeepsOnlyOriginalAndFirstVersionPreviews) {
  for (const char* name : {"v0_1024.jpg", "v1_400.jpg", "v2_400.jpg", "v7_2048.jpg"}) {
    touch(renders() / name);
  }
  EXPECT_EQ(save(R"({"ops":[]})"), 1u);
  EXPECT_EQ(names_in(renders()), (std::vector<std::string>{"v0_1024.jpg", "v1_400.jpg"}));
}

// Version 2 alone refers to kept.png, so the file survives only if older recipes are searched too.
// Of the unreferenced files only old.png has passed 24 hours.
TEST_F(Versions, PatchesGoOnlyWhenUnreferencedAndADayOld) {
  testing::insert_edit(
      *library, "a", 2,
      R"({"ops":[{"op":"erase","patches":[{"file":"kept.png","rect":[0.1,0.1,0.2,0.2]}]}]})");
  for (std::uint32_t v = 3; v <= 6; ++v) testing::insert_edit(*library, "a", v, R"({"ops":[]})");
  touch(patches() / "kept.png", 48h);
  touch(patches() / "old.png", 24h + 1min);
  touch(patches() / "draft.png", 11min);  // an open editor draft's spot
  touch(patches() / "day.png", 23h);
  touch(patches() / "future.png", -1h);
  EXPECT_EQ(save(R"({"ops":[{"op":"exposure","ev":1}]})"), 7u);
  EXPECT_EQ(names_in(patches()),
            (std::vector<std::string>{"day.png", "draft.png", "future.png", "kept.png"}));
}

// Nobody can tell which patches version 1 needs, so old.png stays although it is two days old. The
// save itself still succeeds.
TEST_F(Versions, UnreadableStoredRecipeKeepsEveryPatch) {
  testing::insert_edit(*library, "a", 1, R"({"ops":[{"op":"no_such_op"}]})");
  touch(patches() / "old.png", 48h);
  save(R"({"ops":[]})");
  EXPECT_EQ(names_in(patches()), std::vector<std::string>{"old.png"});
}

// No asset "gone" exists and save_version does not look it up, so the refusal comes from the
// database as a DbError. Had version 1 been stored, v3_400.jpg would have been pruned.
TEST_F(Versions, FailedSaveStoresAndDeletesNothing) {
  touch(library->renders_dir() / "gone" / "v3_400.jpg");
  auto saved = save_version(*library, "gone", edit::Recipe{}, "n");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<DbError>()) << error::debug_text(saved.error());
  EXPECT_TRUE(fs::exists(library->renders_dir() / "gone" / "v3_400.jpg"));
}

TEST_F(Versions, PruningNeverLeavesTheLibraryFolders) {
  // A folder beside renders/ that an id made of dots would reach.
  touch(dir.path() / "v9_400.jpg");
  // Version 9 is neither 0 nor 1, so the file would be deleted if the folder were accepted.
  prune_renders(*library, "..", 1);
  prune_renders(*library, "", 1);
  EXPECT_TRUE(fs::exists(dir.path() / "v9_400.jpg"));
}

TEST(BatchResult, CarriesTheVersionOrTheFailureText) {
  EXPECT_EQ(batch_item_result("a", SavedVersion{edit::Recipe{}, 3}),
            (BatchResult{"a", true, 3, std::nullopt}));
  EXPECT_EQ(batch_item_result("b", fail(CoreError(error::AssetNotFound{"b"}))),
            (BatchResult{"b", false, 0, "photo not found: b"}));
}

}  // namespace
}  // namespace lumetto::library
