// A 24-megapixel photo: our decode (load_photo) and q85 encode (encode_jpeg)
// beside libjpeg-turbo's own djpeg and cjpeg programs on the same files.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/library/jpeg_encode.h"
#include "core/library/photo_loader.h"

extern char** environ;

namespace {

using namespace lumetto;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

// Smooth gradients with fine noise, so the entropy coder has photo-like work.
const render::RgbImage& photo() {
  static const render::RgbImage img = [] {
    render::RgbImage p(kWidth, kHeight);
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::uint8_t* row = p.row(y);
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        int noise = int(rng() % 17) - 8;
        row[x * 3] = std::uint8_t(std::clamp(int(x * 255 / kWidth) + noise, 0, 255));
        row[x * 3 + 1] = std::uint8_t(std::clamp(int(y * 255 / kHeight) + noise, 0, 255));
        row[x * 3 + 2] = std::uint8_t(std::clamp(int((x ^ y) & 0xFF) / 2 + 64 + noise, 0, 255));
      }
    }
    return p;
  }();
  return img;
}

const std::string& jpeg_file() {
  static const std::string path = [] {
    std::string p = "/tmp/lumetto_bench_24mp.jpg";
    auto bytes = library::encode_jpeg(photo(), 90);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return p;
  }();
  return path;
}

const std::string& ppm_file() {
  static const std::string path = [] {
    std::string p = "/tmp/lumetto_bench_24mp.ppm";
    std::ofstream out(p, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(photo().pixels.data()), photo().pixels.size());
    return p;
  }();
  return path;
}

void run(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start the program");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the program failed");
}

void BM_LoadPhoto(benchmark::State& state) {
  const std::string& path = jpeg_file();
  for (auto _ : state) {
    auto loaded = image_io::load_photo(path);
    if (!loaded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Djpeg(benchmark::State& state) {
  const std::string& path = jpeg_file();
  for (auto _ : state) run(state, {"djpeg", "-outfile", "/dev/null", path});
}
BENCHMARK(BM_Djpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJpegQ85(benchmark::State& state) {
  const render::RgbImage& p = photo();
  for (auto _ : state) {
    auto bytes = library::encode_jpeg(p, 85);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeJpegQ85)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CjpegQ85(benchmark::State& state) {
  const std::string& path = ppm_file();
  for (auto _ : state) {
    run(state, {"cjpeg", "-quality", "85", "-sample", "1x1", "-outfile", "/dev/null", path});
  }
}
BENCHMARK(BM_CjpegQ85)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
