// Depth blur of a 24 MP photo, beside OpenCV enlarging four small levels to full size (the
// least work a full-size mix of four enlarged levels needs), with the memory the stage adds.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "core/edit/render/depth_blur.h"

namespace {

using namespace lumetto;
using render::Mask;
using render::RgbImage;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

// One line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts a new peak of the resident size at the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

RgbImage photo_like(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = p.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const int n = static_cast<int>(rng() % 17) - 8;
      row[x * 3] = static_cast<std::uint8_t>(std::clamp<int>(x * 255 / w + n, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp<int>(y * 255 / h + n, 0, 255));
      row[x * 3 + 2] =
          static_cast<std::uint8_t>(std::clamp<int>((x + y) * 128 / (w + h) + 64 + n, 0, 255));
    }
  }
  return p;
}

// Near at the bottom, far at the top, with a nearer subject in the middle, at the quarter size
// a depth model gives.
Mask depth_map() {
  Mask d(kWidth / 4, kHeight / 4);
  for (std::uint32_t y = 0; y < d.height; ++y) {
    for (std::uint32_t x = 0; x < d.width; ++x) {
      const bool subject = x > d.width / 3 && x < d.width * 2 / 3 && y > d.height / 4;
      d.row(y)[x] = subject ? 230 : static_cast<std::uint8_t>(y * 200 / d.height);
    }
  }
  return d;
}

Mask focus_box() {
  Mask m(kWidth, kHeight, 0);
  for (std::uint32_t y = kHeight / 4; y < kHeight; ++y) {
    std::fill_n(m.row(y) + kWidth / 3, kWidth / 3, 255);
  }
  return m;
}

struct Inputs {
  RgbImage picture = photo_like(kWidth, kHeight);
  Mask depth = depth_map();
  Mask focus = focus_box();
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_DepthBlur(benchmark::State& state) {
  const Inputs& in = inputs();
  const bool with_focus = state.range(0) != 0;
  const std::optional<Mask> focus = with_focus ? std::optional<Mask>(in.focus) : std::nullopt;
  RgbImage p = in.picture;
  double added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p = in.picture;
    reset_peak();
    const double before = status_mb("VmRSS");
    state.ResumeTiming();
    render::depth_blur(p, 50, 30, in.depth, focus);
    state.PauseTiming();
    added = std::max(added, status_mb("VmHWM") - before);
    state.ResumeTiming();
  }
  // Peak resident size the stage adds over the picture and its inputs.
  state.counters["added_peak_MB"] = added;
  state.SetLabel(with_focus ? "6000x4000, focus box" : "6000x4000, no focus mask");
}

void BM_OpenCV_EnlargeFourLevels(benchmark::State& state) {
  const cv::Mat small(400, 600, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat levels[4];
  for (auto _ : state) {
    for (cv::Mat& level : levels) {
      cv::resize(small, level, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    }
  }
  state.SetLabel("600x400 -> 6000x4000, 4 times");
}

BENCHMARK(BM_DepthBlur)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_EnlargeFourLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
