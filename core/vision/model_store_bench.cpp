// The model store's digest beside sha256sum over one 200 MB file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/vision/models.h"

namespace {
namespace fs = std::filesystem;

const fs::path& weights() {
  static const fs::path path = [] {
    fs::path file = fs::temp_directory_path() / ("lumetto-sha-bench-" + std::to_string(::getpid()));
    std::ofstream out(file, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 200; ++i) {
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
BENCHMARK(BM_file_sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + weights().string() + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[65] = {};
    if (pipe == nullptr || std::fread(line, 1, 64, pipe) != 64) state.SkipWithError("sha256sum");
    if (pipe != nullptr) ::pclose(pipe);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(weights())));
}
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(weights(), ignored);
  return 0;
}
