// Depth blur of a 24 MP photo, beside OpenCV enlarging four small levels to full size (the
// least work a full-size mix of four enlarged levels needs), with the memory the stage adds.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <optional>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/depth_blur.h"

namespace {

using namespace lumetto;
using render::Mask;
using render::RgbImage;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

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
  RgbImage picture = render::bench::photo_like(kWidth, kHeight);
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
    render::bench::reset_peak_rss();
    const double before = render::bench::status_mb("VmRSS");
    state.ResumeTiming();
    render::depth_blur(p, 50, 30, in.depth, focus);
    state.PauseTiming();
    added = std::max(added, render::bench::status_mb("VmHWM") - before);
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
