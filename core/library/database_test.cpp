/*
 * Runs the library database against real files in temporary folders: making the schema, migrating
 * old files, leaving newer ones alone, repairing moved paths, rolling back, reusing statements and
 * working from several processes at once. Many tests drop the library and then question the file
 * with testing::sqlite3_tool, so they see what reached the disk and not what an open connection
 * reports. Old databases are built from kOldSteps and measured against kFullSchema or a fresh
 * file. The tests at the end, on timestamps, UUIDs and the patch cache, need no database.
 */
#include "core/library/database.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/library/sql.h"
#include "core/library/test_support.h"
#include "core/library/uuid.h"
#include "core/library/versions.h"

namespace lumetto::library {
namespace {
namespace fs = std::filesystem;
using testing::AssetRow;
using testing::TempDir;

// The schema as older releases left it, one text per user_version. Step 0 is the
// unversioned file that already had the first two tables.
const char* const kOldSteps[] = {
    "CREATE TABLE assets (id TEXT PRIMARY KEY, source TEXT NOT NULL, source_ref TEXT NOT NULL, "
    "path TEXT NOT NULL, kind TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
    "taken_at TEXT NOT NULL, exif_json TEXT NOT NULL, imported_at TEXT NOT NULL, "
    "UNIQUE (source, source_ref));"
    "CREATE TABLE edits (id INTEGER PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets (id) "
    "ON DELETE CASCADE, version INTEGER NOT NULL, recipe_json TEXT NOT NULL, note TEXT NOT NULL, "
    "created_at TEXT NOT NULL, UNIQUE (asset_id, version));",
    "CREATE INDEX assets_taken_at ON assets (taken_at DESC);",
    "CREATE TABLE albums (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "created_at TEXT NOT NULL);"
    "CREATE TABLE album_assets (album_id TEXT NOT NULL REFERENCES albums (id) ON DELETE CASCADE, "
    "asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE, added_at TEXT NOT NULL, "
    "PRIMARY KEY (album_id, asset_id));"
    "CREATE INDEX album_assets_asset ON album_assets (asset_id);",
    "ALTER TABLE assets ADD COLUMN file_name TEXT;",
    "CREATE TABLE posts (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets (id) ON "
    "DELETE CASCADE, platform TEXT NOT NULL, placement TEXT NOT NULL, draft_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, prepared_at TEXT, "
    "UNIQUE (asset_id, platform, placement));"
    "CREATE INDEX posts_asset ON posts (asset_id);",
    "ALTER TABLE assets ADD COLUMN duration_ms INTEGER; ALTER TABLE assets ADD COLUMN media_json "
    "TEXT;",
};

// Tables and indexes by name, as the sqlite3 tool's .schema lists them.
std::set<std::string> schema_names(const fs::path& db) {
  std::istringstream schema(testing::sqlite3_tool(db, ".schema\n"));
  std::set<std::string> names;
  std::string word, kind, name;
  while (schema >> word) {
    // Words between statements, such as column names and types, are read and ignored until the
    // next CREATE. "CREATE TABLE assets (id" gives the kind TABLE and the name assets.
    if (word != "CREATE") continue;
    schema >> kind >> name;
    // With IF NOT EXISTS the name slot holds IF, so NOT and EXISTS are read away and the word
    // after them is the name.
    if (name == "IF") schema >> word >> word >> name;
    // A name may touch its bracket: "posts(id" is cut to "posts". Without a bracket find gives
    // npos and the whole word is kept.
    names.insert(name.substr(0, name.find('(')));
  }
  return names;
}

// The .schema statements in name order (older files created some in another order).
std::multiset<std::string> schema_lines(const fs::path& db) {
  std::istringstream schema(testing::sqlite3_tool(db, ".schema\n"));
  // A multiset keeps repeated lines, so a line that occurs twice in one file and once in the other
  // still makes them differ.
  std::multiset<std::string> lines;
  for (std::string line; std::getline(schema, line);) lines.insert(line);
  return lines;
}

// Also true for an empty text, so a caller that needs content has to check the length itself.
bool all_of(const std::string& text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

// The answer keeps the tool's line end, which is why the tests compare with "6\n" and not "6".
std::string user_version(const fs::path& db) {
  return testing::sqlite3_tool(db, "PRAGMA user_version;\n");
}

// Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no CREATE text and so are not
// listed here. No text in kOldSteps makes assets_deleted_at: a migrated file can get it only from
// the open.
const std::set<std::string> kFullSchema = {"assets",
                                           "edits",
                                           "albums",
                                           "album_assets",
                                           "posts",
                                           "assets_taken_at",
                                           "album_assets_asset",
                                           "posts_asset",
                                           "assets_deleted_at"};

TEST(Database, NewFileEndsAtVersionSixWithTheWholeSchema) {
  TempDir dir;
  // The returned library is dropped at the end of this statement, before the tool looks at the
  // file.
  testing::open_library(dir.path());
  fs::path db = dir.path() / "library.db";
  EXPECT_EQ(user_version(db), "6\n");
  EXPECT_EQ(schema_names(db), kFullSchema);
  EXPECT_TRUE(fs::is_directory(dir.path() / "renders"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "originals"));
  // WAL mode is stored in the file, so a separate connection sees it too.
  EXPECT_EQ(testing::sqlite3_tool(db, "PRAGMA journal_mode;\n"), "wal\n");
}

// Both settings belong to a connection and are not stored in the file, so they must be asked
// through the library's own connection; the tool would report its own values.
TEST(Database, OpeningSetsForeignKeysAndBusyTimeOut) {
  TempDir dir;
  auto library = testing::open_library(dir.path());
  auto conn = library->lock();
  for (auto [pragma, expected] :
       {std::pair{"PRAGMA foreign_keys", 1}, std::pair{"PRAGMA busy_timeout", 5000}}) {
    auto query = Statement::prepare(conn.db(), pragma);
    ASSERT_TRUE(query);
    ASSERT_TRUE(*query->step());
    EXPECT_EQ(*query->integer(0), expected) << pragma;
  }
}

// Each earlier version, made here with the old schema texts and one asset with one
// version, is brought to version 6 keeping its rows, and ends with the same schema as
// a new file.
TEST(Database, MigratesEveryEarlierVersion) {
  TempDir fresh;
  testing::open_library(fresh.path());
  // Whole lines are kept as the yardstick, because a missing column or constraint would not show
  // in the names alone.
  auto fresh_schema = schema_lines(fresh.path() / "library.db");

  for (int version = 0; version <= 5; ++version) {
    SCOPED_TRACE("user_version " + std::to_string(version));
    TempDir dir;
    fs::path db = dir.path() / "library.db";
    std::string setup;
    // Version 3, for example, runs texts 0 to 3: the file then has albums and assets.file_name,
    // but no posts table and no duration_ms.
    for (int step = 0; step <= version; ++step) setup += kOldSteps[step];
    // The columns are named because steps 3 and 5 add some to assets; a bare VALUES list would
    // need a different length for different versions.
    setup +=
        "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, "
        "exif_json, imported_at) VALUES ('a1', 'local', '/x.jpg', '/x.jpg', 'photo', 10, 20, "
        "'2024-01-01 00:00:00', '{}', '2024-01-01 00:00:00');"
        "INSERT INTO edits (asset_id, version, recipe_json, note, created_at) VALUES "
        "('a1', 1, '{\"ops\":[]}', 'n', '2024-01-01 00:00:00');";
    // A file that never set this number also reports 0, so for version 0 the open has to cope with
    // assets and edits being there already.
    setup += "PRAGMA user_version = " + std::to_string(version) + ";\n";
    testing::sqlite3_tool(db, setup);
    ASSERT_EQ(user_version(db), std::to_string(version) + "\n");

    auto library = Library::open(dir.path());
    ASSERT_TRUE(library) << error::core_error_text(library.error());
    // The result holds a pointer, and this resets that pointer, so the library is let go before
    // the tool reads the file.
    library->reset();
    EXPECT_EQ(user_version(db), "6\n");
    EXPECT_EQ(schema_names(db), kFullSchema);
    // The last column prints 1 when deleted_at is null: the old row gained the column without
    // being marked as deleted.
    EXPECT_EQ(testing::sqlite3_tool(db, "SELECT id, width, deleted_at IS NULL FROM assets;\n"),
              "a1|10|1\n");
    EXPECT_EQ(testing::sqlite3_tool(db, "SELECT COUNT(*) FROM edits;\n"), "1\n");
    EXPECT_EQ(schema_lines(db), fresh_schema);
  }
}

TEST(Database, LeavesNewerFilesAlone) {
  // 6 is the current number with a table the library does not know, 9 a number from the future.
  // Neither file may gain, lose or renumber anything.
  for (int version : {6, 9}) {
    TempDir dir;
    fs::path db = dir.path() / "library.db";
    testing::open_library(dir.path()).reset();
    testing::sqlite3_tool(
        db, "CREATE TABLE future (x); PRAGMA user_version = " + std::to_string(version) + ";\n");
    // Taken after the tool's change, so the table named future is part of what must survive.
    std::string before = testing::sqlite3_tool(db, ".schema\n");
    ASSERT_TRUE(Library::open(dir.path()));
    EXPECT_EQ(user_version(db), std::to_string(version) + "\n");
    EXPECT_EQ(testing::sqlite3_tool(db, ".schema\n"), before);
  }
}

// A file that cannot be opened gives an empty string. Two of those would compare equal, so the
// caller first checks that its bytes are not empty.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of a newer release, in its own journal mode and with a path our relocation would
// repair, keeps every byte through an open and a save-free close.
TEST(Database, NewerFileKeepsItsBytesThroughAnOpen) {
  TempDir dir;
  fs::path db = dir.path() / "library.db";
  {
    auto library = testing::open_library(dir.path());
    // The picture really lies in the current originals folder, so a relocation would find it and
    // rewrite the row. Without it the bytes would stay the same even if the relocation ran.
    std::ofstream(library->originals_dir() / "IMG_1.jpg") << "x";
    testing::insert_asset(*library,
                          AssetRow{.id = "moved", .path = "/old/place/originals/IMG_1.jpg"});
  }
  // SQLite can leave WAL mode only while no other connection has the file open, hence the scope
  // above. Afterwards the content is in the main file, with no log beside it, so comparing that
  // one file is enough.
  testing::sqlite3_tool(db, "PRAGMA journal_mode = DELETE; PRAGMA user_version = 7;\n");
  const std::string before = file_bytes(db);
  ASSERT_FALSE(before.empty());
  auto library = Library::open(dir.path());
  ASSERT_TRUE(library) << error::core_error_text(library.error());
  library->reset();
  // EXPECT_EQ would print the bytes of both databases on a mismatch.
  EXPECT_TRUE(file_bytes(db) == before);
  // Switching to WAL would change the file's header, so the open has to leave even the journal
  // mode as it found it.
  EXPECT_EQ(testing::sqlite3_tool(db, "PRAGMA journal_mode;\n"), "delete\n");
}

// The open goes by the stored number and carries on with step 2, where creating albums meets the
// table made by the setup. It must then report the failure and leave the number at 1, so that a
// later open does not take the migration for finished.
TEST(Database, StepThatMeetsExistingTablesFailsAndStaysUncommitted) {
  TempDir dir;
  fs::path db = dir.path() / "library.db";
  // Version 1 by its number, yet the albums table of step 2 is already there.
  testing::sqlite3_tool(
      db, std::string(kOldSteps[0]) + kOldSteps[1] + kOldSteps[2] + "PRAGMA user_version = 1;\n");
  auto library = Library::open(dir.path());
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().is<DbError>()) << error::debug_text(library.error());
  EXPECT_EQ(user_version(db), "1\n");
}

// Edits, album memberships and posts refer to the asset with ON DELETE CASCADE and go with it. The
// album has no such reference and stays, which gives 0|0|0|1.
TEST(Database, DeletingAnAssetCascades) {
  TempDir dir;
  auto library = testing::open_library(dir.path());
  testing::insert_asset(*library, AssetRow{.id = "a1"});
  testing::insert_edit(*library, "a1", 1, R"({"ops":[]})");
  fs::path db = dir.path() / "library.db";
  library.reset();
  testing::sqlite3_tool(
      db,
      "INSERT INTO albums VALUES ('b1', 'Trip', '2024-01-01 00:00:00');"
      "INSERT INTO album_assets VALUES ('b1', 'a1', '2024-01-01 00:00:00');"
      "INSERT INTO posts VALUES ('p1', 'a1', 'x', 'feed', '{}', '2024-01-01 00:00:00', "
      "'2024-01-01 00:00:00', NULL);\n");
  // The delete has to run on the library's connection: foreign keys are a setting of each
  // connection, and where they are off SQLite does not cascade.
  library = testing::open_library(dir.path());
  {
    // The borrowed connection ends with this scope, before the library it came from is dropped.
    auto conn = library->lock();
    ASSERT_TRUE(exec(conn.db(), "DELETE FROM assets WHERE id = 'a1'"));
  }
  library.reset();
  EXPECT_EQ(testing::sqlite3_tool(db,
                                  "SELECT (SELECT COUNT(*) FROM edits), (SELECT COUNT(*) "
                                  "FROM album_assets), (SELECT COUNT(*) FROM posts), "
                                  "(SELECT COUNT(*) FROM albums);\n"),
            "0|0|0|1\n");
}

// One row for each case. "moved" has its file in the present originals folder and is rewritten;
// "lost" has no file there; "outside" matches by file name but did not lie in a folder called
// originals; "present" still exists where its path says. The last three keep their text.
TEST(Database, RelocatesOriginalsAfterTheDataFolderMoved) {
  TempDir dir;
  auto library = testing::open_library(dir.path());
  std::ofstream(library->originals_dir() / "IMG_1.jpg") << "x";
  std::ofstream(dir.path() / "here.jpg") << "x";
  testing::insert_asset(*library,
                        AssetRow{.id = "moved", .path = "/old/place/originals/IMG_1.jpg"});
  testing::insert_asset(*library, AssetRow{.id = "lost", .path = "/old/place/originals/IMG_2.jpg"});
  testing::insert_asset(*library, AssetRow{.id = "outside", .path = "/old/place/other/IMG_1.jpg"});
  testing::insert_asset(*library,
                        AssetRow{.id = "present", .path = (dir.path() / "here.jpg").string()});
  library.reset();
  // The repair is part of opening, so one more open and close is all that happens between the
  // inserts and the check.
  library = testing::open_library(dir.path());
  library.reset();
  EXPECT_EQ(testing::sqlite3_tool(dir.path() / "library.db",
                                  "SELECT id, path FROM assets ORDER BY id;\n"),
            "lost|/old/place/originals/IMG_2.jpg\n"
            "moved|" +
                (dir.path() / "originals" / "IMG_1.jpg").string() +
                "\n"
                "outside|/old/place/other/IMG_1.jpg\n"
                "present|" +
                (dir.path() / "here.jpg").string() + "\n");
}

TEST(Database, TransactionRollsBackOnEarlyExit) {
  TempDir dir;
  auto library = testing::open_library(dir.path());
  auto conn = library->lock();
  // The lambda gives the transaction a scope of its own: the failing insert returns from it before
  // commit is reached, and the transaction is destroyed uncommitted.
  auto add_then_leave = [&]() -> CoreResult<void> {
    auto transaction = Transaction::begin(conn.db());
    if (!transaction) return fail(std::move(transaction).error());
    LUMETTO_TRY(exec(conn.db(), "INSERT INTO albums VALUES ('b1', 'A', 'now')"));
    // Album names are unique without regard to case, so 'a' collides with 'A' although the ids
    // differ.
    LUMETTO_TRY(exec(conn.db(), "INSERT INTO albums VALUES ('b2', 'a', 'now')"));  // name clash
    return transaction->commit();
  };
  auto result = add_then_leave();
  ASSERT_FALSE(result);
  auto count = Statement::prepare(conn.db(), "SELECT COUNT(*) FROM albums");
  ASSERT_TRUE(*count->step());
  // The first insert had succeeded by itself, so a count of 0 shows that it was undone.
  EXPECT_EQ(*count->integer(0), 0);
  // Autocommit is on again, so no transaction is left open for the next user of the connection.
  EXPECT_TRUE(sqlite3_get_autocommit(conn.db()));
}

// Walks SQLite's own list of statements that are not finalized yet, which includes those kept for
// reuse while nobody borrows them.
int prepared_statements(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++count;
  return count;
}

// Inside a scope a text is parsed once and each borrower starts afresh: no row left
// pending and no value left bound; two borrowers of one text at once get two statements;
// one outliving its scope still works and is freed with it.
TEST(Database, ReusedStatementsStartAfreshAndEndWithTheirScope) {
  TempDir dir;
  auto library = testing::open_library(dir.path());
  auto conn = library->lock();
  ASSERT_TRUE(exec(conn.db(), "INSERT INTO albums VALUES ('b1', 'A', 'now'), ('b2', 'B', 'now')"));
  // An unbound parameter reads as null, so the second column shows whether an earlier borrower's
  // ?1 is still bound. ?2 decides how many albums are counted.
  constexpr const char* kNames = "SELECT COUNT(*), ?1 IS NULL FROM albums WHERE id >= ?2";
  // Only differences from this number are checked, so statements that already exist on the
  // connection do not matter.
  const int before = prepared_statements(conn.db());
  std::optional<Statement> outliving;
  {
    const ReusedStatements reused;
    for (int round = 0; round < 3; ++round) {
      auto query = Statement::prepare(conn.db(), kNames);
      ASSERT_TRUE(query);
      if (round == 0) query->bind(1, "set once");
      query->bind(2, round == 2 ? "b2" : "b1");
      ASSERT_TRUE(*query->step());
      // Round 0 binds ?1 and gives 2 and 0. Round 1 leaves it unbound and gives 2 and 1. Round 2
      // starts from b2 and gives 1 and 1.
      EXPECT_EQ(*query->integer(0), round == 2 ? 1 : 2) << round;
      EXPECT_EQ(*query->integer(1), round == 0 ? 0 : 1) << round;
      // Left on its row: the next borrower must not see it.
    }
    EXPECT_EQ(prepared_statements(conn.db()), before + 1);
    {
      const ReusedStatements inner;
      auto first = Statement::prepare(conn.db(), kNames);
      auto second = Statement::prepare(conn.db(), kNames);
      first->bind(2, "b1");
      second->bind(2, "b2");
      // Both are on a row before either is read. If they shared one statement, the second binding
      // would decide both counts.
      ASSERT_TRUE(*first->step() && *second->step());
      EXPECT_EQ(*first->integer(0), 2);
      EXPECT_EQ(*second->integer(0), 1);
    }
    // What the inner scope added is freed, while the statement of the outer scope is still kept.
    EXPECT_EQ(prepared_statements(conn.db()), before + 1);
    // ?1 appears twice, so one binding supplies both the id and the name.
    auto write = Statement::prepare(conn.db(), "INSERT INTO albums VALUES (?1, ?1, 'now')");
    write->bind(1, "b3");
    ASSERT_TRUE(write->run());
    outliving.emplace(std::move(*Statement::prepare(conn.db(), kNames)));
  }
  outliving->bind(2, "b1");
  ASSERT_TRUE(*outliving->step());
  EXPECT_EQ(*outliving->integer(0), 3);
  // The scope has freed the insert statement; the one remaining is still held by outliving.
  EXPECT_EQ(prepared_statements(conn.db()), before + 1);
  outliving.reset();
  EXPECT_EQ(prepared_statements(conn.db()), before);
  EXPECT_TRUE(sqlite3_get_autocommit(conn.db()));
}

// A process killed inside a transaction loses only what it had not committed.
TEST(Database, KilledWriterLeavesCommittedRowsAndAReadableFile) {
  TempDir dir;
  // The file is made and closed before the fork, because an SQLite connection must not be carried
  // into a child process. The child opens its own.
  testing::open_library(dir.path()).reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto library = Library::open(dir.path());
    // _exit skips the destructors and exit handlers copied from the parent, so the child neither
    // cleans up the shared folder nor runs on into other tests.
    if (!library) _exit(2);
    auto conn = (*library)->lock();
    if (!exec(conn.db(), "INSERT INTO albums VALUES ('kept', 'Kept', 'now')")) _exit(3);
    auto transaction = Transaction::begin(conn.db());
    if (!transaction) _exit(4);
    // These ids, lost0 to lost1999, exist only inside the open transaction, and none of them may
    // be found later.
    for (int i = 0; i < 2000; ++i) {
      std::string sql = "INSERT INTO albums VALUES ('lost" + std::to_string(i) + "', 'Lost " +
                        std::to_string(i) + "', 'now')";
      if (!exec(conn.db(), sql)) _exit(5);
    }
    char byte = 1;
    // The byte tells the parent that the inserts are done, so the kill falls inside the
    // transaction and not before it.
    if (write(ready[1], &byte, 1) != 1) _exit(6);
    pause();
    _exit(0);
  }
  // The parent gives up its own write end; otherwise a child that exits early would leave the read
  // below waiting forever instead of returning 0.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no rollback and no orderly close runs in the child.
  kill(child, SIGKILL);
  int status = 0;
  // Waiting makes sure that the process, and with it its file locks, is gone before the file is
  // opened again.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto library = testing::open_library(dir.path());
  auto conn = library->lock();
  auto check = Statement::prepare(conn.db(), "PRAGMA integrity_check");
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(*check->text(0), "ok");
  auto ids = Statement::prepare(conn.db(), "SELECT group_concat(id) FROM albums");
  ASSERT_TRUE(*ids->step());
  // A row that survived from the transaction would show up as a further id in this list.
  EXPECT_EQ(*ids->text(0), "kept");
  // And the file takes new writes.
  EXPECT_TRUE(exec(conn.db(), "INSERT INTO albums VALUES ('next', 'Next', 'now')"));
}

// Runs `work` (given the child's number) in `count` processes released together; gives
// their exit codes.
std::vector<int> run_in_processes(int count, const std::function<int(int)>& work) {
  int start[2];
  // An empty list differs from the codes the callers expect, so a missing pipe fails their tests.
  if (pipe(start) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child == 0) {
      close(start[1]);
      char byte = 0;
      // Blocks until the parent has forked the others as well. End of file, when the parent is
      // gone, gives code 100 instead of a hang.
      if (read(start[0], &byte, 1) != 1) _exit(100);
      _exit(work(i));
    }
    children.push_back(child);
  }
  close(start[0]);
  // One byte for each child, since each reads exactly one.
  const std::string go(static_cast<std::size_t>(count), 'x');
  EXPECT_EQ(write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  close(start[1]);
  std::vector<int> codes;
  for (pid_t child : children) {
    int status = 0;
    // A failed fork left -1 in the list. Passed to waitpid, -1 would mean any child and take
    // another one's status, so it is tested first.
    if (child < 0 || waitpid(child, &status, 0) != child) {
      codes.push_back(-1);
    } else {
      // A child killed by signal 9 is reported as 137, as a shell does.
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  return codes;
}

TEST(Database, ProcessesOpeningANewLibraryAtOnceAllSucceed) {
  // The outcome depends on timing, so the race is run five times, each in an empty folder where
  // the processes compete to create the file and its tables.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto codes = run_in_processes(3, [&](int) { return Library::open(dir.path()) ? 0 : 1; });
    EXPECT_EQ(codes, std::vector<int>(3, 0)) << "round " << round;
    EXPECT_EQ(user_version(dir.path() / "library.db"), "6\n");
    EXPECT_EQ(schema_names(dir.path() / "library.db"), kFullSchema);
  }
}

// Two processes save 200 versions each: every save succeeds and the numbers of each asset
// run from 1 without a gap or a repeat.
TEST(Database, ProcessesSavingAtOnceAllSucceedWithDistinctVersions) {
  constexpr int kSaves = 200;
  struct Case {
    const char* name;
    std::vector<std::string> assets;  // the asset of each process
    std::string expected;             // asset|count|distinct|min|max
  };
  // With one asset both processes number from the same run: 2 x 200 saves give 400 rows, and 400
  // distinct numbers between 1 and 400 leave no room for a gap. With two assets each has its own
  // run from 1 to 200.
  const Case cases[] = {
      {"same asset", {"a", "a"}, "a|400|400|1|400\n"},
      {"different assets", {"a", "b"}, "a|200|200|1|200\nb|200|200|1|200\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto library = testing::open_library(dir.path());
      testing::insert_asset(*library, AssetRow{.id = "a"});
      // In the first case b gets no edits, so GROUP BY gives no line for it.
      testing::insert_asset(*library, AssetRow{.id = "b"});
    }
    auto codes = run_in_processes(2, [&](int i) {
      auto library = Library::open(dir.path());
      if (!library) return 2;
      for (int n = 0; n < kSaves; ++n) {
        // The first failed save ends the process with code 3, so it shows in the codes as well as
        // in the count.
        if (!save_version(**library, c.assets[i], {}, "note")) return 3;
      }
      return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(2, 0));
    EXPECT_EQ(testing::sqlite3_tool(dir.path() / "library.db",
                                    "SELECT asset_id, COUNT(*), COUNT(DISTINCT version), "
                                    "MIN(version), MAX(version) FROM edits GROUP BY asset_id "
                                    "ORDER BY asset_id;\n"),
              c.expected);
  }
}

TEST(Database, TimestampsAreLocalTextInTimeOrder) {
  auto time = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::string text = timestamp_text(time);
  // Four digits for the year and two for the other parts, with five separators, make 19
  // characters. The digits depend on the local time zone, so only the shape is checked.
  ASSERT_EQ(text.size(), 19u) << text;
  EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(10, 1) + text.substr(13, 1) +
                text.substr(16, 1),
            "-- ::");
  EXPECT_EQ(parse_timestamp(text), time);
  // The database sorts these texts as text, so their order has to be the order in time.
  EXPECT_LT(text, timestamp_text(time + std::chrono::seconds(1)));
  EXPECT_EQ(parse_timestamp("2024-13-01 00:00:00"), std::nullopt);
  EXPECT_EQ(parse_timestamp("2024-01-01 00:00:00 extra"), std::nullopt);
  EXPECT_EQ(parse_timestamp(""), std::nullopt);
}

TEST(Database, UuidsAreVersionFourInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // The empty string in front makes + join characters; char + char would add their numbers.
    EXPECT_EQ(std::string() + id[8] + id[13] + id[18] + id[23], "----") << id;
    EXPECT_EQ(id[14], '4') << id;
    // The digit at 19 starts with the variant bits 10, which leaves 8, 9, a and b; the one at 14
    // is the version.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_TRUE(all_of(digits, "0123456789abcdef")) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Database, PatchCacheKeepsTheTwelveMostRecentlyUsed) {
  PatchCache cache;
  // The width serves as a mark, so a found image can be matched to its key.
  auto image = [](std::uint32_t w) { return std::make_shared<RgbaImage>(RgbaImage{w, 1, {}}); };
  for (std::uint32_t i = 0; i < 12; ++i) cache.insert("/p/" + std::to_string(i), image(i));
  ASSERT_NE(cache.find("/p/0"), nullptr);  // now the most recent
  cache.insert("/p/12", image(12));        // pushes /p/1 out
  // A cache that went by order of insertion alone would have dropped /p/0 here, not /p/1.
  EXPECT_EQ(cache.find("/p/1"), nullptr);
  EXPECT_EQ(cache.find("/p/0")->width, 0u);
  EXPECT_EQ(cache.find("/p/12")->width, 12u);
}

}  // namespace
}  // namespace lumetto::library
