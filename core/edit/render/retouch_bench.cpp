// The retouch stage at 24 MP over skin touching every pixel: its time and peak memory beside
// the detail stage's, OpenCV's guided filter (the same filter over whole-picture planes) and
// the vips command's Gaussian blur (a streaming pipeline over the same pixels).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/detail.h"
#include "core/edit/render/fold.h"
#include "core/edit/render/retouch.h"

namespace lumetto::render {
namespace {

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;  // 24 MP
constexpr float kFaceWidth = 2000;                      // a radius of 30 pixels at full size

const RgbImage& photo() {
  static const RgbImage p = render::bench::photo_like(kWidth, kHeight);
  return p;
}

// CPU seconds of all the process's threads so far.
double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Times `work` on a fresh copy of the photo each run (made outside the timing) and reports the
// peak resident memory it adds over the copy and the CPU time of all threads a run takes (the
// machine is shared, so wall time alone says little).
template <class Work>
void measure(benchmark::State& state, const Work& work) {
  RgbImage p;
  double added = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p = photo();
    render::bench::reset_peak_rss();
    const double before = render::bench::status_mb("VmRSS");
    const double cpu_before = process_cpu_s();
    state.ResumeTiming();
    work(p);
    benchmark::ClobberMemory();
    cpu += process_cpu_s() - cpu_before;
    added = std::max(added, render::bench::status_mb("VmHWM") - before);
  }
  state.counters["picture_MB"] = static_cast<double>(photo().pixels.size()) / 1e6;
  state.counters["added_peak_MB"] = added;
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
}

void BM_Retouch(benchmark::State& state) {
  const Mask skin(kWidth / 4, kHeight / 4, 255);
  const Mask eyes(kWidth / 4, kHeight / 4, 0);
  const edit::EditOp::Retouch op{100, 100, 100, 0, {}};
  measure(state, [&](RgbImage& p) { retouch_stage(p, op, skin, eyes, kFaceWidth, 1); });
}

void BM_DetailStage(benchmark::State& state) {
  const FoldedOps folded =
      fold_global_ops(edit::Recipe{{edit::EditOp::Denoise{100}, edit::EditOp::Sharpen{100, 2}}});
  measure(state, [&](RgbImage& p) { detail_stage(p, folded, 1); });
}

// cv::ximgproc::guidedFilter with the picture as its own guide, radius 30 and the stage's eps.
void BM_OpenCV_GuidedFilter(benchmark::State& state) {
  measure(state, [&](RgbImage& p) {
    const cv::Mat src(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_8UC3,
                      p.pixels.data());
    cv::Mat out;
    cv::ximgproc::guidedFilter(src, src, out, 30, 0.0025 * 255 * 255);
    benchmark::DoNotOptimize(out.data);
  });
}

// Runs a command without a shell and answers its peak resident size in MB, or -1.
double run_for_peak(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The vips command's Gaussian blur (sigma 10) of the photo in memory-backed storage; its peak
// is the child's own maximum resident size, start-up and the mapped input included.
void BM_Vips_GaussBlur(benchmark::State& state) {
  const std::string dir = "/dev/shm/lumetto-retouch-bench";
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir + "/in.raw").c_str(), "wb");
  std::fwrite(photo().pixels.data(), 1, photo().pixels.size(), f);
  std::fclose(f);
  run_for_peak({"vips", "rawload", dir + "/in.raw", dir + "/in.v", "6000", "4000", "3"});
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, run_for_peak({"vips", "gaussblur", dir + "/in.v", dir + "/out.v", "10"}));
    if (peak < 0) state.SkipWithError("vips failed");
  }
  std::filesystem::remove_all(dir);
  state.counters["child_peak_MB"] = peak;
}

BENCHMARK(BM_Retouch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DetailStage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenCV_GuidedFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Vips_GaussBlur)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumetto::render
