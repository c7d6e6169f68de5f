// Gaussian blur beside OpenCV's, and a small blur region on a large picture.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

#include "core/edit/render/background.h"
#include "core/edit/render/detail.h"

namespace lumetto::render {
namespace {

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;  // 24 MP

// The fixed seed gives every run the same plane, with values of 0 to 1 in steps of 1/255.
spatial::Plane noise_plane() {
  spatial::Plane plane(std::size_t{kWidth} * kHeight);
  std::mt19937 rng(1);
  for (float& v : plane) v = static_cast<float>(rng() & 0xFF) / 255.0f;
  return plane;
}

void BM_GaussianBlur(benchmark::State& state) {
  const spatial::Plane plane = noise_plane();
  // Benchmark arguments are whole numbers, so sigma is passed in tenths: 12 means 1.2 and 40 means
  // 4, the sigmas the detail stage uses for luma and chroma at scale 1.
  const float sigma = static_cast<float>(state.range(0)) / 10;
  for (auto _ : state)
    benchmark::DoNotOptimize(spatial::gaussian_blur(plane, kWidth, kHeight, sigma));
}

// On one thread, beside OpenCV's single-threaded filter.
void BM_GaussianBlur_OneThread(benchmark::State& state) {
  const spatial::Plane plane = noise_plane();
  const float sigma = static_cast<float>(state.range(0)) / 10;
  // An arena with one slot leaves the blur's parallel loops to the calling thread alone.
  tbb::task_arena one(1);
  for (auto _ : state)
    one.execute(
        [&] { benchmark::DoNotOptimize(spatial::gaussian_blur(plane, kWidth, kHeight, sigma)); });
}

void BM_CvGaussianBlur(benchmark::State& state) {
  spatial::Plane plane = noise_plane();
  const double sigma = static_cast<double>(state.range(0)) / 10;
  // The same radius rule as gaussian_reach in detail.cpp, so both blurs sum equally many samples:
  // sigma 4 gives k = 10 and a window of 21.
  const int k = std::max(static_cast<int>(std::ceil(2.5 * sigma)), 1);
  // The matrix only points at the plane's memory, so the plane must outlive it. OpenCV takes rows
  // before columns.
  const cv::Mat src(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_32F, plane.data());
  cv::Mat dst;
  for (auto _ : state)
    cv::GaussianBlur(src, dst, cv::Size(2 * k + 1, 2 * k + 1), sigma, sigma, cv::BORDER_REPLICATE);
}

RgbImage noise_picture() {
  RgbImage picture(kWidth, kHeight);
  std::mt19937 rng(2);
  for (std::uint8_t& b : picture.pixels) b = static_cast<std::uint8_t>(rng());
  return picture;
}

// The same luma weights as the detail stage uses.
constexpr auto luma = [](float r, float g, float b) {
  return 0.2126f * r + 0.7152f * g + 0.0722f * b;
};

// The luma plane of a picture, on the pool (0) or on one thread (1).
void BM_PixelPlane(benchmark::State& state) {
  const RgbImage picture = noise_picture();
  // Any nonzero argument means one thread; 0 lets TBB choose the arena's size.
  tbb::task_arena arena(state.range(0) ? 1 : tbb::task_arena::automatic);
  for (auto _ : state)
    arena.execute([&] { benchmark::DoNotOptimize(spatial::pixel_plane(picture, luma)); });
}

// The same plane through OpenCV: bytes to floats / 255, then the weighted sum of the channels.
void BM_CvPixelPlane(benchmark::State& state) {
  RgbImage picture = noise_picture();
  // No row step is given, so OpenCV reads the rows as packed, width x 3 bytes each.
  const cv::Mat src(static_cast<int>(kHeight), static_cast<int>(kWidth), CV_8UC3,
                    picture.pixels.data());
  // Declared outside the loop so that the first iteration allocates them and later ones reuse the
  // memory.
  cv::Mat units, plane;
  for (auto _ : state) {
    src.convertTo(units, CV_32FC3, 1 / 255.0);
    // A matrix of one row and three columns turns three channels into one; the weights stand in
    // red, green, blue order to match the picture.
    cv::transform(units, plane, cv::Matx13f(0.2126f, 0.7152f, 0.0722f));
  }
}

// A 300 x 200 region costs its own size, not the picture's.
void BM_BlurRegion(benchmark::State& state) {
  RgbImage picture = noise_picture();
  // Sizes are fractions of the picture: 0.05 x 6000 = 300 and 0.05 x 4000 = 200.
  const edit::BlurRegion region{edit::Shape::Ellipse,
                                0.4f,
                                0.4f,
                                0.05f,
                                0.05f,
                                state.range(0) ? edit::BlurStyle::Pixelate : edit::BlurStyle::Blur,
                                80};
  for (auto _ : state) blur_region(picture, region);
}

// Real time is measured because the work is spread over pool threads, whose time the calling
// thread's CPU clock would miss.
BENCHMARK(BM_GaussianBlur)->Arg(12)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussianBlur_OneThread)
    ->Arg(12)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CvGaussianBlur)->Arg(12)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixelPlane)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvPixelPlane)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument 0 times the blur style and 1 the pixelate style.
BENCHMARK(BM_BlurRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace lumetto::render
