// Straighten + crop, masks, quarter turns and flips beside OpenCV on the same pictures (24 MP and
// 2048 px), on the whole pool and on one thread.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/geometry.h"

namespace {

using namespace lumetto;
using render::RgbImage;

// Arguments: (picture, threads): picture 0 is 6000 x 4000, 1 is 2048 x 1365; threads 0 is the
// whole pool.
const RgbImage& picture(const benchmark::State& state) {
  // Both pictures are built on the first call, whichever one is asked for, and then live until the
  // program ends. Callers fetch their picture before the timed loop, so this cost stays out of the
  // results.
  static const RgbImage large = render::bench::photo_like(6000, 4000);
  static const RgbImage preview = render::bench::photo_like(2048, 1365);
  return state.range(0) == 0 ? large : preview;
}

// The green channel as a mask of the same size.
render::Mask grey(const RgbImage& p) {
  render::Mask m(p.width, p.height);
  // Pixels are packed three bytes each, so green of pixel i is byte i * 3 + 1: pixel 2 reads byte
  // 7.
  for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = p.pixels[i * 3 + 1];
  return m;
}

const render::Mask& mask(const benchmark::State& state) {
  static const render::Mask large = grey(render::bench::photo_like(6000, 4000));
  static const render::Mask preview = grey(render::bench::photo_like(2048, 1365));
  return state.range(0) == 0 ? large : preview;
}

// Holds both libraries to the same thread count while it lives, so each benchmark creates one
// first and keeps it until it returns.
struct ThreadLimit {
  explicit ThreadLimit(const benchmark::State& state) {
    const auto n = static_cast<int>(state.range(1));
    // TBB's limit lasts as long as the control object, so for n = 0 none is created and the pool
    // stays as it is.
    if (n != 0) tbb_limit.emplace(tbb::global_control::max_allowed_parallelism, n);
    // OpenCV takes 0 as "no threading" and a negative number as its default, so 0 has to be turned
    // into -1 here.
    cv::setNumThreads(n == 0 ? -1 : n);
  }
  ~ThreadLimit() { cv::setNumThreads(-1); }
  std::optional<tbb::global_control> tbb_limit;
};

// Called after the timed loop, when the iteration count is final. Arguments (1, 1) give the label
// "2048x1365 1 thread".
void label(benchmark::State& state) {
  const RgbImage& p = picture(state);
  state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height) +
                 (state.range(1) == 0 ? "" : " " + std::to_string(state.range(1)) + " thread"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
}

// Wraps the pixels without copying, so the picture must outlive the Mat. The const_cast is there
// because the constructor takes a writable pointer; use the result as a source only.
cv::Mat as_mat(const RgbImage& p) {
  return cv::Mat(static_cast<int>(p.height), static_cast<int>(p.width), CV_8UC3,
                 const_cast<std::uint8_t*>(p.pixels.data()));
}

// The angle is repeated with its sign turned as -5.0 in warp_matrix(), so change both together or
// the two sides no longer do the same work.
geometry::Geometry tilt() {
  geometry::Geometry g;
  g.degrees = 5;
  return g;
}

void BM_StraightenCrop(benchmark::State& state) {
  const ThreadLimit limit(state);
  const RgbImage& p = picture(state);
  for (auto _ : state) benchmark::DoNotOptimize(geometry::apply_geometry(p, tilt()));
  label(state);
}

// The same frame and matrix: the straightened frame centred on the picture, turned by 5 degrees.
cv::Mat warp_matrix(const RgbImage& p, geometry::Size frame) {
  // OpenCV counts positive angles counter-clockwise, so -5 matches 5 degrees clockwise here. The
  // centre is in pixel indices: 6000 columns have theirs at 2999.5.
  cv::Mat rot =
      cv::getRotationMatrix2D(cv::Point2f((p.width - 1) / 2.0f, (p.height - 1) / 2.0f), -5.0, 1.0);
  // Moves the picture's centre onto the frame's. For 4000 columns and a frame of 3594 the shift is
  // 203, taking 1999.5 to 1796.5, which is (3594 - 1) / 2.
  rot.at<double>(0, 2) -= (p.width - frame.width) / 2.0;
  rot.at<double>(1, 2) -= (p.height - frame.height) / 2.0;
  return rot;
}

void BM_OpenCV_WarpAffine(benchmark::State& state) {
  const ThreadLimit limit(state);
  const RgbImage& p = picture(state);
  const geometry::Size frame = geometry::straightened_size(tilt(), {p.width, p.height});
  const cv::Mat rot = warp_matrix(p, frame);
  const cv::Mat src = as_mat(p);
  // Declared outside the loop, so the warp allocates the output once and later iterations write
  // into the same buffer.
  cv::Mat dst;
  for (auto _ : state) {
    cv::warpAffine(src, dst, rot, cv::Size(frame.width, frame.height), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
  }
  label(state);
}

// Into a new picture each time, as ours must return one.
void BM_OpenCV_WarpAffine_NewMat(benchmark::State& state) {
  const ThreadLimit limit(state);
  const RgbImage& p = picture(state);
  const geometry::Size frame = geometry::straightened_size(tilt(), {p.width, p.height});
  const cv::Mat rot = warp_matrix(p, frame);
  const cv::Mat src = as_mat(p);
  for (auto _ : state) {
    cv::Mat dst;
    cv::warpAffine(src, dst, rot, cv::Size(frame.width, frame.height), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
  }
  label(state);
}

void BM_TransformMask(benchmark::State& state) {
  const ThreadLimit limit(state);
  const render::Mask& m = mask(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(geometry::transform_mask(m, m.width, m.height, tilt()));
  }
  label(state);
}

void BM_OpenCV_WarpAffineMask(benchmark::State& state) {
  const ThreadLimit limit(state);
  const render::Mask& m = mask(state);
  const geometry::Size frame = geometry::straightened_size(tilt(), {m.width, m.height});
  // Only the picture's width and height enter the matrix, and they equal the mask's for the same
  // argument.
  const cv::Mat rot = warp_matrix(picture(state), frame);
  const cv::Mat src(static_cast<int>(m.height), static_cast<int>(m.width), CV_8UC1,
                    const_cast<std::uint8_t*>(m.values.data()));
  cv::Mat dst;
  for (auto _ : state) {
    cv::warpAffine(src, dst, rot, cv::Size(frame.width, frame.height), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
  }
  label(state);
}

void BM_QuarterTurn(benchmark::State& state) {
  const ThreadLimit limit(state);
  const RgbImage& p = picture(state);
  geometry::Geometry g;
  g.quarter_turns = 1;
  for (auto _ : state) benchmark::DoNotOptimize(geometry::apply_geometry(p, g));
  label(state);
}

void BM_OpenCV_Rotate90(benchmark::State& state) {
  const ThreadLimit limit(state);
  // picture() returns a reference to a static, so the wrapped pointer stays valid for the whole
  // run.
  const cv::Mat src = as_mat(picture(state));
  cv::Mat dst;
  for (auto _ : state) cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
  label(state);
}

void BM_FlipHorizontal(benchmark::State& state) {
  const ThreadLimit limit(state);
  const RgbImage& p = picture(state);
  geometry::Geometry g;
  g.horizontal = true;
  for (auto _ : state) benchmark::DoNotOptimize(geometry::apply_geometry(p, g));
  label(state);
}

void BM_OpenCV_Flip(benchmark::State& state) {
  const ThreadLimit limit(state);
  const cv::Mat src = as_mat(picture(state));
  cv::Mat dst;
  // Flip code 1 mirrors left and right, the counterpart of `horizontal`.
  for (auto _ : state) cv::flip(src, dst, 1);
  label(state);
}

void cases(benchmark::internal::Benchmark* b) {
  // Four runs per benchmark: each picture with the whole pool and with one thread. Wall time is
  // needed because work done on pool threads would not show in the main thread's CPU time.
  b->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StraightenCrop)->Apply(cases);
BENCHMARK(BM_OpenCV_WarpAffine)->Apply(cases);
BENCHMARK(BM_OpenCV_WarpAffine_NewMat)->Apply(cases);
BENCHMARK(BM_TransformMask)->Apply(cases);
BENCHMARK(BM_OpenCV_WarpAffineMask)->Apply(cases);
BENCHMARK(BM_QuarterTurn)->Apply(cases);
BENCHMARK(BM_OpenCV_Rotate90)->Apply(cases);
BENCHMARK(BM_FlipHorizontal)->Apply(cases);
BENCHMARK(BM_OpenCV_Flip)->Apply(cases);

}  // namespace
