/*
 * Runs set-up against a private home, data folder and runtime folder, with function pointers
 * standing in for the engine, and checks what is left on disk, in the database and on standard
 * error. The fixture's start() calls setup() directly and keeps the purge thread, so a test can
 * join it before it looks at the result. The cases that need an exit status go through run() in a
 * death test's child process instead. Environment variables carry the folders, so each start reads
 * whatever the test set last.
 */
#include "app/shell/setup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/events.h"
#include "app/shell/run.h"
#include "app/commands/share_staging.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"

namespace lumetto::app {
namespace {

namespace fs = std::filesystem;
using library::testing::sqlite3_tool;
using library::testing::TempDir;

class NullApp final : public shell::ShellApp {
 public:
  // Runs the job at once on the calling thread, so no main loop is needed.
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    job();
    return {};
  }
  bool main_window_open() override { return false; }
  Result<void, std::string> open_url(std::string_view) override { return {}; }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }

 protected:
  void deliver(std::string_view, std::string_view) override {}
};

Result<void, std::string> engine_starts(std::shared_ptr<shell::AppHandle>, const fs::path&) {
  return {};
}
Result<void, std::string> engine_fails(std::shared_ptr<shell::AppHandle>, const fs::path&) {
  return fail(std::string("the chat engine did not start (code 3)"));
}
// Holds the parameters of the latest engine.configure call, for the test to compare with the
// server's address and token.
nlohmann::json configured_with;
Result<nlohmann::json, std::string> engine_configures(std::string_view method,
                                                      nlohmann::json params) {
  EXPECT_EQ(method, "engine.configure");
  configured_with = std::move(params);
  return nlohmann::json(nullptr);
}
Result<nlohmann::json, std::string> engine_refuses(std::string_view, nlohmann::json) {
  return fail(std::string("engine.configure: bad url"));
}

// Without `deleted_at` the row counts as not trashed; with it, the text is the time the purge
// compares with its cutoff.
library::testing::AssetRow asset_row(std::string id, std::optional<std::string> deleted_at = {}) {
  library::testing::AssetRow row;
  row.id = std::move(id);
  row.deleted_at = std::move(deleted_at);
  return row;
}

// A private home, data folder and runtime folder, set in the environment for the test.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    // The data folder is only named here, not created, so the first start has to make it.
    data = dir.path() / "data";
    runtime = dir.path() / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LUMETTO_DATA_DIR", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }

  Result<std::shared_ptr<AppState>, std::string> start(EngineApi engine = {&engine_starts,
                                                                          &engine_configures}) {
    // A test may start twice. The earlier purge is joined first, because setup() assigns a new
    // thread to `purge` and assigning over a joinable one calls std::terminate.
    if (purge.joinable()) purge.join();
    return setup(std::make_shared<NullApp>(), engine, purge);
  }
  void TearDown() override {
    // Destroying a joinable thread would end the test program, and the purge may still be using
    // the database inside `dir`.
    if (purge.joinable()) purge.join();
  }

  // Declared first and so destroyed last, after the other members.
  TempDir dir;
  fs::path home, data, runtime;
  std::thread purge;
};

TEST_F(SetupTest, FreshStartMakesFoldersCurrentDatabaseAndToolServer) {
  // A share folder of an earlier run, holding a link to a file outside it.
  fs::path staging = share::staging_path();
  // Shows that the staging folder lies in the test's runtime folder, so that the clearing below
  // touches nothing of the real user's.
  ASSERT_EQ(staging.parent_path(), runtime);
  fs::create_directories(staging / "inner");
  std::ofstream(dir.path() / "outside.txt") << "keep";
  fs::create_symlink(dir.path() / "outside.txt", staging / "inner" / "link");
  // This link points back at the folder that holds the whole test. A clearing that followed it
  // would delete the data as well, not just the link.
  fs::create_directory_symlink(dir.path(), staging / "dirlink");

  auto state = start();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(fs::is_directory(data / "renders"));
  EXPECT_TRUE(fs::is_directory(data / "originals"));
  // The value is read by a separate tool, whose output ends in a newline; the expected text
  // includes it.
  EXPECT_EQ(sqlite3_tool(data / "library.db", "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite3_tool(data / "library.db", "PRAGMA user_version;"), "6\n");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.txt"));
  EXPECT_EQ((*state)->export_dir, home / "Pictures" / "Lumetto");
  EXPECT_FALSE(fs::exists((*state)->export_dir));  // only computed
  ASSERT_TRUE((*state)->mcp);
  // The engine must have been given exactly the address and token of the server that is in the
  // state.
  EXPECT_EQ(configured_with,
            (nlohmann::json{{"mcp_url", (*state)->mcp->url}, {"mcp_token", (*state)->mcp->token}}));
  EXPECT_TRUE(fs::exists(data / "mcp.json"));
  EXPECT_TRUE((*state)->engine);
  EXPECT_FALSE((*state)->google_import_cancel->load());
  state->reset();
  EXPECT_FALSE(fs::exists(data / "mcp.json"));  // the tool server went last
}

TEST_F(SetupTest, TheStartRemovesExportsAKillCutShortAndKeepsTheFinishedOnes) {
  const fs::path exports = home / "Pictures" / "Lumetto";
  const fs::path posts = exports / "게시용";
  fs::create_directories(posts);
  // Two partial files lie in the export folder and one in the post folder, since set-up sweeps the
  // two in separate calls.
  for (const fs::path& path : {exports / ".lumetto-Ab12Cd.partial.jpg",
                               exports / ".lumetto-Ef34Gh.partial.mp4",
                               posts / ".lumetto-Ij56Kl.partial.jpg"}) {
    std::ofstream(path) << "half";
  }
  std::ofstream(exports / "beach_lumetto.jpg") << "whole";
  std::ofstream(posts / "beach_instagram.jpg") << "whole";

  auto state = start();
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(exports)) {
    left.push_back(fs::relative(entry.path(), exports).string());
  }
  // Directory iteration has no fixed order. Sorting compares bytes, so the Korean folder name,
  // whose first UTF-8 byte is 0xEA, comes after "beach" with 0x62, and the folder comes before the
  // file in it.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"beach_lumetto.jpg", "게시용",
                                            "게시용/beach_instagram.jpg"}));
}

TEST_F(SetupTest, MovedDataFolderKeepsOriginalsReachable) {
  {
    // The block ends the first run before the folder moves: leaving it drops the state, and the
    // join after it ends the purge thread's hold on the library.
    auto state = start();
    ASSERT_TRUE(state) << state.error();
    std::ofstream(data / "originals" / "a.jpg") << "jpeg";
    auto row = asset_row("a");
    // The row stores an absolute path, which stops being right once the folder is renamed.
    row.path = (data / "originals" / "a.jpg").string();
    library::testing::insert_asset(*(*state)->library, row);
  }
  purge.join();
  fs::path moved = dir.path() / "moved";
  fs::rename(data, moved);
  ::setenv("LUMETTO_DATA_DIR", moved.c_str(), 1);
  auto state = start();
  ASSERT_TRUE(state) << state.error();
  // The second start must have rewritten the stored path to the new folder, not merely opened the
  // database there.
  EXPECT_EQ(sqlite3_tool(moved / "library.db", "SELECT path FROM assets WHERE id = 'a';"),
            (moved / "originals" / "a.jpg").string() + "\n");
}

TEST_F(SetupTest, PurgeRemovesWhatWasTrashedMoreThanThirtyDaysAgo) {
  {
    auto state = start();
    ASSERT_TRUE(state) << state.error();
    auto now = std::chrono::system_clock::now();
    auto& library = *(*state)->library;
    // The rows lie one day either side of the 30-day limit: 31 days must go, 29 days must stay.
    // The first start's purge may still be running here, but that does no harm, as it applies the
    // same limit.
    library::testing::insert_asset(
        library, asset_row("old", library::timestamp_text(now - std::chrono::hours(24 * 31))));
    library::testing::insert_asset(
        library, asset_row("new", library::timestamp_text(now - std::chrono::hours(24 * 29))));
  }
  auto state = start();
  ASSERT_TRUE(state) << state.error();
  // The deletion happens on the purge thread, so the table is read only after that thread has
  // ended.
  purge.join();
  EXPECT_EQ(sqlite3_tool(data / "library.db", "SELECT id FROM assets ORDER BY id;"), "new\n");
}

TEST_F(SetupTest, FailingPurgeWritesOneLineAndTheStartGoesOn) {
  {
    auto state = start();
    ASSERT_TRUE(state) << state.error();
    purge.join();  // so this start's purge cannot take the row below
    library::testing::insert_asset(*(*state)->library, asset_row("old", "2000-01-01 00:00:00"));
  }
  // The trigger aborts every delete from the table, which makes the purge fail while the rest of
  // set-up still works.
  sqlite3_tool(data / "library.db",
               "CREATE TRIGGER keep BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  ::testing::internal::CaptureStderr();
  auto state = start();
  // Joined before the capture ends, so that the purge's message is sure to be in the captured
  // text.
  purge.join();
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(printed.starts_with("could not empty old deleted photos: database error: ")) << printed;
  EXPECT_NE(printed.find("kept"), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

// The first row fails before an engine handle exists, where setup() stops the server itself; the
// second fails after it, where the server goes with the state. Both ways must remove mcp.json.
TEST_F(SetupTest, EngineFailuresLeaveNoConnectionFile) {
  struct Row {
    EngineApi engine;
    std::string text;
  };
  const Row rows[] = {
      {{&engine_fails, &engine_configures}, "the chat engine did not start (code 3)"},
      {{&engine_starts, &engine_refuses}, "engine.configure: bad url"},
  };
  for (const auto& row : rows) {
    auto state = start(row.engine);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), row.text);
    EXPECT_FALSE(fs::exists(data / "mcp.json")) << row.text;
    // A failed engine does not undo the library: the database made earlier in the same start
    // stays.
    EXPECT_TRUE(fs::exists(data / "library.db"));
  }
}

TEST_F(SetupTest, UncreatableDataFolderIsAnIoError) {
  // The parent of the data folder is a regular file, so creating the folder fails even for root,
  // which a permission-based test could not promise.
  std::ofstream(dir.path() / "file") << "x";
  ::setenv("LUMETTO_DATA_DIR", (dir.path() / "file" / "data").c_str(), 1);
  auto state = start();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("io error: ")) << state.error();
}

// An account id no entry names, so no home can be found at all.
uid_t unnamed_uid() {
  // Tries the ids from 54321 to 59999 and takes the first without a password entry. Zero means
  // none was found; the caller asserts against it, as it is also root's id.
  for (uid_t uid = 54321; uid < 60000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

int run_http_child() {
  // argv holds pointers to writable char, so the words are arrays and not literals, and a null
  // pointer ends the list as in main.
  static char program[] = "lumetto", flag[] = "--http";
  char* argv[] = {program, flag, nullptr};
  return run(2, argv, RunHooks{&context::generate, EngineApi{&engine_starts, &engine_configures}});
}

// With HOME unset and no password entry, no home can be derived. The first row fails at the data
// folder; the second names one, gets past that check and fails at the export folder.
TEST_F(SetupTest, WithoutAHomeTheStartEndsWithTheSetupText) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to change to an account without an entry";
  // This style runs the child as a fresh execution of the test program rather than a bare fork,
  // which matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uid_t uid = unnamed_uid();
  ASSERT_NE(uid, 0u);
  struct Row {
    bool data_dir_set;
    std::string text;
  };
  const Row rows[] = {
      {false, "Failed to setup app: could not determine the app data directory"},
      {true, "Failed to setup app: unknown path"},
  };
  for (const auto& row : rows) {
    fs::path open_data = dir.path() / "open";
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change its group. Status 3 marks a failed change, so it cannot pass for the
    // expected 1.
    EXPECT_EXIT(
        {
          ::unsetenv("HOME");
          ::unsetenv("XDG_DATA_HOME");
          ::unsetenv("XDG_CONFIG_HOME");
          if (row.data_dir_set) {
            ::setenv("LUMETTO_DATA_DIR", open_data.c_str(), 1);
          } else {
            ::unsetenv("LUMETTO_DATA_DIR");
          }
          if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
          std::exit(run_http_child());
        },
        ::testing::ExitedWithCode(1), row.text);
  }
}

Result<context::Config, std::string> failing_generate() {
  return fail(std::string("the window table is broken"));
}

TEST(Run, ConfigurationFailureEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char program[] = "lumetto", flag[] = "--http";
  char* argv[] = {program, flag, nullptr};
  // run() returns its status, so std::exit turns it into the exit code that the matcher sees. The
  // configuration fails before the engine is used, so the linked one is never started.
  EXPECT_EXIT(std::exit(run(2, argv, RunHooks{&failing_generate, linked_engine()})),
              ::testing::ExitedWithCode(101),
              "creating the generated configuration failed: the window table is broken");
}

TEST(Run, AModelTableThatDoesNotReadEndsTheStartWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char program[] = "lumetto", flag[] = "--http";
  char* argv[] = {program, flag, nullptr};
  EXPECT_EXIT(
      {
        ::setenv("LUMETTO_MODEL_TABLE", "/nonexistent/models.json", 1);
        std::exit(run(2, argv, RunHooks{&failing_generate, linked_engine()}));
      },
      ::testing::ExitedWithCode(2),
      "LUMETTO_MODEL_TABLE: io error: No such file or directory .*/nonexistent/models.json");
}

TEST(Share, StagingFolderIsPrivateAndRefusedWhenNotOurs) {
  TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto made = share::staging_dir();
  ASSERT_TRUE(made) << made.error();
  struct stat info{};
  // lstat looks at the entry itself, so a link in the folder's place would not pass for the
  // folder. The mask below keeps only the permission bits.
  ASSERT_EQ(::lstat(made->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  share::clear_staging();
  // A link put where the folder goes is refused, and its target left alone.
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", share::staging_path());
  EXPECT_FALSE(share::staging_dir());
  share::clear_staging();
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
  std::error_code ignored;
  // exists() follows links, and the target is still there, so a link left behind would show up as
  // true.
  EXPECT_FALSE(fs::exists(share::staging_path(), ignored));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lumetto::app
