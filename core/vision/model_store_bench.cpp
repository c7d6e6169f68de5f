// The model store's digest beside sha256sum over one 200 MB file, and its download beside
// curl -o from a loopback server, in time and in the peak memory of a process doing only that.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/testing/fake_server.h"
#include "core/library/test_support.h"
#include "core/vision/models.h"

namespace {
namespace fs = std::filesystem;

// Made on the first call and kept for the whole run; main removes it. The process id in the name
// keeps parallel runs apart.
const fs::path& weights() {
  static const fs::path path = [] {
    fs::path file = fs::temp_directory_path() / ("lumetto-sha-bench-" + std::to_string(::getpid()));
    std::ofstream out(file, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    // 131 and 251 share no factor, so the pattern passes through all 251 values before it repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 200; ++i) {
      // The first byte carries the block's number, so the 200 blocks of 1 MiB differ from each
      // other.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return file;
  }();
  return path;
}

void BM_file_sha256(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = lumetto::models::file_sha256(weights());
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(weights())));
}
// Wall time, here and for the rivals: the CPU time of a child process does not count towards this
// one, so only elapsed time compares fairly.
BENCHMARK(BM_file_sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + weights().string() + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    // Room for the 64 hex digits of a SHA-256 and a closing zero; reading fewer than 64 means the
    // command failed.
    char line[65] = {};
    if (pipe == nullptr || std::fread(line, 1, 64, pipe) != 64) state.SkipWithError("sha256sum");
    // Waits for the child to end, so its whole life is inside the measured time.
    if (pipe != nullptr) ::pclose(pipe);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(weights())));
}
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 64 MB file served from memory on 127.0.0.1.
struct Hub {
  lumetto::http::testing::FakeServer server;
  lumetto::models::ModelSpec spec;
  fs::path dir = fs::temp_directory_path() / ("lumetto-download-bench-" + std::to_string(::getpid()));
  // The body goes to a scratch file first because file_sha256 works on files, and the spec needs
  // the digest of exactly what the server will send.
  Hub() {
    std::string body(std::size_t{64} << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    const fs::path scratch = dir / "scratch";
    fs::create_directories(dir);
    // The unnamed stream closes at the end of this statement, so the file is complete when it is
    // hashed.
    std::ofstream(scratch, std::ios::binary) << body;
    spec = {.name = "bench",
            .label = "bench",
            .repository = "owner/bench",
            .revision = "0123456789abcdef0123456789abcdef01234567",
            .package = "B.mlpackage",
            .files = {{"B.mlpackage/model.onnx", *lumetto::models::file_sha256(scratch), body.size()}}};
    fs::remove(scratch);
    lumetto::http::testing::FakeReply reply;
    // Moved only now, as the spec above still needed the body's size.
    reply.body = std::move(body);
    // The path has the form repository, "resolve", revision, file; it must agree with the spec,
    // from which download_model gets those parts, and with the address built for curl.
    server.route("GET", "/owner/bench/resolve/" + spec.revision + "/B.mlpackage/model.onnx",
                 [reply](const auto&) { return reply; });
  }
  ~Hub() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on first use, so the child process, which never calls it, starts no server and holds no 64
// MB body that would distort its peak.
Hub& hub() {
  static Hub h;
  return h;
}

void BM_download_model(benchmark::State& state) {
  Hub& h = hub();
  for (auto _ : state) {
    // Each round starts without the model folder, so no round can profit from the one before.
    fs::remove_all(h.dir / "model");
    auto done = lumetto::models::download_model(h.spec, h.dir / "model", h.server.base_url(), {});
    if (!done) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.spec.files[0].size));
}
BENCHMARK(BM_download_model)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_curl(benchmark::State& state) {
  Hub& h = hub();
  const std::string command = "curl -s -o '" + (h.dir / "curl.onnx").string() + "' '" +
                              h.server.base_url() + "/owner/bench/resolve/" + h.spec.revision +
                              "/B.mlpackage/model.onnx'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(h.spec.files[0].size));
}
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads Linux's link to the running program, so the child is this same binary.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// The same download in a fresh process of this program, beside curl in its own: both should
// stay far below the file's 64 MB, whatever its size.
void BM_download_model_peak_memory(benchmark::State& state) {
  Hub& h = hub();
  double peak = 0;
  for (auto _ : state) {
    fs::remove_all(h.dir / "model");
    // The order is a contract with download_child: flag, server address, target folder, digest.
    // With the program's path that makes the five arguments main tests for.
    peak = lumetto::library::testing::child_peak_mib({self_path(), "--download", h.server.base_url(),
                           (h.dir / "model").string(), h.spec.files[0].sha256},
                          h.dir / "peak");
    if (peak < 0) state.SkipWithError("download child failed");
  }
  // The value of the last round, not the largest or the mean.
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_download_model_peak_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_curl_peak_memory(benchmark::State& state) {
  Hub& h = hub();
  double peak = 0;
  for (auto _ : state) {
    peak = lumetto::library::testing::child_peak_mib({"/usr/bin/curl", "-s", "-o", (h.dir / "curl.onnx").string(),
                           h.server.base_url() + "/owner/bench/resolve/" + h.spec.revision +
                               "/B.mlpackage/model.onnx"},
                          h.dir / "peak");
    if (peak < 0) state.SkipWithError("curl failed");
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_curl_peak_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The child's side of the memory benchmark: one download, nothing else.
int download_child(char** argv) {
  // Must match the spec in Hub; only the digest is passed in, while the size is repeated here as
  // 64 << 20 = 67108864 bytes.
  lumetto::models::ModelSpec spec{.name = "bench",
                                  .label = "bench",
                                  .repository = "owner/bench",
                                  .revision = "0123456789abcdef0123456789abcdef01234567",
                                  .package = "B.mlpackage",
                                  .files = {{"B.mlpackage/model.onnx", argv[4], std::uint64_t{64} << 20}}};
  return lumetto::models::download_model(spec, argv[3], argv[2], {}) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the benchmark library sees the arguments, so the child runs no benchmarks and its
  // memory is that of the download.
  if (argc == 5 && std::string_view(argv[1]) == "--download") return download_child(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(weights(), ignored);
  return 0;
}
