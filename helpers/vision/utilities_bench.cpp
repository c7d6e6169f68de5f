// extent over a 48-megapixel mask beside OpenCV's threshold, count and bounding box.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "helpers/vision/utilities.h"

namespace {

// The disc lies wholly inside the picture and covers about a fifth of it, so both outcomes of the
// 0.5 test occur in quantity.
cv::Mat bigMask() {
  cv::Mat mask(6000, 8000, CV_32F, cv::Scalar(0));
  cv::circle(mask, {3000, 2500}, 1800, cv::Scalar(1), cv::FILLED);
  return mask;
}

void BM_Extent(benchmark::State& state) {
  // Built before the loop, so filling the mask is not timed.
  cv::Mat mask = bigMask();
  for (auto _ : state) benchmark::DoNotOptimize(lumetto::vision_helper::extent(mask));
}
BENCHMARK(BM_Extent)->Unit(benchmark::kMillisecond);

void BM_OpenCvThresholdCountBox(benchmark::State& state) {
  cv::Mat mask = bigMask();
  for (auto _ : state) {
    // Allocates a byte mask, which the next two calls each scan, where `extent` needs a single
    // pass.
    cv::Mat above = mask > 0.5f;
    int count = cv::countNonZero(above);
    cv::Rect box = cv::boundingRect(above);
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(box);
  }
}
BENCHMARK(BM_OpenCvThresholdCountBox)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
