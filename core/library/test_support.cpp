/*
 * Gives tests a throwaway folder, a library opened in it, and rows written straight into its
 * tables with SQL, so that a test can set up states such as an old deletion time directly. The
 * inserts run on a held connection; the overloads taking a Library lock it for one row. Two
 * helpers start child processes, one to look into a database with the sqlite3 program and one to
 * measure memory. Set-up failures are reported through GoogleTest or thrown.
 */
#include "core/library/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/edit/recipe_reader.h"
#include "core/library/sql.h"

extern char** environ;

namespace lumetto::library::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumetto-library-XXXXXX";
  // mkdtemp writes the chosen characters over the X's in place, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::shared_ptr<Library> open_library(const fs::path& root, Clock clock) {
  auto library = Library::open(root, std::move(clock));
  if (!library) {
    // ASSERT macros need a void function, so the reason is recorded here and the throw ends the
    // test.
    ADD_FAILURE() << error::core_error_text(library.error());
    throw std::runtime_error("library did not open");
  }
  return *library;
}

// The temporary lock lives until the end of the full expression, so it covers the whole insert.
void insert_asset(Library& library, const AssetRow& row) { insert_asset(library.lock(), row); }

void insert_asset(const LockedConnection& conn, const AssetRow& row) {
  // ?1 is used twice: the id also serves as source_ref.
  auto insert = Statement::prepare(
      conn.db(),
      "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, "
      "exif_json, imported_at, file_name, duration_ms, deleted_at) "
      "VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, '2024-06-01 00:00:00', ?9, ?10, ?11)");
  // A failed ASSERT leaves only this function; the calling test is marked failed but runs on.
  ASSERT_TRUE(insert);
  insert->bind(1, row.id)
      .bind(2, row.source)
      .bind(3, row.path.value_or("/photos/" + row.id + ".jpg"));
  insert->bind(4, row.kind).bind(5, std::int64_t{row.width}).bind(6, std::int64_t{row.height});
  insert->bind(7, row.taken_at).bind(8, row.exif_json);
  insert->bind_optional(
      9, row.file_name ? std::optional<std::string_view>(*row.file_name) : std::nullopt);
  if (row.duration_ms) {
    insert->bind(10, *row.duration_ms);
  } else {
    insert->bind_null(10);
  }
  insert->bind_optional(
      11, row.deleted_at ? std::optional<std::string_view>(*row.deleted_at) : std::nullopt);
  auto done = insert->run();
  ASSERT_TRUE(done) << error::core_error_text(done.error());
}

void insert_edit(Library& library, const std::string& asset_id, std::uint32_t version,
                 const std::string& recipe_json) {
  insert_edit(library.lock(), asset_id, version, recipe_json);
}

void insert_edit(const LockedConnection& conn, const std::string& asset_id, std::uint32_t version,
                 const std::string& recipe_json) {
  auto insert =
      Statement::prepare(conn.db(),
                         "INSERT INTO edits (asset_id, version, recipe_json, note, "
                         "created_at) VALUES (?1, ?2, ?3, 'test', '2024-06-02 00:00:00')");
  ASSERT_TRUE(insert);
  insert->bind(1, asset_id).bind(2, std::int64_t{version}).bind(3, recipe_json);
  auto done = insert->run();
  ASSERT_TRUE(done) << error::core_error_text(done.error());
}

// Only standard input and output are piped. The tool's error messages go to the test's own stderr
// and are not in the returned string.
std::string sqlite3_tool(const fs::path& db, const std::string& input) {
  int in[2], out[2];
  // Close-on-exec leaves the child with just the two ends duplicated onto 0 and 1. If it inherited
  // the write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string file = db.string();
  // Waits out a lock the code under test may still hold for a moment (a closing connection's
  // checkpoint) instead of failing at once.
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"),
                  const_cast<char*>("-cmd"), const_cast<char*>(".timeout 10000"), file.data(),
                  nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, above all the write end of the output pipe, or the read
  // loop below would never reach end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("could not start sqlite3");
  // Inputs are small: write all, then read all.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Ends the tool's input, so that it finishes and the reading below can end.
  close(in[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return output;
}

double child_peak_mib(const std::vector<std::string>& command, const fs::path& report) {
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Covers a failed fork, a child ended by a signal and a non-zero exit, including the 127 used
  // when exec fails.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  double kib = -1;
  std::ifstream(report) >> kib;
  // The report is in KiB: 204800 gives 200 MiB.
  return kib / 1024.0;
}

// Each call gives the same time, so tests can state exact timestamps and day counts.
Clock fixed_clock(TimePoint time) {
  return [time] { return time; };
}

edit::Recipe recipe_of(std::string_view text) {
  auto recipe = recipe::recipe_from_json(text);
  EXPECT_TRUE(recipe) << text;
  return recipe ? *recipe : edit::Recipe{};
}

}  // namespace lumetto::library::testing
