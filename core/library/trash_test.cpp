/*
 * Checks the trash against a real library in a temporary folder with its clock fixed at kNow, so
 * that ages and days left come out exactly. Rows are inserted with chosen deletion times and
 * paths, then moved, listed, restored or purged through the public functions. The purge tests look
 * at the disk and the tables afterwards, for what must be gone as well as for what must remain.
 * The last test tries the path check alone, without a library.
 */
#include "core/library/trash.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/library/albums.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AssetRow;
using testing::TempDir;

const TimePoint kNow = std::chrono::system_clock::from_time_t(1'720'000'000);

class Trash : public ::testing::Test {
 protected:
  // Declared before the library, so it is destroyed after it: the library is let go before its
  // folder is deleted.
  TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path(), testing::fixed_clock(kNow));

  // Gives the error text, or "succeeded", so that a call that wrongly works shows up as a readable
  // mismatch.
  std::string failure(const auto& result) {
    return result ? "succeeded" : error::core_error_text(result.error());
  }
  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
};

TEST_F(Trash, MoveRestoreAndWrongStates) {
  testing::insert_asset(*library, AssetRow{.id = "a"});
  // A live asset is reported to restore and purge just like an unknown id.
  EXPECT_EQ(failure(restore_from_trash(*library, "a")), "photo not found: a");
  EXPECT_EQ(failure(purge_asset(*library, "a")), "photo not found: a");
  ASSERT_TRUE(move_to_trash(*library, "a"));
  EXPECT_EQ(failure(move_to_trash(*library, "a")), "photo not found: a");
  EXPECT_EQ(failure(move_to_trash(*library, "nope")), "photo not found: nope");
  EXPECT_TRUE(list_assets(*library, {}, 10, 0)->empty());

  auto trashed = list_trashed(*library);
  ASSERT_TRUE(trashed);
  ASSERT_EQ(trashed->size(), 1u);
  EXPECT_EQ((*trashed)[0].deleted_at, timestamp_text(kNow));
  // Trashed at the very moment of the clock, so the full 30 days remain: (43200 + 1439) / 1440 =
  // 30.
  EXPECT_EQ((*trashed)[0].days_left, 30u);

  auto back = restore_from_trash(*library, "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "a");
  EXPECT_EQ(list_assets(*library, {}, 10, 0)->size(), 1u);
  EXPECT_TRUE(list_trashed(*library)->empty());
}

TEST_F(Trash, DaysLeftCountsAnyPartOfADay) {
  struct Case {
    const char* id;
    std::chrono::seconds ago;
    std::uint32_t days_left;
  };
  // The edges lie a minute apart. "d" has exactly 29 days left, 41760 minutes, and (41760 + 1439)
  // / 1440 gives 29; "e" has one minute more and gives 43200 / 1440 = 30.
  const Case cases[] = {
      {"a", 29 * 24h + 23h, 1}, {"b", 30 * 24h + 1min, 0}, {"c", 0s, 30},
      {"d", 24h, 29},           {"e", 24h - 1min, 30},     {"f", 400 * 24h, 0},
  };
  for (const Case& c : cases) {
    testing::insert_asset(*library,
                          AssetRow{.id = c.id, .deleted_at = timestamp_text(kNow - c.ago)});
  }
  // An unreadable time must neither fail the listing nor drop the row; it shows 0 days.
  testing::insert_asset(*library, AssetRow{.id = "g", .deleted_at = "yesterday"});
  auto trashed = list_trashed(*library);
  ASSERT_TRUE(trashed);
  std::map<std::string, std::uint32_t> days;
  for (const auto& entry : *trashed) days[entry.asset.id] = entry.days_left;
  for (const Case& c : cases) EXPECT_EQ(days[c.id], c.days_left) << c.id;
  EXPECT_EQ(days["g"], 0u);
  // Newest deletion first ("yesterday" sorts after the digits).
  EXPECT_EQ((*trashed)[0].asset.id, "g");
  EXPECT_EQ((*trashed)[1].asset.id, "c");
  // Deleted 400 days ago, the oldest of all, so it comes last.
  EXPECT_EQ(trashed->back().asset.id, "f");
}

// "old" is one minute beyond the cut-off and "recent" one hour short of it, so only the first may
// go.
TEST_F(Trash, StartUpPurgeTakesOnlyWhatIsOlderThanThirtyDays) {
  testing::insert_asset(
      *library, AssetRow{.id = "old", .deleted_at = timestamp_text(kNow - 30 * 24h - 1min)});
  testing::insert_asset(
      *library, AssetRow{.id = "recent", .deleted_at = timestamp_text(kNow - 29 * 24h - 23h)});
  testing::insert_asset(*library, AssetRow{.id = "live"});
  auto purged = purge_deleted(*library, kNow - kTrashPeriod);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u);
  EXPECT_FALSE(asset_where(*library, "old", Where::trashed));
  EXPECT_TRUE(asset_where(*library, "recent", Where::trashed));

  // Without a cut-off the age no longer matters and "recent" goes too; the second call finds
  // nothing, which is a success with 0.
  EXPECT_EQ(*purge_deleted(*library, std::nullopt), 1u);  // empty the trash
  EXPECT_EQ(*purge_deleted(*library, std::nullopt), 0u);
  EXPECT_TRUE(asset_where(*library, "live", Where::live));
}

// The two assets differ in where their original lies: "folder" points to a file outside the
// library's folders, "copy" to one in originals_dir. Both have renders and patches, which must go
// in either case.
TEST_F(Trash, PurgeDeletesOwnFilesAndLeavesOthersAlone) {
  fs::path user_file = dir.path() / "Pictures" / "IMG_1.jpg";
  fs::path copied = library->originals_dir() / "copy.jpg";
  touch(user_file);
  touch(copied);
  for (const char* id : {"folder", "copy"}) {
    touch(library->renders_dir() / id / "v0_400.jpg");
    touch(library->patches_dir() / id / "p.png");
  }
  testing::insert_asset(
      *library,
      AssetRow{.id = "folder", .path = user_file.string(), .deleted_at = "2024-01-01 00:00:00"});
  testing::insert_asset(
      *library,
      AssetRow{.id = "copy", .path = copied.string(), .deleted_at = "2024-01-01 00:00:00"});
  // The edit and the album entry below give the purge dependent rows to take along.
  testing::insert_edit(*library, "copy", 1, R"({"ops":[]})");
  ASSERT_TRUE(create_album(*library, "Trip"));
  {
    auto conn = library->lock();
    // There is one album, so selecting from albums adds a single row without the test having to
    // know its id.
    ASSERT_TRUE(exec(conn.db(), "INSERT INTO album_assets SELECT id, 'copy', 'now' FROM albums"));
  }
  ASSERT_TRUE(purge_asset(*library, "folder"));
  ASSERT_TRUE(purge_asset(*library, "copy"));
  EXPECT_TRUE(fs::exists(user_file));
  EXPECT_FALSE(fs::exists(copied));
  for (const char* id : {"folder", "copy"}) {
    EXPECT_FALSE(fs::exists(library->renders_dir() / id)) << id;
    EXPECT_FALSE(fs::exists(library->patches_dir() / id)) << id;
  }
  EXPECT_EQ(find_album(*library, "Trip")->count, 0u);
  // Lets go of the library before another program opens its database.
  library.reset();
  // Each COUNT prints a line of its own, hence two zeros.
  EXPECT_EQ(
      testing::sqlite3_tool(dir.path() / "library.db",
                            "SELECT COUNT(*) FROM edits; SELECT COUNT(*) FROM album_assets;\n"),
      "0\n0\n");
}

// Each row tries another way out: a ".." in the path, a link inside originals_dir whose target
// lies elsewhere, and an id that would climb out of renders and patches when used as a folder
// name.
TEST_F(Trash, PurgeRefusesPathsThatLeaveTheLibraryFolders) {
  fs::path outside = dir.path() / "outside.jpg";
  touch(outside);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", library->originals_dir() / "link");
  touch(dir.path() / "elsewhere" / "x.jpg");
  const std::pair<const char*, std::string> rows[] = {
      {"dots", (library->originals_dir() / ".." / "outside.jpg").string()},
      {"deeper", (library->originals_dir() / "link" / "x.jpg").string()},
      {"../../escape", (library->originals_dir() / "outside.jpg").string()},
  };
  for (const auto& [id, path] : rows) {
    testing::insert_asset(*library,
                          AssetRow{.id = id, .path = path, .deleted_at = "2024-01-01 00:00:00"});
  }
  fs::create_directories(library->patches_dir());
  // Refused paths do not fail a purge: all three rows are deleted and counted, and only the files
  // stay.
  EXPECT_EQ(*purge_deleted(*library, std::nullopt), 3u);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "x.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "renders"));
}

TEST(TrashGuard, DirectChildOnly) {
  TempDir dir;
  fs::path folder = dir.path() / "renders";
  fs::create_directories(folder);
  fs::create_directory_symlink(dir.path(), dir.path() / "alias");
  EXPECT_TRUE(is_direct_child(folder / "abc", folder));
  // The parent is reached through a link but resolves to the same folder, so it is accepted.
  EXPECT_TRUE(is_direct_child(dir.path() / "alias" / "renders" / "abc", folder));
  EXPECT_FALSE(is_direct_child(folder / "a" / "b", folder));
  // Refused for its dots alone, although it would resolve to a direct child.
  EXPECT_FALSE(is_direct_child(folder / ".." / "renders" / "abc", folder));
  EXPECT_FALSE(is_direct_child(folder / "." / "abc", folder));
  EXPECT_FALSE(is_direct_child(folder / "..", folder));
  // The folder is not its own child: its parent is the directory above.
  EXPECT_FALSE(is_direct_child(folder, folder));
  // A bare name has no parent to compare, so it is refused whatever the current directory is.
  EXPECT_FALSE(is_direct_child(fs::path("abc"), folder));
}

}  // namespace
}  // namespace lumetto::library
