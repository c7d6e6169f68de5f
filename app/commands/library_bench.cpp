// list_assets over 50,000 live assets with one version each, beside the bare library list of
// the same rows: the command adds only the JSON text and the hop to the blocking pool. Once
// more through the HTTP mode's server on loopback, for the transport's share.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/http_testing.h"
#include "app/commands/library.h"
#include "core/library/assets.h"
#include "core/library/sql.h"

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;

constexpr int kAssets = 50'000;
constexpr const char* kRecipe =
    R"({"ops":[{"op":"exposure","ev":0.5},{"op":"contrast","amount":12.0},)"
    R"({"op":"crop","x":0.1,"y":0.1,"width":0.8,"height":0.8}]})";

void must(bool ok) {
  if (!ok) std::abort();
}

// Fills a new library in one transaction, since committing 100,000 inserts one by one would be far
// slower. The two statements are prepared once, then reset and bound again for each row. The
// connection lock is held until the function returns.
std::shared_ptr<library::Library> filled_library(const fs::path& root) {
  auto opened = library::Library::open(root);
  must(bool(opened));
  auto conn = (*opened)->lock();
  auto transaction = library::Transaction::begin(conn.db());
  auto asset = library::Statement::prepare(
      conn.db(),
      "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, exif_json,"
      " imported_at) VALUES (?1, 'local', ?1, ?2, 'photo', 4032, 3024, ?3, ?4,"
      " '2024-06-01 00:00:00')");
  auto edit = library::Statement::prepare(
      conn.db(),
      "INSERT INTO edits (asset_id, version, recipe_json, note, created_at)"
      " VALUES (?1, 1, ?2, 'bench', '2024-06-01 00:00:00')");
  must(transaction && asset && edit);
  for (int i = 0; i < kAssets; ++i) {
    char id[40];
    // The product wraps at 32 bits, and as the multiplier is odd, different `i` give different
    // prefixes in scattered order. For i = 1 the id is 9e3779b1-0000-4000-8000-000000000001: 36
    // characters, which fit the buffer with their terminator.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i * 2654435761u, i);
    char taken[32];
    // Three assets in a row share one time. For i = 49,999 the result is 2024-11-17 01:46:06. Days
    // stop at 28, so the date is valid in every month.
    std::snprintf(taken, sizeof taken, "2024-%02d-%02d %02d:%02d:%02d", 1 + i / 3 % 12,
                  1 + i / 36 % 28, i / 1008 % 24, i / 3 % 60, i % 60 / 3);
    asset->reset();
    asset->bind(1, id).bind(2, std::string("/photos/") + id + ".jpg").bind(3, taken);
    // Odd rows carry camera facts and even rows none, so the reply mixes long and short assets.
    asset->bind(4, i % 2 ? R"({"camera":"X100V","aperture":2.8,"iso":200})" : "{}");
    must(bool(asset->run()));
    edit->reset();
    edit->bind(1, id).bind(2, kRecipe);
    must(bool(edit->run()));
  }
  must(bool(transaction->commit()));
  return *opened;
}

struct Fixture {
  fs::path root;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  tools::BlockingPool pool;
  Registry registry;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "lumetto-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    must(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    state->library = filled_library(root);
    register_library(registry);
  }
  ~Fixture() {
    // The order matters: the pool stops first so that no job still uses the library, then the
    // state lets go of it, and only then are its files deleted.
    pool.shutdown();
    state.reset();
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  // Filled once, on first use, and shared by the three benchmarks, which only read from it.
  static Fixture shared;
  return shared;
}

boost::asio::awaitable<void> run_into(TaskHandler handler, Call call, std::optional<Answer>* out) {
  // The handler and call are taken by value, so they live in the coroutine's frame. `out` is a
  // plain pointer and has to outlive io.run().
  out->emplace(co_await handler(std::move(call)));
}

void BM_ListAssetsCommand(benchmark::State& state) {
  Fixture& f = fixture();
  TaskHandler handler = f.registry.entry(*find_command("list_assets")).task_handler;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A context stops once its work has run out, so each iteration takes a new one rather than
    // restarting it.
    boost::asio::io_context io;
    std::optional<Answer> answer;
    Call call;
    call.name = "list_assets";
    call.state = f.state;
    call.pool = &f.pool;
    boost::asio::co_spawn(io, run_into(handler, std::move(call), &answer),
                          [](std::exception_ptr error) {
                            if (error) std::abort();
                          });
    io.run();
    // The first test is that the coroutine finished, the second that it answered without an error.
    must(answer && *answer);
    bytes = std::get<std::string>((*answer)->body).size();
  }
  state.counters["assets"] = kAssets;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_LibraryListAssets(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto assets =
        library::list_assets(*f.state->library, {}, std::numeric_limits<std::uint32_t>::max(), 0);
    must(assets && assets->size() == kAssets);
    benchmark::DoNotOptimize(assets->data());
  }
  state.counters["assets"] = kAssets;
}

// POST /ipc/list_assets as the page sends it, the reply read whole by the client.
void BM_ListAssetsOverHttp(benchmark::State& state) {
  Fixture& f = fixture();
  // Started before the loop, so the timing covers requests and not server start-up.
  testing::HttpModeServer mode(f.state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = mode.call("list_assets");
    must(reply.status == 200);
    bytes = reply.body.size();
  }
  state.counters["assets"] = kAssets;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Wall time, because the command's work is done on pool threads and the CPU time of the benchmark
// thread would leave it out.
BENCHMARK(BM_LibraryListAssets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAssetsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAssetsOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumetto::commands

BENCHMARK_MAIN();
