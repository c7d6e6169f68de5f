// list_photos over 50,000 assets (a third of them edited) through the whole tool call
// (decoding, the pool, the count, the page, the asset facts and the reply text), beside the
// same two statements run straight through the sqlite3 library. CPU is the whole process's,
// the pool threads included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/library/assets.h"
#include "core/library/database.h"
#include "mcp/handler.h"
#include "mcp/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetto;

constexpr int kAssets = 50000;

// The page query list_assets runs without filters.
constexpr const char* kPageSql =
    "SELECT a.id, a.path, a.width, a.height, a.taken_at, a.exif_json,"
    " COALESCE(e.version, 0), COALESCE(e.recipe_json, '{\"ops\":[]}'), a.source, a.file_name,"
    " a.kind, a.duration_ms, a.deleted_at"
    " FROM assets a"
    " LEFT JOIN edits e ON e.asset_id = a.id"
    " AND e.version = (SELECT MAX(version) FROM edits WHERE asset_id = a.id)"
    " WHERE ?3 = ?3 AND a.deleted_at IS NULL"
    " AND (?4 IS NULL OR a.id IN (SELECT asset_id FROM album_assets WHERE album_id = ?4))"
    " AND (?5 IS NULL OR a.kind = ?5)"
    " ORDER BY a.taken_at DESC, a.id LIMIT ?1 OFFSET ?2";
// The same text that live_asset_count prepares in library_tools.cpp. The comparison holds only
// while the two agree.
constexpr const char* kCountSql = "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL";

// A library in a temporary folder, filled once and removed at the end. The benchmarks read it and
// must not change it, since they all share it.
struct Fixture {
  fs::path root;
  std::shared_ptr<library::Library> library;

  Fixture() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/lumetto-list-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    auto opened = library::Library::open(root);
    if (!opened) std::abort();
    library = std::move(*opened);
    auto conn = library->lock();
    // One transaction covers all the rows, which spares a commit per row. Every tenth asset is a
    // video and every third row gets an edit of version 1. Asset 1 is taken at 2024-02-02
    // 01:01:00. The times repeat after 840 rows, so about 60 assets share each one and the page's
    // order often falls back on the id.
    const char* fill =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
        " INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at,"
        " exif_json, imported_at, file_name)"
        " SELECT printf('%08d-0000-4000-8000-000000000000', i), 'local', i,"
        " printf('/photos/IMG_%05d.jpg', i), CASE WHEN i % 10 = 0 THEN 'video' ELSE 'photo' END,"
        " 4000, 3000, printf('2024-%02d-%02d %02d:%02d:00', 1 + i % 12, 1 + i % 28, i % 24,"
        " i % 60), '{\"camera\":\"X100V\",\"iso\":160}', '2024-06-01 00:00:00',"
        " printf('IMG_%05d.jpg', i) FROM n;"
        "INSERT INTO edits (asset_id, version, recipe_json, note, created_at)"
        " SELECT id, 1, '{\"ops\":[{\"op\":\"exposure\",\"amount\":0.5},"
        "{\"op\":\"crop\",\"rect\":[0.1,0.1,0.8,0.8]}]}', 'n', '2024-06-01 00:00:00'"
        " FROM assets WHERE rowid % 3 = 0;"
        "COMMIT;";
    if (sqlite3_exec(conn.db(), fill, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // The library is let go before its folder is deleted, so the fixture no longer holds the
  // database when the files vanish.
  ~Fixture() {
    library.reset();
    fs::remove_all(root);
  }
};

// Built at the first call and kept until the program exits. The calls stand before the timed
// loops, so filling the tables is not measured.
Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_ListPhotosTool(benchmark::State& state) {
  // Only the library is swapped for the large one; the other handles stay those of the test setup.
  server::Handles handles = server::testing::test_handles();
  handles.library = fixture().library;
  server::RequestHandler handler(handles);
  boost::asio::io_context io;
  // Built once outside the loop, so making the request is not part of the time.
  const nlohmann::json params = {
      {"name", "list_photos"},
      {"arguments", {{"limit", 20}, {"offset", state.range(0)}}}};
  for (auto _ : state) {
    server::Answer answer =
        server::testing::run(io, handler.handle("tools/call", params, "2025-11-25"));
    // A tool failure arrives as a normal answer with isError set, so both the answer and that flag
    // are checked.
    if (!answer || (*answer)["isError"] != false) state.SkipWithError("list_photos failed");
    benchmark::DoNotOptimize(answer);
  }
}
// The argument is the offset: the first page, and one from the middle of the listing, where 25,000
// rows are passed over first. Wall time drives the iterations, because the work happens on pool
// threads while this one waits.
BENCHMARK(BM_ListPhotosTool)->Arg(0)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

// The library's own listing alone, without the tool around it.
void BM_LibraryListAssets(benchmark::State& state) {
  library::Library& library = *fixture().library;
  for (auto _ : state) {
    // The empty filter and the limit of 20 match the tool's request above, so the difference
    // between the two results is the cost of the count and the tool around the listing.
    auto page = library::list_assets(library, {}, 20, std::uint32_t(state.range(0)));
    if (!page) state.SkipWithError("list_assets failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LibraryListAssets)->Arg(0)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_SameSqlInSqlite3(benchmark::State& state) {
  sqlite3* db = nullptr;
  // fixture() runs here before the file is opened, so the database exists even when this benchmark
  // runs alone. The connection is a second one and read-only.
  const std::string path = (fixture().root / "library.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(db, kCountSql, -1, &count, nullptr);
  sqlite3_prepare_v2(db, kPageSql, -1, &page, nullptr);
  for (auto _ : state) {
    // Prepared afresh each time, as the tool does.
    sqlite3_finalize(count);
    sqlite3_finalize(page);
    sqlite3_prepare_v2(db, kCountSql, -1, &count, nullptr);
    sqlite3_prepare_v2(db, kPageSql, -1, &page, nullptr);
    sqlite3_step(count);
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_bind_int64(page, 1, 20);
    sqlite3_bind_int64(page, 2, state.range(0));
    // ?3 stands only in ?3 = ?3, which holds for any value except null; left unbound, it would be
    // null and no row would match. The literal lives as long as the program, so SQLITE_STATIC
    // needs no copy.
    sqlite3_bind_text(page, 3, "{\"ops\":[]}", -1, SQLITE_STATIC);
    // Null for ?4 and ?5 turns off the album and kind conditions.
    sqlite3_bind_null(page, 4);
    sqlite3_bind_null(page, 5);
    std::size_t bytes = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      for (int column = 0; column < 13; ++column) {
        // Asking for the size makes SQLite produce each value, numbers being converted to text, so
        // all 13 columns are really read.
        bytes += std::size_t(sqlite3_column_bytes(page, column));
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  // Ends the pair prepared by the last iteration. SQLite refuses to close a connection that still
  // has open statements.
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close(db);
}
BENCHMARK(BM_SameSqlInSqlite3)->Arg(0)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
