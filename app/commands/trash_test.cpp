/*
 * Runs the trash commands by name through a harness and checks the answer as text, what the lists
 * then hold, and how many events the window got. Rows are put straight into the library, and one
 * inserted with a deleted_at starts out in the trash without any event. The event count grows for
 * as long as a harness lives, so the expected numbers are running totals and depend on the order
 * of the calls in a test.
 */
#include "app/commands/trash.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/library.h"
#include "app/commands/testing.h"
#include "core/library/sql.h"

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::testing::AssetRow;

// Fixed so that days_left and the deletion times do not depend on when the test runs: 2024-07-03
// 09:46:40 UTC, on a whole second.
const library::TimePoint kTrashNow = std::chrono::system_clock::from_time_t(1'720'000'000);

// Folds an answer into one string so that a test needs a single comparison: a failure becomes
// "error: " and its text, a text body stays as it is, and a body of another kind becomes "bytes".
std::string trash_reply(const Answer& answer) {
  if (!answer) return "error: " + answer.error();
  const auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

std::string ago(std::chrono::seconds span) { return library::timestamp_text(kTrashNow - span); }

// Counts the events since the harness was made, and fails the test if one has another name or
// carries a payload. Nothing is reset, so a second call counts the old events too.
std::size_t library_changes(const testing::Harness& harness) {
  std::size_t n = 0;
  for (const auto& event : harness.app->events()) {
    EXPECT_EQ(event.name, "library-changed");
    EXPECT_TRUE(event.payload.is_null());
    ++n;
  }
  return n;
}

void touch_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(TrashCommands, DaysLeftByTheLibraryClock) {
  testing::Harness harness(library::testing::fixed_clock(kTrashNow));
  library::Library& library = harness.library();
  library::testing::insert_asset(library, AssetRow{.id = "fresh"});
  ASSERT_EQ(trash_reply(harness.run(register_trash, "delete_asset", {{"id", "fresh"}})), "null");
  // The names tell what is left of the 30 days: "left-29d-1min" was deleted a minute less than 24
  // hours ago, so 29 days and 1 minute remain. "unreadable" has a text that is no timestamp.
  const std::pair<const char*, std::string> rows[] = {
      {"left-29d-1min", ago(24h - 1min)}, {"left-1min", ago(30 * 24h - 1min)},
      {"left-30s", ago(30 * 24h - 30s)},  {"due", ago(30 * 24h)},
      {"past-due", ago(45 * 24h)},        {"unreadable", "soon"},
  };
  for (const auto& [id, deleted_at] : rows)
    library::testing::insert_asset(library, AssetRow{.id = id, .deleted_at = deleted_at});
  // A started day counts in full, so 29 days and 1 minute give 30 and a single minute gives 1.
  // Half a minute gives 0, as do a passed deadline and a time that cannot be read.
  const std::map<std::string, std::uint32_t> expected = {
      {"fresh", 30}, {"left-29d-1min", 30}, {"left-1min", 1},  {"left-30s", 0},
      {"due", 0},    {"past-due", 0},       {"unreadable", 0},
  };

  nlohmann::json trash = testing::json_of(harness.run(register_trash, "deleted_assets"));
  ASSERT_EQ(trash.size(), expected.size());
  std::map<std::string, std::uint32_t> days;
  for (const auto& entry : trash) days[entry["id"]] = entry["days_left"];
  EXPECT_EQ(days, expected);
  // Newest deletion first ("soon" sorts after the digits); the asset members come first.
  EXPECT_EQ(trash[0]["id"], "unreadable");
  EXPECT_EQ(trash[1]["id"], "fresh");
  EXPECT_EQ(trash[1]["deleted_at"], library::timestamp_text(kTrashNow));
  // Parsed again as ordered_json, because plain nlohmann::json sorts its keys and would lose the
  // order in the text. Entry 1 is "fresh": 14 asset members at 0 to 13, then the two of the trash.
  auto ordered =
      nlohmann::ordered_json::parse(trash_reply(harness.run(register_trash, "deleted_assets")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered[1].items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[13], "edited");
  EXPECT_EQ(keys[14], "deleted_at");
  EXPECT_EQ(keys[15], "days_left");
  EXPECT_EQ(library_changes(harness), 1u);  // the list itself tells nobody
}

// The fixed clock gives all three the same deleted_at, so the time cannot order them. The list
// must then fall back to the id: deleted as c, a, b, they come back from a to c.
TEST(TrashCommands, SameSecondInIdOrder) {
  testing::Harness harness(library::testing::fixed_clock(kTrashNow));
  for (const char* id : {"c", "a", "b"})
    library::testing::insert_asset(harness.library(), AssetRow{.id = id});
  EXPECT_EQ(trash_reply(harness.run(register_trash, "delete_assets", {{"ids", {"c", "a", "b"}}})),
            "3");
  nlohmann::json trash = testing::json_of(harness.run(register_trash, "deleted_assets"));
  ASSERT_EQ(trash.size(), 3u);
  EXPECT_EQ(trash[0]["id"], "a");
  EXPECT_EQ(trash[2]["id"], "c");
}

// Ids that are already in the trash or unknown are skipped here, not refused as by delete_asset,
// so of the three only "live" counts.
TEST(TrashCommands, DeleteManyCountsOnlyWhatMoved) {
  testing::Harness harness;
  library::testing::insert_asset(harness.library(), AssetRow{.id = "live"});
  library::testing::insert_asset(harness.library(),
                                 AssetRow{.id = "trashed", .deleted_at = "2024-06-01 00:00:00"});
  EXPECT_EQ(trash_reply(harness.run(register_trash, "delete_assets",
                                    {{"ids", {"trashed", "unknown", "live"}}})),
            "1");
  EXPECT_EQ(library_changes(harness), 1u);
  EXPECT_EQ(
      trash_reply(harness.run(register_trash, "delete_assets", {{"ids", nlohmann::json::array()}})),
      "0");
  EXPECT_EQ(library_changes(harness), 2u);  // also for none
  EXPECT_EQ(trash_reply(harness.run(register_library, "list_assets")), "[]");
  EXPECT_EQ(testing::json_of(harness.run(register_trash, "deleted_assets")).size(), 2u);
}

TEST(TrashCommands, FailuresTellNobody) {
  testing::Harness harness;
  library::testing::insert_asset(harness.library(), AssetRow{.id = "live"});
  library::testing::insert_asset(harness.library(),
                                 AssetRow{.id = "trashed", .deleted_at = "2024-06-01 00:00:00"});
  struct FailRow {
    const char* command;
    nlohmann::json args;
    std::string expected;
  };
  // delete_asset does not find what is already in the trash, and purge_asset does not find what is
  // still live. The last row fails earlier, on the type of its argument.
  const FailRow rows[] = {
      {"delete_asset", {{"id", "trashed"}}, "error: photo not found: trashed"},
      {"delete_asset", {{"id", "unknown"}}, "error: photo not found: unknown"},
      {"restore_asset", {{"id", "unknown"}}, "error: photo not found: unknown"},
      {"purge_asset", {{"id", "live"}}, "error: photo not found: live"},
      {"purge_asset", {{"id", "unknown"}}, "error: photo not found: unknown"},
      {"delete_assets",
       {{"ids", "live"}},
       "error: invalid args `ids` for command `delete_assets`: invalid type: string \"live\", "
       "expected a sequence"},
  };
  for (const FailRow& row : rows) {
    EXPECT_EQ(trash_reply(harness.run(register_trash, row.command, row.args)), row.expected)
        << row.command << " " << row.args;
  }
  EXPECT_EQ(library_changes(harness), 0u);
  // The live asset was never purged.
  EXPECT_EQ(testing::json_of(harness.run(register_library, "list_assets")).size(), 1u);
}

TEST(TrashCommands, RestoreAnswersTheAssetAndTellsTheWindow) {
  testing::Harness harness;
  library::testing::insert_asset(harness.library(), AssetRow{.id = "a"});
  library::testing::insert_edit(harness.library(), "a", 1,
                                R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  // The text from before the deletion is the yardstick: restore_asset must answer the same bytes
  // as get_asset, for an asset that has an edit.
  std::string live = trash_reply(harness.run(register_library, "get_asset", {{"id", "a"}}));
  ASSERT_EQ(trash_reply(harness.run(register_trash, "delete_asset", {{"id", "a"}})), "null");
  EXPECT_EQ(trash_reply(harness.run(register_trash, "restore_asset", {{"id", "a"}})), live);
  EXPECT_EQ(library_changes(harness), 2u);
  // 14 members, two fewer than an entry of deleted_assets: a restored asset carries no deleted_at
  // or days_left.
  EXPECT_EQ(testing::json_of(harness.run(register_library, "list_assets"))[0].size(), 14u);
  // Already live: answered all the same, and the window is told.
  EXPECT_EQ(trash_reply(harness.run(register_trash, "restore_asset", {{"id", "a"}})), live);
  EXPECT_EQ(library_changes(harness), 3u);
  EXPECT_TRUE(testing::json_of(harness.run(register_trash, "deleted_assets")).empty());
}

TEST(TrashCommands, PurgeRemovesOnlyTheAssetsOwnFiles) {
  testing::Harness harness;
  library::Library& library = harness.library();
  fs::path original = library.originals_dir() / "IMG_1.jpg";
  fs::path users = harness.data_dir() / "Pictures" / "IMG_2.jpg";
  fs::path neighbour = library.originals_dir() / "IMG_3.jpg";
  for (const fs::path& file :
       {original, users, neighbour, library.renders_dir() / "gone" / "v1_1024.jpg",
        library.patches_dir() / "gone" / "p1.png", library.renders_dir() / "stays" / "v0_400.jpg",
        library.patches_dir() / "stays" / "p1.png"})
    touch_file(file);
  library::testing::insert_asset(
      library,
      AssetRow{.id = "gone", .path = original.string(), .deleted_at = "2024-06-01 00:00:00"});
  // This asset's file lies outside originals_dir, so purging it removes the row and leaves the
  // file, while "gone" loses its original, renders and patches.
  library::testing::insert_asset(
      library, AssetRow{.id = "user", .path = users.string(), .deleted_at = "2024-06-01 00:00:00"});
  library::testing::insert_asset(library, AssetRow{.id = "stays", .path = neighbour.string()});

  EXPECT_EQ(trash_reply(harness.run(register_trash, "purge_asset", {{"id", "gone"}})), "null");
  EXPECT_EQ(trash_reply(harness.run(register_trash, "purge_asset", {{"id", "user"}})), "null");
  EXPECT_EQ(library_changes(harness), 2u);
  EXPECT_FALSE(fs::exists(original));
  EXPECT_FALSE(fs::exists(library.renders_dir() / "gone"));
  EXPECT_FALSE(fs::exists(library.patches_dir() / "gone"));
  EXPECT_TRUE(fs::exists(users));  // not the library's own copy
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_TRUE(fs::exists(library.renders_dir() / "stays" / "v0_400.jpg"));
  EXPECT_TRUE(fs::exists(library.patches_dir() / "stays" / "p1.png"));
  EXPECT_TRUE(testing::json_of(harness.run(register_trash, "deleted_assets")).empty());
  EXPECT_EQ(trash_reply(harness.run(register_trash, "restore_asset", {{"id", "gone"}})),
            "error: photo not found: gone");
}

TEST(TrashCommands, EmptyTrash) {
  testing::Harness harness;
  library::Library& library = harness.library();
  EXPECT_EQ(trash_reply(harness.run(register_trash, "empty_trash")), "0");
  EXPECT_EQ(library_changes(harness), 1u);
  for (const char* id : {"a", "b", "c"}) {
    library::testing::insert_asset(library,
                                   AssetRow{.id = id, .deleted_at = "2024-06-01 00:00:00"});
  }
  library::testing::insert_asset(library, AssetRow{.id = "live"});
  {
    // A real database failure on the second purge ends the run.
    auto conn = library.lock();
    // The trigger aborts a delete of row "b", and its text comes back in the error. The block ends
    // before the command runs, so that conn gives up the library's lock first.
    ASSERT_TRUE(library::exec(conn.db(),
                              "CREATE TRIGGER keep_b BEFORE DELETE ON assets WHEN old.id = 'b' "
                              "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  }
  EXPECT_EQ(trash_reply(harness.run(register_trash, "empty_trash")), "error: database error: kept");
  // The failed run sends no event, whatever it purged before it reached "b".
  EXPECT_EQ(library_changes(harness), 1u);
  nlohmann::json left = testing::json_of(harness.run(register_trash, "deleted_assets"));
  // The three share one deletion time and the test takes no purge order for granted: only "b" is
  // sure to be left.
  std::vector<std::string> left_ids;
  for (const auto& entry : left) left_ids.push_back(entry["id"]);
  EXPECT_NE(std::find(left_ids.begin(), left_ids.end(), "b"), left_ids.end());

  {
    auto conn = library.lock();
    ASSERT_TRUE(library::exec(conn.db(), "DROP TRIGGER keep_b"));
  }
  // The count covers this run alone: with "b" and one other left, the answer is "2", not "3".
  EXPECT_EQ(trash_reply(harness.run(register_trash, "empty_trash")), std::to_string(left.size()));
  EXPECT_EQ(library_changes(harness), 2u);
  EXPECT_TRUE(testing::json_of(harness.run(register_trash, "deleted_assets")).empty());
  EXPECT_EQ(testing::json_of(harness.run(register_library, "list_assets")).size(), 1u);
}

}  // namespace
}  // namespace lumetto::commands
