// RedactText beside perl running the same substitutions, and a 50 MB loopback
// stream through our transport and line reader beside the curl tool.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace lumetto::vesk

BENCHMARK_MAIN();
