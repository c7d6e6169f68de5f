// A whole tools/list answer (router, definitions, JSON-RPC response, compact text) beside
// nlohmann dumping the same bytes from a tree it already holds.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "mcp/catalogue.h"
#include "mcp/encode.h"
#include "mcp/handler.h"
#include "mcp/test_support.h"

namespace {

using namespace lumetto;

// Times the full path from `handle` to reply text in the old form; the handler and io_context are
// made once, outside the timed loop. The first pass in the process also pays for building the
// cached listings.
void BM_ToolsListAnswer(benchmark::State& state) {
  boost::asio::io_context io;
  server::RequestHandler handler(server::testing::test_handles());
  std::size_t bytes = 0;
  for (auto _ : state) {
    server::Answer answer =
        server::testing::run(io, handler.handle("tools/list", nullptr, "2025-11-25"));
    std::string text = mcp_encode::reply_text(server::response(1, std::move(answer)));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The counter wants a total over the run, so the last reply's size is multiplied by the number
  // of passes.
  state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_ToolsListAnswer);

void BM_NlohmannDumpOfTheGolden(benchmark::State& state) {
  std::ifstream in(lumetto::checkout::source_dir() + "/mcp/testdata/tools_list.json");
  std::stringstream golden;
  golden << in.rdbuf();
  // Parsing and wrapping happen before the loop, so only the dump is timed. The file holds the
  // bare result, hence the envelope added around it.
  const nlohmann::json result = nlohmann::json::parse(golden.str());
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDumpOfTheGolden);

}  // namespace

BENCHMARK_MAIN();
