// Ours beside OpenCV (and the vips command) on the same pictures: 24 MP and 2048 px wide.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/box_blur.h"
#include "core/edit/render/color_pass.h"
#include "core/edit/render/fold.h"
#include "core/edit/render/render_recipe.h"
#include "core/edit/render/resample.h"

namespace {

using namespace lumetto;
using render::RgbImage;
using Op = edit::EditOp;

// The first call builds both pictures, whichever is asked for, and later calls return the same
// objects. Callers must copy before writing, or other benchmarks would run on changed pixels.
const RgbImage& picture(int which) {
  static const RgbImage large = render::bench::photo_like(6000, 4000);
  static const RgbImage preview = render::bench::photo_like(2048, 1365);
  return which == 0 ? large : preview;
}

// The Mat shares the picture's memory, so the picture must outlive it. The const_cast is only
// sound while the Mat serves as a source and is not written through.
cv::Mat as_mat(const RgbImage& p) {
  return cv::Mat(static_cast<int>(p.height), static_cast<int>(p.width), CV_8UC3,
                 const_cast<std::uint8_t*>(p.pixels.data()));
}

// Call it after the timing loop, when state.iterations() holds the final count that the throughput
// figure needs.
void label(benchmark::State& state) {
  const RgbImage& p = picture(static_cast<int>(state.range(0)));
  state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
}

// The vignette is not part of the colour pass: render_recipe runs it as a later stage, so it adds
// to the time of BM_PreviewTypicalRecipe.
edit::Recipe typical_recipe() {
  return {{Op::Exposure{0.4f}, Op::Contrast{20},
           Op::ToneCurve{{{0, 0.02f}, {0.3f, 0.26f}, {0.7f, 0.76f}, {1, 0.98f}}},
           Op::Hsl{edit::HslBand::Orange, 10, 20, 5}, Op::Hsl{edit::HslBand::Blue, -10, -30, 0},
           Op::Vignette{-30, 50}}};
}

// Every pixel an independent random colour: the worst case for anything that caches colours.
RgbImage noise(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  // A fixed seed gives the same bytes on each run, so timings of different builds are comparable.
  std::mt19937 rng(7);
  for (std::uint8_t& v : p.pixels) v = static_cast<std::uint8_t>(rng());
  return p;
}

// Colour benchmarks take (size, content, threads): size as picture(); content 0 photo-like,
// 1 noise; threads 0 for the whole pool.
const RgbImage& colour_input(const benchmark::State& state) {
  if (state.range(1) == 0) return picture(static_cast<int>(state.range(0)));
  // The noise pictures are built on the first request for noise, so a run filtered to photo-like
  // content does not pay for them.
  static const RgbImage large = noise(6000, 4000);
  static const RgbImage preview = noise(2048, 1365);
  return state.range(0) == 0 ? large : preview;
}

void colour_label(benchmark::State& state, const RgbImage& p) {
  state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height) +
                 (state.range(1) == 0 ? " photo-like" : " noise") +
                 (state.range(2) == 0 ? "" : " " + std::to_string(state.range(2)) + " thread"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixels.size()));
}

// The limit holds only while the returned control is alive, so the caller must keep it in a
// variable through its timing loop. It is constructed inside the optional, which avoids a
// temporary whose destruction would end a limit early.
std::optional<tbb::global_control> thread_limit(const benchmark::State& state) {
  if (state.range(2) == 0) return std::nullopt;
  return std::optional<tbb::global_control>(std::in_place,
                                            tbb::global_control::max_allowed_parallelism,
                                            static_cast<std::size_t>(state.range(2)));
}

// Each iteration works on a fresh copy of the picture, made outside the timed part: repeated
// in place, the pass would soon see only a few colours.
void time_colour_pass(benchmark::State& state, const render::ColorParams& params) {
  const RgbImage& source = colour_input(state);
  const auto limit = thread_limit(state);
  RgbImage p = source;
  for (auto _ : state) {
    state.PauseTiming();
    // The sizes match, so the bytes are overwritten in place and no iteration allocates a picture.
    std::memcpy(p.pixels.data(), source.pixels.data(), source.pixels.size());
    state.ResumeTiming();
    render::color_pass(p, params);
    // Makes the compiler treat the pixels as read, so the writes of the pass cannot be dropped.
    benchmark::ClobberMemory();
  }
  colour_label(state, source);
}

// Folding the recipe and deriving the parameters happen once, before the loop, so only the pass
// itself is timed.
void BM_ColorPass_Full(benchmark::State& state) {
  time_colour_pass(state, render::color_params(render::fold_global_ops(typical_recipe())));
}

void BM_ColorPass_ToneOnly(benchmark::State& state) {
  edit::Recipe r{{Op::Exposure{0.4f}, Op::Contrast{20},
                  Op::ToneCurve{{{0, 0.02f}, {0.5f, 0.55f}, {1, 0.98f}}}}};
  time_colour_pass(state, render::color_params(render::fold_global_ops(r)));
}

// The counterpart of the tone-only pass: one table per channel, with different entries in each so
// that the three lookups cannot share a table.
void BM_OpenCV_LUT(benchmark::State& state) {
  cv::Mat lut(1, 256, CV_8UC3);
  for (int i = 0; i < 256; ++i) lut.at<cv::Vec3b>(0, i) = cv::Vec3b(255 - i, i, i / 2);
  const RgbImage& source = colour_input(state);
  // The OpenCV thread count is global to the process. It is saved here and put back after the
  // loop, or a one-thread run would slow the OpenCV benchmarks that follow.
  const int cv_threads = cv::getNumThreads();
  if (state.range(2) != 0) cv::setNumThreads(static_cast<int>(state.range(2)));
  cv::Mat src = as_mat(source).clone(), dst;
  for (auto _ : state) cv::LUT(src, lut, dst);
  cv::setNumThreads(cv_threads);
  colour_label(state, source);
}

// Works on its own copy because the passes write in place. The copy is not refilled, so each
// iteration blurs the result of the one before.
void BM_BoxBlur(benchmark::State& state) {
  RgbImage p = picture(static_cast<int>(state.range(0)));
  const auto r = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    overlay::box_blur_pass(p, r, true);
    overlay::box_blur_pass(p, r, false);
  }
  label(state);
}

void BM_OpenCV_Blur(benchmark::State& state) {
  const cv::Mat src = as_mat(picture(static_cast<int>(state.range(0))));
  // A radius r means a window of 2r + 1 pixels: 3 gives 7 and 50 gives 101, matching the radii
  // passed to BM_BoxBlur.
  const int k = static_cast<int>(state.range(1)) * 2 + 1;
  cv::Mat dst;
  for (auto _ : state) cv::blur(src, dst, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  label(state);
}

void BM_ResizeLanczos3(benchmark::State& state) {
  const RgbImage& p = picture(0);
  for (auto _ : state) {
    // The returned picture is otherwise unused; this keeps the compiler from discarding the call.
    benchmark::DoNotOptimize(render::resize(p, 2048, 1365, render::Filter::lanczos3));
  }
  state.SetLabel("6000x4000 -> 2048x1365");
}

void BM_OpenCV_ResizeLanczos4(benchmark::State& state) {
  const cv::Mat src = as_mat(picture(0));
  cv::Mat dst;
  // The zero factors tell OpenCV to derive the scale from the target size.
  for (auto _ : state) cv::resize(src, dst, cv::Size(2048, 1365), 0, 0, cv::INTER_LANCZOS4);
  state.SetLabel("6000x4000 -> 2048x1365");
}

// The vips command on a file in memory-backed storage, so the figure includes its start-up
// and reading the vips-format file; what libvips itself needs is below this.
void BM_Vips_Resize(benchmark::State& state) {
  const RgbImage& p = picture(0);
  const std::string dir = "/dev/shm/lumetto-render-bench";
  std::system(("mkdir -p " + dir).c_str());
  const std::string raw = dir + "/in.raw";
  std::FILE* f = std::fopen(raw.c_str(), "wb");
  std::fwrite(p.pixels.data(), 1, p.pixels.size(), f);
  std::fclose(f);
  const std::string in = dir + "/in.v";
  std::system(("vips rawload " + raw + " " + in + " 6000 4000 3").c_str());
  // The scale is printed with six decimals, 0.341333, which gives 6000 x 0.341333 = 2047.998
  // pixels of width.
  const std::string cmd =
      "vips resize " + in + " " + dir + "/out.v " + std::to_string(2048.0 / 6000);
  for (auto _ : state) {
    // A non-zero status, as when the command is not installed, is reported as an error rather than
    // as a very fast run.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("vips failed");
  }
  std::system(("rm -rf " + dir).c_str());
  state.SetLabel("6000x4000 -> 2048x1365 (vips CLI)");
}

void BM_PreviewTypicalRecipe(benchmark::State& state) {
  const RgbImage& p = picture(1);
  const edit::Recipe recipe = typical_recipe();
  for (auto _ : state) {
    // The picture is passed by value, so the copy is part of the time. With empty masks, the
    // stages that need one are skipped. The scale 0.34 is about 2048 / 6000, as for a preview of
    // the large picture.
    benchmark::DoNotOptimize(
        render::render_recipe(p, recipe, 0, std::nullopt, render::RenderMasks{}, 0.34f));
  }
  label(state);
}

// Size x content x threads makes eight runs. Real time is used because the work is spread over
// pool threads, which the CPU time of the calling thread would miss.
BENCHMARK(BM_ColorPass_Full)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ColorPass_ToneOnly)
    ->ArgsProduct({{0, 1}, {0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV_LUT)
    ->ArgsProduct({{0, 1}, {0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BoxBlur)->ArgsProduct({{0, 1}, {3, 50}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_Blur)
    ->ArgsProduct({{0, 1}, {3, 50}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ResizeLanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_ResizeLanczos4)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed five iterations, since each one starts a process.
BENCHMARK(BM_Vips_Resize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The argument selects the 2048-pixel picture, and label() reads the same argument.
BENCHMARK(BM_PreviewTypicalRecipe)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
