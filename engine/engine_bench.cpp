// Session::Call of list_photos on the real tool server beside the same call made by
// @modelcontextprotocol/sdk's client (bench/sdk_call.mjs), over the same server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "engine/test_support.h"
#include "engine/tools.h"

namespace {

using namespace lumetto;

engine::testing::RealToolServer& server() {
  static auto* running = new engine::testing::RealToolServer();
  return *running;
}

void BM_SessionCall_ListPhotos(benchmark::State& state) {
  auto session = engine::tools::Connect(vesk::Context(), server().url(), server().token());
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = (*session)->Call(vesk::Context(), "list_photos", "{}");
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      break;
    }
    if (result->IsError) {
      state.SkipWithError(result->Text.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  (*session)->Close();
}
BENCHMARK(BM_SessionCall_ListPhotos)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// The SDK client's mean time per call, reported as the benchmark's time.
void BM_SdkClientCall_ListPhotos(benchmark::State& state) {
  auto node = vesk::llm::lookPathOrUserBin("node");
  if (!node) {
    state.SkipWithError("node not found");
    return;
  }
  const std::string command = "cd " LUMETTO_SOURCE_DIR " && " + *node + " engine/bench/sdk_call.mjs " +
                              server().url() + " " + server().token() + " 500";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double seconds = 0;
    if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) {
      state.SkipWithError("the SDK client failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SdkClientCall_ListPhotos)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
