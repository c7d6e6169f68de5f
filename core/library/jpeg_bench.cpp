// A 24-megapixel photo: our decode (load_photo), the decodes reduced in the DCT for a 400-pixel
// preview and for the 2048-pixel analysis proxy (load_photo_within) and the q85 encode
// (encode_jpeg), beside libjpeg-turbo's own djpeg and cjpeg programs on the same files.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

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

// This run's own files (the machine is shared), removed at exit.
struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("lumetto-jpeg-bench-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::string bench_file(const char* name) {
  static const Folder folder;
  return (folder.path / name).string();
}

const std::string& jpeg_file() {
  static const std::string path = [] {
    std::string p = bench_file("24mp.jpg");
    auto bytes = library::encode_jpeg(photo(), 90);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return p;
  }();
  return path;
}

const std::string& ppm_file() {
  static const std::string path = [] {
    std::string p = bench_file("24mp.ppm");
    std::ofstream out(p, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(photo().pixels.data()), photo().pixels.size());
    return p;
  }();
  return path;
}

// Runs the program once; its processor time (process start included) is added to the counter
// "child_cpu_ms", the figure to hold beside our benchmarks' CPU column on a busy machine.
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
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the program failed");
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  state.counters["child_cpu_ms"] = benchmark::Counter(
      state.counters["child_cpu_ms"].value + ms(usage.ru_utime) + ms(usage.ru_stime),
      benchmark::Counter::kAvgIterations);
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

// 6000 x 4000 inside 400 (a first preview) decodes at 1/8, inside 2048 (the proxy) at 3/8.
void BM_LoadPhotoWithin(benchmark::State& state) {
  const std::string& path = jpeg_file();
  for (auto _ : state) {
    auto loaded = image_io::load_photo_within(path, static_cast<std::uint32_t>(state.range(0)));
    if (!loaded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadPhotoWithin)->Arg(400)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DjpegScaled(benchmark::State& state) {
  const std::string& path = jpeg_file();
  const std::string scale = std::to_string(state.range(0)) + "/8";
  for (auto _ : state) run(state, {"djpeg", "-scale", scale, "-outfile", "/dev/null", path});
}
BENCHMARK(BM_DjpegScaled)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
