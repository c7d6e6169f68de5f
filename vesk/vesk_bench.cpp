// RedactText beside perl running the same substitutions; a 50 MB loopback
// stream through our transport and line reader beside the curl tool; recorded
// Anthropic and OpenAI answers of 1 and 5 MB read by our clients beside the
// official SDKs reading the same bytes from the fake, and what redaction and
// logging of those streams cost on their own; the stream-json reader on 10 MB
// beside `jq -c .`; the Codex folding of a 5 MB Responses stream beside the
// openai SDK reading the same bytes from the fake; a turn of the real Claude Code
// CLI through our client beside the same command line run from the shell.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/testing/checkout.h"
#include "vesk/anthropic.h"
#include "vesk/claude_code_cli.h"
#include "vesk/claude_code_stream.h"
#include "vesk/codex.h"
#include "vesk/files.h"
#include "vesk/log.h"
#include "vesk/openai.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/testkit/fake_llm.h"
#include "vesk/text.h"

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

// A Codex Responses answer of about `bytes`: text deltas in several messages (each
// message's closing item repeats its text, so it stays under the 1 MiB line),
// then one function call whose arguments come in pieces.
std::string codex_stream(std::size_t bytes) {
  int seq = 0;
  auto event = [&](const std::string& type, const std::string& rest) {
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\",\"sequence_number\":" + std::to_string(seq++) +
           "," + rest + "}\n\n";
  };
  const std::string head = R"("response":{"id":"resp_1","object":"response","created_at":1765800000,"model":"gpt-5.6-sol","output":[],"status":"in_progress","usage":null})";
  std::string out = event("response.created", head) + event("response.in_progress", head);
  int index = 0;
  for (; out.size() < bytes * 4 / 5; ++index) {
    const std::string at = R"("output_index":)" + std::to_string(index) + R"(,"item_id":"msg_)" + std::to_string(index) + "\"";
    out += event("response.output_item.added", R"("output_index":)" + std::to_string(index) +
                 R"(,"item":{"type":"message","id":"msg_)" + std::to_string(index) +
                 R"(","role":"assistant","status":"in_progress","content":[]})");
    out += event("response.content_part.added", at + R"(,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})");
    std::string text;
    for (int i = 0; text.size() < 200000 && out.size() < bytes * 4 / 5; ++i) {
      const std::string piece = "the sky lifts a little, word " + std::to_string(i) + " ";
      text += piece;
      out += event("response.output_text.delta", at + R"(,"content_index":0,"delta":")" + piece + R"(","logprobs":[])");
    }
    out += event("response.output_text.done", at + R"(,"content_index":0,"text":")" + text + R"(","logprobs":[])");
    out += event("response.content_part.done", at + R"(,"content_index":0,"part":{"type":"output_text","text":")" + text + R"(","annotations":[]})");
    out += event("response.output_item.done", R"("output_index":)" + std::to_string(index) +
                 R"(,"item":{"type":"message","id":"msg_)" + std::to_string(index) +
                 R"(","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" + text +
                 R"(","annotations":[]}]})");
  }
  const std::string at = R"("output_index":)" + std::to_string(index) + R"(,"item_id":"fc_1")";
  auto call = [&](const std::string& args, const char* status) {
    return R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"apply_edits","arguments":")" + args +
           R"(","status":")" + status + "\"}";
  };
  out += event("response.output_item.added", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + call("", "in_progress"));
  std::string args = R"({\"ops\":[)";
  out += event("response.function_call_arguments.delta", at + R"(,"delta":"{\"ops\":[")");
  while (out.size() < bytes) {
    const std::string piece = R"({\"op\":\"exposure\",\"ev\":0.25},)";
    args += piece;
    out += event("response.function_call_arguments.delta", at + R"(,"delta":")" + piece + "\"");
  }
  args += R"({\"op\":\"end\"}]})";
  out += event("response.function_call_arguments.delta", at + R"(,"delta":"{\"op\":\"end\"}]}")");
  out += event("response.function_call_arguments.done", at + R"(,"arguments":")" + args + "\"");
  out += event("response.output_item.done", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + call(args, "completed"));
  out += event("response.completed", R"("response":{"id":"resp_1","object":"response","created_at":1765800000,"model":"gpt-5.6-sol","output":[],"status":"completed","usage":{"input_tokens":900,"input_tokens_details":{"cached_tokens":0},"output_tokens":40000,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":40900}})");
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
    it->second.bytes = kind == "anthropic" ? anthropic_stream(size)
                       : kind == "codex"   ? codex_stream(size)
                                           : openai_stream(size);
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
    routes[kind == "anthropic" ? "POST /v1/messages"
           : kind == "codex"   ? "POST /backend-api/codex/responses"
                               : "POST /v1/chat/completions"] = JsonValue::array({reply});
    fake = std::make_unique<testkit::FakeLLM>(routes);
  }
  return *fake;
}

// The clients' key, long enough to be registered, so every log entry is also
// searched for it as in real use.
constexpr const char* kBenchKey = "sk-bench-0123456789abcdef";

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
  std::unique_ptr<llm::Client> client;
  if (kind == "anthropic") {
    client = llm::newAnthropicClientWithConfig(fake.base_url(), kBenchKey, "claude-haiku-4-5", config);
  } else if (kind == "codex") {
    const auth::CodexCredential credential{.AccessToken = kBenchKey, .Source = auth::CodexCredentialSource::Env};
    client = *llm::newOpenAICodexClientWithAuthConfig(
        fake.base_url() + "/backend-api", "gpt-5.6-sol", "", "", "", "", "",
        [credential] { return Expected<auth::CodexCredential>(credential); }, {}, config);
  } else {
    client = *llm::newOpenAICompatibleClientWithConfig("openai", fake.base_url() + "/v1", kBenchKey, "m", config);
  }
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
BENCHMARK_CAPTURE(BM_Answer_Ours, codex, std::string("codex"))
    ->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Answer_SDK(benchmark::State& state, const std::string& kind) {
  const int megabytes = static_cast<int>(state.range(0));
  const std::string command = "node " + lumetto::checkout::source_dir() + "/vesk/testkit/sdk_bench.mjs " + kind +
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
BENCHMARK_CAPTURE(BM_Answer_SDK, codex, std::string("codex"))
    ->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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
  secrets::process_registry().Add(kBenchKey);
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

// About 10 MB of stream-json: the turn recorded from the real CLI, its messages
// and tool runs repeated under fresh ids, its result last.
const std::string& stream_json_file() {
  static const std::string path = [] {
    const auto recorded = read_file(lumetto::checkout::source_dir() + "/vesk/testdata/claude_code/recorded_print.jsonl");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < recorded->size();) {
      const std::size_t end = recorded->find('\n', at);
      lines.push_back(recorded->substr(at, end - at));
      at = end + 1;
    }
    auto renamed = [](std::string line, int i) {
      for (const std::string id : {"msg_01", "msg_02", "toolu_01"}) {
        const std::string with = id + "_" + std::to_string(i);
        for (std::size_t at = 0; (at = line.find(id, at)) != std::string::npos; at += with.size()) {
          line.replace(at, id.size(), with);
        }
      }
      return line;
    };
    std::string out = lines.front() + "\n";
    for (int i = 0; out.size() < 10'000'000; ++i) {
      for (std::size_t k = 1; k + 1 < lines.size(); ++k) out += renamed(lines[k], i) + "\n";
    }
    out += lines.back() + "\n";
    const std::string file = (std::filesystem::temp_directory_path() / "vesk-bench-stream.jsonl").string();
    std::ofstream(file, std::ios::binary) << out;
    return file;
  }();
  return path;
}

void BM_StreamJSON10MB_Ours(benchmark::State& state) {
  const std::string bytes = *read_file(stream_json_file(), 64 << 20);
  std::size_t deltas = 0, tools = 0;
  llm::ChatOptions options;
  options.OnDelta = [&](const std::string&) { ++deltas; };
  options.OnProviderTool = [&](const llm::ProviderToolEvent&) { ++tools; };
  for (auto _ : state) {
    llm::ClaudeCodeStreamReader reader(options);
    for (std::size_t at = 0; at < bytes.size(); at += 64 << 10) reader.Feed(std::string_view(bytes).substr(at, 64 << 10));
    const auto result = reader.Finish();
    if (result.Err || result.Response.ProviderExecutedTools.empty()) state.SkipWithError("the stream was not read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StreamJSON10MB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StreamJSON10MB_Jq(benchmark::State& state) {
  const std::string command = "jq -c . " + stream_json_file() + " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("jq failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(stream_json_file())));
}
BENCHMARK(BM_StreamJSON10MB_Jq)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// CPU seconds of this process and of its children that have been waited for: the
// CLI's own start-up dominates a turn, and it runs in a child.
double cpu_seconds() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `sh -c "claude <args> < /dev/null > /dev/null"` with exactly `env`; true when it exits 0.
bool run_from_shell(const std::string& cli, const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<std::string>& env) {
  std::string command = "cd " + shell_quoted(dir) + " && exec " + shell_quoted(cli);
  for (const std::string& a : args) command += " " + shell_quoted(a);
  command += " < /dev/null > /dev/null";
  std::vector<std::string> argv_text = {"sh", "-c", command};
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A plain turn of the real CLI (node_modules) against the fake Anthropic API: our
// client, then the very command line it runs started from the shell, alternating so
// that both see the same machine load. Runs only where nothing but loopback is
// reachable (vesk/testkit/loopback_only.sh).
void BM_ClaudeCodeTurn_OursBesideShell(benchmark::State& state) {
  if (env("VESK_LOOPBACK_ONLY") != "1") {
    state.SkipWithError("run through vesk/testkit/loopback_only.sh");
    return;
  }
  const std::string events[] = {
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the sky lifts a little"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})",
      R"({"type":"message_stop"})"};
  std::string body;
  for (const std::string& e : events) body += "event: " + parse_json(e)->at("type").get<std::string>() + "\ndata: " + e + "\n\n";
  testkit::FakeLLM fake(JsonValue{{"POST /v1/messages", JsonValue::array({{{"status", 200},
      {"headers", {{"content-type", "text/event-stream"}}}, {"body", body}}})}});

  const std::string root = (std::filesystem::temp_directory_path() / "vesk-bench-claude").string();
  std::filesystem::remove_all(root);
  for (const char* d : {"home", "config", "work"}) std::filesystem::create_directories(root + "/" + d);
  const std::string cli = lumetto::checkout::source_dir() + "/node_modules/.bin/claude";
  const std::vector<std::string> base = {"PATH=" + env("PATH"), "HOME=" + root + "/home",
                                         "CLAUDE_CONFIG_DIR=" + root + "/config", "ANTHROPIC_BASE_URL=" + fake.base_url(),
                                         "ANTHROPIC_API_KEY=sk-ant-bench-0123456789"};
  llm::ClaudeCodeCLIClient client(cli, root + "/work", "sonnet", [base] { return base; });
  const std::vector<llm::ChatMessage> messages{{.Role = "user", .Content = "say hi"}};
  llm::ChatOptions options;
  options.OnDelta = [](const std::string&) {};

  // The same command line and environment as our client's run.
  std::vector<std::string> args = client.sessionArgs("", options);
  auto shared = llm::callArgs(messages, options);
  args.insert(args.end(), shared->args.begin(), shared->args.end());
  args.push_back(llm::buildClaudeCodeCLIPrompt(messages));
  const std::vector<std::string> shell_env = llm::claudeCodeCLIEnv(base);

  auto ours = [&] {
    auto r = client.Chat(Context(), messages, options);
    return r && r->Message.Content == "the sky lifts a little";
  };
  auto shell = [&] { return run_from_shell(cli, args, root + "/work", shell_env); };
  if (!ours() || !shell()) {  // the CLI's first start writes its files
    state.SkipWithError("the CLI did not answer");
    return;
  }
  double ours_cpu = 0, shell_cpu = 0, ours_wall = 0, shell_wall = 0;
  auto timed = [](const auto& run, double& cpu, double& wall) {
    const double c = cpu_seconds();
    const auto w = std::chrono::steady_clock::now();
    const bool ok = run();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w).count();
    cpu += cpu_seconds() - c;
    return ok;
  };
  for (auto _ : state) {
    if (!timed(ours, ours_cpu, ours_wall) || !timed(shell, shell_cpu, shell_wall)) state.SkipWithError("a run failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms"] = 1000 * ours_cpu / n;
  state.counters["shell_cpu_ms"] = 1000 * shell_cpu / n;
  state.counters["cpu_ratio"] = ours_cpu / shell_cpu;
  state.counters["ours_wall_ms"] = 1000 * ours_wall / n;
  state.counters["shell_wall_ms"] = 1000 * shell_wall / n;
  state.counters["wall_ratio"] = ours_wall / shell_wall;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ClaudeCodeTurn_OursBesideShell)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace lumetto::vesk

BENCHMARK_MAIN();
