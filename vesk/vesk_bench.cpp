// RedactText beside perl running the same substitutions; a 50 MB loopback
// stream through our transport and line reader beside the curl tool; recorded
// Anthropic and OpenAI answers of 1 and 5 MB read by our clients beside the
// official SDKs reading the same bytes from the fake, and what redaction and
// logging of those streams cost on their own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "vesk/anthropic.h"
#include "vesk/log.h"
#include "vesk/openai.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk {
namespace {

// About 100 KB of a chat payload with a few secrets in it.
std::string payload() {
  std::string out = R"({"model":"claude","api_key":"sk-ant-12345","messages":[)";
  while (out.size() < 100000) {
    out += R"({"role":"user","content":"Please brighten the photo; token=abc123, and keep the sky.\nAuthorization: Bearer eyJ.abc.def"},)";
  }
  out += R"({"role":"user","content":"end"}]})";
  return out;
}

void BM_RedactText(benchmark::State& state) {
  const std::string text = payload();
  secrets::Registry registry;
  registry.Add("sk-ant-secret-value-0001");
  for (auto _ : state) benchmark::DoNotOptimize(registry.RedactText(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactText);

// perl with the same six patterns and the registered value, timed inside perl.
void BM_RedactPerl(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "vesk-bench-perl";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/in.txt", std::ios::binary) << payload();
  std::ofstream(dir + "/redact.pl") << R"PL(
use strict; use warnings; use Time::HiRes qw(time);
local $/; open(my $f, '<', $ARGV[0]) or die; my $in = <$f>; my $n = $ARGV[1];
my $t = time;
for (1..$n) {
  my $s = $in;
  $s =~ s/(?i)"([a-z0-9_]*(?:key|token|secret|private|password|passwd)[a-z0-9_]*)"\s*:\s*"(?:[^"\\]|\\.)*"/"$1":"***"/g;
  $s =~ s/(?i)\b([a-z0-9_]*(?:key|token|secret|private|password|passwd)[a-z0-9_]*)\b\s*([:=])\s*[^,\}\n]+/$1$2***/g;
  $s =~ s/(?i)\bauthorization\b\s*([:=])\s*bearer\s+[a-z0-9._\-+=]+/authorization$1***/g;
  $s =~ s/(?i)\bbearer\s+[a-z0-9._\-+=]+/Bearer ***/g;
  $s =~ s/(?i)(--(?:api[-_]?key|token|secret|password|passwd)\s+)(?:"[^"]*"|'[^']*'|[^\s]+)/$1***/g;
  $s =~ s/(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----/-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----/g;
  $s =~ s/\Qsk-ant-secret-value-0001\E/sk-a...001/g;
}
printf "%.9f\n", (time - $t) / $n;
)PL";
  for (auto _ : state) {
    FILE* pipe = ::popen(("perl " + dir + "/redact.pl " + dir + "/in.txt 200").c_str(), "r");
    double seconds = 0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("perl failed");
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RedactPerl)->UseManualTime()->Iterations(5);

constexpr int kLines = 50 * 1024;  // 50 MiB in lines of 1 KiB

testkit::FakeLLM& stream_fake() {
  static testkit::FakeLLM fake([] {
    JsonValue routes = JsonValue::object();
    routes["POST /stream"] = JsonValue::array(
        {{{"status", 200}, {"repeat", {{"data", "data: " + std::string(1017, 'x') + "\n"}, {"count", kLines}}}}});
    return routes;
  }());
  return fake;
}

void BM_Stream50MB_Ours(benchmark::State& state) {
  const std::string url = stream_fake().base_url() + "/stream";
  http::Client client;
  for (auto _ : state) {
    http::LineReader reader(1 << 20, 64 * 1024);
    std::size_t lines = 0;
    http::BodyChunk on_body = [&](std::string_view chunk) {
      return !reader.Feed(chunk, [&](std::string_view) { return ++lines, true; });
    };
    auto response = llm::doRawPreparedRequest(Context(), {.Method = "POST", .URL = url}, "bench", &client, &on_body);
    if (!response || lines != kLines) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(state.iterations() * kLines * 1024);
}
BENCHMARK(BM_Stream50MB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Stream50MB_Curl(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null -X POST " + stream_fake().base_url() + "/stream";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kLines * 1024);
}
BENCHMARK(BM_Stream50MB_Curl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A recorded answer of about `bytes`: short text deltas as services send them,
// then one tool call whose arguments come in pieces.
std::string anthropic_stream(std::size_t bytes) {
  auto event = [](const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
  };
  std::string out = event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-haiku-4-5","content":[],"stop_reason":null,"usage":{"input_tokens":900,"output_tokens":1}}})");
  out += event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; out.size() < bytes * 4 / 5; ++i) {
    out += event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the sky lifts a little, word )" + std::to_string(i) + R"( "}})");
    if (i % 50 == 0) out += event("ping", R"({"type":"ping"})");
  }
  out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"apply_edits","input":{}}})");
  out += event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"ops\":["}})");
  while (out.size() < bytes) {
    out += event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"op\":\"exposure\",\"ev\":0.25},"}})");
  }
  out += event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"op\":\"end\"}]}"}})");
  out += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  out += event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":40000}})");
  out += event("message_stop", R"({"type":"message_stop"})");
  return out;
}

std::string openai_stream(std::size_t bytes) {
  const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765800000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":)";
  auto chunk = [&](const std::string& delta, const char* finish = "null") {
    return "data: " + head + delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
  };
  std::string out = chunk(R"({"role":"assistant","content":""})");
  for (int i = 0; out.size() < bytes * 4 / 5; ++i) {
    out += chunk(R"({"content":"the sky lifts a little, word )" + std::to_string(i) + R"( "})");
  }
  out += chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"apply_edits","arguments":"{\"ops\":["}}]})");
  while (out.size() < bytes) {
    out += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"op\":\"exposure\",\"ev\":0.25},"}}]})");
  }
  out += chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"op\":\"end\"}]}"}}]})");
  out += chunk("{}", R"("tool_calls")");
  out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765800000,"model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40000,"total_tokens":40900}})" "\n\ndata: [DONE]\n\n";
  return out;
}

struct Recorded {
  std::string bytes;
  std::string path;
};

// The recorded answers, written once, and one fake serving them.
const Recorded& recorded(const std::string& kind, int megabytes) {
  static std::map<std::string, Recorded> all;
  const std::string key = kind + std::to_string(megabytes);
  auto [it, added] = all.try_emplace(key);
  if (added) {
    const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
    it->second.bytes = kind == "anthropic" ? anthropic_stream(size) : openai_stream(size);
    it->second.path = (std::filesystem::temp_directory_path() / ("vesk-bench-" + key + ".sse")).string();
    std::ofstream(it->second.path, std::ios::binary) << it->second.bytes;
  }
  return it->second;
}

testkit::FakeLLM& answer_fake(const std::string& kind, int megabytes) {
  static std::map<std::string, std::unique_ptr<testkit::FakeLLM>> fakes;
  auto& fake = fakes[kind + std::to_string(megabytes)];
  if (!fake) {
    const JsonValue reply = {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}},
                             {"file", recorded(kind, megabytes).path}, {"chunk_bytes", 16384}};
    JsonValue routes = JsonValue::object();
    routes[kind == "anthropic" ? "POST /v1/messages" : "POST /v1/chat/completions"] = JsonValue::array({reply});
    fake = std::make_unique<testkit::FakeLLM>(routes);
  }
  return *fake;
}

// Log entries are formatted as ever but go nowhere, so the terminal is not the bottleneck.
struct QuietLog {
  QuietLog() { previous = log::set_sink([](std::string_view) {}); }
  ~QuietLog() { log::set_sink(previous); }
  log::Sink previous;
};

void BM_Answer_Ours(benchmark::State& state, const std::string& kind) {
  const int megabytes = static_cast<int>(state.range(0));
  testkit::FakeLLM& fake = answer_fake(kind, megabytes);
  QuietLog quiet;
  llm::ClientConfig config;
  config.HTTPTimeout = std::chrono::seconds(60);
  config.MaxTokens = 1024;
  std::unique_ptr<llm::Client> client =
      kind == "anthropic" ? llm::newAnthropicClientWithConfig(fake.base_url(), "k", "claude-haiku-4-5", config)
                          : *llm::newOpenAICompatibleClientWithConfig("openai", fake.base_url() + "/v1", "k", "m", config);
  llm::ChatOptions options;
  std::size_t streamed = 0;
  options.OnDelta = [&](const std::string& d) { streamed += d.size(); };
  const std::vector<llm::ChatMessage> messages{{.Role = "user", .Content = "hi"}};
  for (auto _ : state) {
    auto r = client->Chat(Context(), messages, options);
    if (!r || r->Message.ToolCalls.size() != 1) state.SkipWithError("the answer did not arrive whole");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recorded(kind, megabytes).bytes.size()));
}
BENCHMARK_CAPTURE(BM_Answer_Ours, anthropic, std::string("anthropic"))
    ->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Answer_Ours, openai, std::string("openai"))
    ->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Answer_SDK(benchmark::State& state, const std::string& kind) {
  const int megabytes = static_cast<int>(state.range(0));
  const std::string command = "node " + std::string(LUMETTO_SOURCE_DIR) + "/vesk/testkit/sdk_bench.mjs " + kind +
                              " " + answer_fake(kind, megabytes).base_url() + " 5";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = 0;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("the SDK did not read the answer");
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recorded(kind, megabytes).bytes.size()));
}
BENCHMARK_CAPTURE(BM_Answer_SDK, anthropic, std::string("anthropic"))
    ->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Answer_SDK, openai, std::string("openai"))
    ->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Only the redaction and log entries a stream of that size makes: the payload of
// every data line, and the delta of every text line.
void BM_Answer_LoggingOnly(benchmark::State& state, const std::string& kind) {
  const std::string& bytes = recorded(kind, static_cast<int>(state.range(0))).bytes;
  std::vector<std::string_view> payloads;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    std::string_view line(bytes.data() + at, end - at);
    if (line.starts_with("data: ")) payloads.push_back(line.substr(6));
    at = end + 1;
  }
  QuietLog quiet;
  for (auto _ : state) {
    for (std::string_view payload : payloads) {
      llm::logLLMStreamPayload(kind, payload);
      llm::logStreamDelta(kind, "llm stream delta", "the sky lifts a little, word 1234 ");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK_CAPTURE(BM_Answer_LoggingOnly, anthropic, std::string("anthropic"))
    ->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Answer_LoggingOnly, openai, std::string("openai"))
    ->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace lumetto::vesk

BENCHMARK_MAIN();
