// The catalogue's two heavy paths against the same SQL typed into the sqlite3 tool: listing
// 100,000 assets page by page, and saving 10,000 edit versions.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "core/edit/recipe_reader.h"
#include "core/library/assets.h"
#include "core/library/sql.h"
#include "core/library/versions.h"

// Seeds a temporary library once and times four runs over it: paging through the assets and saving
// versions, each through the library's own functions and again by feeding a generated SQL script
// to a sqlite3 process. The four share one lazily built fixture, fetched before the timed loop so
// that seeding is not measured. What the saves write stays in that shared database, so the two
// save runs use separate assets. Any failure aborts the program rather than yielding a time for
// incomplete work.
extern char** environ;

namespace lumetto::library {
namespace {
namespace fs = std::filesystem;

constexpr int kAssets = 100'000;
constexpr int kPage = 500;
constexpr int kSaves = 10'000;
// The largest index the save runs reach is 999 * 5 + 3 = 4998, which must stay below kAssets
// because edits.asset_id references assets.
constexpr int kSaveAssets = 1'000;
// Pasted between single quotes into the save script, so it must hold no single quote itself.
constexpr const char* kRecipe =
    R"({"ops":[{"op":"exposure","ev":0.5},{"op":"contrast","amount":12.0},)"
    R"({"op":"crop","x":0.1,"y":0.1,"width":0.8,"height":0.8}]})";

fs::path make_folder() {
  std::string pattern = (fs::temp_directory_path() / "lumetto-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so afterwards pattern holds the name of the folder it
  // created.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void must(const CoreResult<void>& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", error::core_error_text(result.error()).c_str());
    std::abort();
  }
}

// The unsigned product wraps modulo 2^32 and scatters the prefixes, so ids do not sort in
// insertion order; the decimal tail keeps them unique. For i = 1 this gives
// 9e3779b1-0000-4000-8000-000000000001, 36 characters plus the terminator.
std::string asset_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i * 2654435761u, i);
  return id;
}

// 100,000 assets, three per second of taken_at (so ties occur), every fifth edited once,
// every second one with a camera.
std::shared_ptr<Library> filled_library(const fs::path& root) {
  auto library = Library::open(root);
  if (!library) std::abort();
  auto conn = (*library)->lock();
  // One transaction spans all 120,000 inserts, avoiding a commit per row.
  auto transaction = Transaction::begin(conn.db());
  // ?1 fills both id and source_ref, so unique ids also satisfy UNIQUE (source, source_ref).
  auto asset = Statement::prepare(
      conn.db(),
      "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, exif_json,"
      " imported_at) VALUES (?1, 'local', ?1, ?2, ?3, 4032, 3024, ?4, ?5, '2024-06-01 00:00:00')");
  auto edit =
      Statement::prepare(conn.db(),
                         "INSERT INTO edits (asset_id, version, recipe_json, note, created_at)"
                         " VALUES (?1, 1, ?2, 'bench', '2024-06-01 00:00:00')");
  for (int i = 0; i < kAssets; ++i) {
    std::string id = asset_id(i);
    char taken[32];
    // Days stop at 28 to be valid in every month. Neighbouring triples fall in different months,
    // so time order differs from insertion order: 1233 to 1235 all get 2024-04-07 01:51:11, while
    // 1236 moves to May.
    std::snprintf(taken, sizeof taken, "2024-%02d-%02d %02d:%02d:%02d", 1 + i / 3 % 12,
                  1 + i / 36 % 28, i / 1008 % 24, i / 3 % 60, i % 60 / 3);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    asset->reset();
    asset->bind(1, id).bind(2, "/photos/" + id + ".jpg").bind(3, i % 50 == 0 ? "video" : "photo");
    asset->bind(4, taken).bind(5, i % 2 ? R"({"camera":"X100V","iso":200})" : "{}");
    must(asset->run());
    if (i % 5 == 0) {
      edit->reset();
      edit->bind(1, id).bind(2, kRecipe);
      must(edit->run());
    }
  }
  must(transaction->commit());
  return *library;
}

struct Fixture {
  // Must stay declared before library, whose initializer reads it.
  fs::path root = make_folder();
  std::shared_ptr<Library> library = filled_library(root);
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Runs the sqlite3 program on the database with a script; its output goes nowhere.
void sqlite3_tool(const fs::path& db, const fs::path& script) {
  // The script becomes the child's standard input. The timed call therefore covers process start
  // and SQL parsing as well as the queries.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string file = db.string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), file.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_ListAllPages(benchmark::State& state) {
  Library& library = *fixture().library;
  for (auto _ : state) {
    std::size_t rows = 0;
    for (int offset = 0; offset < kAssets; offset += kPage) {
      auto page = list_assets(library, {}, kPage, offset);
      if (!page) std::abort();
      rows += page->size();
    }
    // 200 pages of 500 must add up to the whole seed, so a short listing cannot pass as a fast
    // one.
    if (rows != kAssets) std::abort();
  }
  state.counters["assets"] = kAssets;
}

void BM_ListAllPages_Sqlite3Tool(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path script = f.root / "list.sql";
  {
    // The inner scope closes the stream, flushing the script to disk before the tool reads it.
    std::ofstream out(script);
    for (int offset = 0; offset < kAssets; offset += kPage) {
      // With these literals the recipe, album and kind conditions are true for every row, and the
      // seed leaves deleted_at null, so nothing is filtered out. Ordering by id after taken_at
      // keeps the pages from overlapping where three assets share a second.
      out << kAssetQuery
          << " WHERE '{\"ops\":[]}' = '{\"ops\":[]}' AND a.deleted_at IS NULL"
             " AND (NULL IS NULL OR a.id IN (SELECT asset_id FROM album_assets WHERE album_id = "
             "NULL))"
             " AND (NULL IS NULL OR a.kind = NULL)"
             " ORDER BY a.taken_at DESC, a.id LIMIT "
          << kPage << " OFFSET " << offset << ";\n";
    }
  }
  for (auto _ : state) sqlite3_tool(f.root / "library.db", script);
  state.counters["assets"] = kAssets;
}

void BM_SaveVersions(benchmark::State& state) {
  Library& library = *fixture().library;
  auto recipe = recipe::recipe_from_json(kRecipe);
  if (!recipe) std::abort();
  for (auto _ : state) {
    for (int i = 0; i < kSaves; ++i) {
      // Picks assets 1, 6, ... 4996, ten saves each. The seed gave versions only to multiples of
      // 5, so these start with none.
      auto saved = save_version(library, asset_id(i % kSaveAssets * 5 + 1), *recipe, "bench");
      if (!saved) std::abort();
    }
  }
  state.counters["versions"] = kSaves;
}

void BM_SaveVersions_Sqlite3Tool(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path script = f.root / "save.sql";
  {
    std::ofstream out(script);
    // SQLite keeps this setting per connection, so the tool's process has to set it for itself.
    out << "PRAGMA foreign_keys = ON;\n";
    for (int i = 0; i < kSaves; ++i) {
      // The offset 3 keeps these assets apart from both the seeded edits and those BM_SaveVersions
      // uses. With no BEGIN in the script, each INSERT commits on its own, and each asset ends at
      // version 10.
      std::string id = asset_id(i % kSaveAssets * 5 + 3);
      out << "SELECT COALESCE(MAX(version), 0) + 1 FROM edits WHERE asset_id = '" << id << "';\n"
          << "INSERT INTO edits (asset_id, version, recipe_json, note, created_at) VALUES ('" << id
          << "', (SELECT COALESCE(MAX(version), 0) + 1 FROM edits WHERE asset_id = '" << id
          << "'), '" << kRecipe << "', 'bench', '2024-06-01 00:00:00');\n";
    }
  }
  for (auto _ : state) sqlite3_tool(f.root / "library.db", script);
  state.counters["versions"] = kSaves;
}

// A single iteration is already the full workload, and another pass of saves would start from
// longer histories. Wall time is used because the tool's work happens in a child process, outside
// this thread's CPU time.
BENCHMARK(BM_ListAllPages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ListAllPages_Sqlite3Tool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SaveVersions)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SaveVersions_Sqlite3Tool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace lumetto::library

BENCHMARK_MAIN();
