// Session::Call of list_photos on the real tool server, and the same call inside a run
// (from the fake model's tool_use to the server's answer), beside the same call made by
// @modelcontextprotocol/sdk's client (bench/sdk_call.mjs), over the same server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/testing/checkout.h"
#include "engine/agent.h"
#include "engine/test_support.h"
#include "engine/tools.h"
#include "vesk/settings.h"
#include "vesk/testkit/fake_llm.h"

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
  const std::string command = "cd " + lumetto::checkout::source_dir() + " && " + *node + " engine/bench/sdk_call.mjs " +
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

// One reply of the fake Anthropic service: a list_photos tool_use, or a short answer.
vesk::JsonValue model_reply(bool tool) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n";
  body += tool ? "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                 "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"list_photos\",\"input\":{}}}\n\n"
               : "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                 "\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n\n";
  body += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
          "\"usage\":{\"output_tokens\":1}}\n\n";
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"body", body}};
}

// From agent.composing (the tool_use seen in the stream) to agent.tool "done", per run.
void BM_RunToolCall_ListPhotos(benchmark::State& state) {
  constexpr int kRuns = 300;
  vesk::JsonValue replies = vesk::JsonValue::array();
  for (int i = 0; i < kRuns + 1; ++i) {
    replies.push_back(model_reply(true));
    replies.push_back(model_reply(false));
  }
  vesk::testkit::FakeLLM fake(vesk::JsonValue{{"POST /v1/messages", replies}});
  vesk::Settings settings = vesk::settings();
  settings.anthropic_origin = fake.base_url();
  vesk::set_settings(settings);
  std::mutex mu;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point composing, done;
  bool ended = false;
  const std::string url = server().url(), token = server().token();
  auto service = std::make_shared<engine::agent::Service>(
      engine::agent::Deps{
          .Providers = std::make_shared<engine::provider::Source>(engine::provider::New()),
          .Connect = [url, token](const vesk::Context& ctx) { return engine::tools::Connect(ctx, url, token); },
          .ToolServer = {},
          .Notify = [&](const std::string& method, const vesk::Json& payload) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mu);
            if (method == "agent.composing") composing = now;
            if (method == "agent.tool" && payload["state"] == "done") done = now;
            if (method == "agent.done" || method == "agent.error") ended = true;
            changed.notify_all();
          },
          .Dir = "",
          .MaxToolCalls = 40},
      std::make_shared<engine::agent::Transcript>(""));
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      ended = false;
      done = composing;
    }
    auto id = service->Run(vesk::Context(), {.Text = "list", .Viewing = "", .Picked = {},
                                             .Provider = {.Kind = "anthropic", .Model = "claude-haiku-4-5",
                                                          .Key = "sk-ant-bench-0001", .WorkDir = ""}});
    if (!id) {
      state.SkipWithError(id.error().text().c_str());
      break;
    }
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended; });
    state.SetIterationTime(std::chrono::duration<double>(done - composing).count());
    lock.unlock();
    while (service->Status().Running) std::this_thread::yield();
  }
  service->Close();
}
BENCHMARK(BM_RunToolCall_ListPhotos)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
