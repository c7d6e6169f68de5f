// What a local op with a small mask adds to a 24 MP render, and the peak memory of a full
// render with local ops and depth blur, and of one with every op at its maximum.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/render_recipe.h"

namespace lumetto::render {
namespace {

using Op = edit::EditOp;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;  // 24 MP
// Masks come from the vision helper at a quarter of the side, as the analysis sizes give them.
constexpr std::uint32_t kMaskWidth = kWidth / 4, kMaskHeight = kHeight / 4;

const RgbImage& photo() {
  static const RgbImage p = render::bench::photo_like(kWidth, kHeight);
  return p;
}

// A filled rectangle given in full-size pixels, on a mask of 1 / `shrink` of the picture's side.
Mask rectangle(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint32_t shrink = kWidth / kMaskWidth) {
  Mask m(kWidth / shrink, kHeight / shrink, 0);
  for (std::uint32_t r = y / shrink; r < (y + h) / shrink; ++r) {
    std::fill_n(m.row(r) + x / shrink, w / shrink, 255);
  }
  return m;
}

std::vector<Op> typical_look() {
  return {Op::Exposure{0.3f}, Op::Contrast{20},   Op::Highlights{-30}, Op::Shadows{25},
          Op::Vibrance{15},   Op::Temperature{8}, Op::Sharpen{40, 1},  Op::Vignette{-20, 50}};
}

Op local(std::vector<Op> ops, float feather = 30) {
  return Op::Local{edit::Target{edit::Target::Faces{}}, std::move(ops), feather};
}

void render(benchmark::State& state, const edit::Recipe& recipe, const RenderMasks& masks) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_recipe(photo(), recipe, 0, std::nullopt, masks, 1));
  }
}

void BM_GlobalLook(benchmark::State& state) { render(state, edit::Recipe{typical_look()}, {}); }

// The same look plus one local op over a 400 x 400 area, its mask at a quarter of the side
// (argument 4) or at full size (1).
void BM_GlobalLookAndSmallLocal(benchmark::State& state) {
  std::vector<Op> ops = typical_look();
  ops.push_back(local({Op::Exposure{0.6f}, Op::Contrast{25}, Op::Sharpen{60, 2}}));
  RenderMasks masks;
  masks.local = {rectangle(2800, 1800, 400, 400, static_cast<std::uint32_t>(state.range(0)))};
  render(state, edit::Recipe{ops}, masks);
}

// The local op of BM_GlobalLookAndSmallLocal alone: what it adds, the picture's copy included.
void BM_SmallLocalAlone(benchmark::State& state) {
  RenderMasks masks;
  masks.local = {rectangle(2800, 1800, 400, 400, static_cast<std::uint32_t>(state.range(0)))};
  render(state, edit::Recipe{{local({Op::Exposure{0.6f}, Op::Contrast{25}, Op::Sharpen{60, 2}})}},
         masks);
}

// Three small local ops, one over half the picture, and depth blur; the peak counts everything
// resident, the input picture included.
void BM_FullRenderPeakMemory(benchmark::State& state) {
  std::vector<Op> ops = typical_look();
  ops.push_back(local({Op::Exposure{0.5f}, Op::Sharpen{50, 1.5f}}));
  ops.push_back(local({Op::Saturation{-40}, Op::Denoise{50}}, 60));
  ops.push_back(local({Op::SkinSoften{60}, Op::Glow{30}}, 100));
  ops.push_back(local({Op::Exposure{-0.4f}, Op::Contrast{15}}, 100));
  ops.push_back(Op::DepthBlur{60, std::nullopt, 20});
  RenderMasks masks;
  masks.local = {rectangle(800, 600, 400, 400), rectangle(3000, 2000, 600, 300),
                 rectangle(5000, 3200, 500, 500), rectangle(0, 0, 6000, 2000)};
  Mask depth(kMaskWidth, kMaskHeight);
  for (std::uint32_t y = 0; y < kMaskHeight; ++y) {
    std::fill_n(depth.row(y), kMaskWidth, static_cast<std::uint8_t>(y * 255 / kMaskHeight));
  }
  masks.depth = RenderMasks::Depth{depth, std::nullopt};
  const edit::Recipe recipe{ops};
  double before = 0, peak = 0;
  for (auto _ : state) {
    render::bench::reset_peak_rss();
    before = std::max(before, render::bench::status_mb("VmRSS"));
    benchmark::DoNotOptimize(render_recipe(photo(), recipe, 0, std::nullopt, masks, 1));
    peak = std::max(peak, render::bench::status_mb("VmHWM"));
  }
  state.counters["input_MB"] = static_cast<double>(photo().pixels.size()) / 1e6;
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = peak;
}

BENCHMARK(BM_GlobalLook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobalLookAndSmallLocal)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallLocalAlone)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// What a render adds at peak to the resident memory before it, the copy of the input picture
// included, against the picture's own size.
void added_peak(benchmark::State& state, const edit::Recipe& recipe, const RenderMasks& masks) {
  const double picture = static_cast<double>(photo().pixels.size()) / (1024.0 * 1024.0);
  double added = 0;
  for (auto _ : state) {
    render::bench::reset_peak_rss();
    const double before = render::bench::status_mb("VmRSS");
    benchmark::DoNotOptimize(render_recipe(photo(), recipe, 0, std::nullopt, masks, 1));
    added = std::max(added, render::bench::status_mb("VmHWM") - before);
  }
  state.counters["picture_MB"] = picture;
  state.counters["added_peak_MB"] = added;
  state.counters["added_peak_pictures"] = added / picture;
}

// The local op below at its maximum: every nested stage, a mask that takes in every pixel.
const std::vector<Op> kNestedAtMaximum = {Op::Exposure{3},  Op::Contrast{100}, Op::Sharpen{100, 3},
                                          Op::Denoise{100}, Op::Glow{100},     Op::SkinSoften{100}};
Op local_at_maximum() {
  return Op::Local{edit::Target{edit::Target::Area{}}, kNestedAtMaximum, 100};
}

// Every op the render applies, each at its maximum, over full-size masks that take in every
// pixel.
void BM_EveryOpAtMaximumPeakMemory(benchmark::State& state) {
  const std::vector<Op> ops = {
      Op::Exposure{3},
      Op::Contrast{100},
      Op::Saturation{100},
      Op::Vibrance{100},
      Op::Temperature{100},
      Op::Tint{100},
      Op::Highlights{100},
      Op::Shadows{100},
      Op::Whites{100},
      Op::Blacks{100},
      Op::ToneCurve{{{0, 0}, {0.3f, 0.6f}, {1, 1}}},
      Op::Hsl{edit::HslBand::Red, 100, 100, 100},
      Op::Vignette{-100, 0},
      Op::Sharpen{100, 3},
      Op::Denoise{100},
      Op::Glow{100},
      Op::SkinSoften{100},
      Op::Fade{100},
      Op::SplitTone{30, 100, 200, 100, 100},
      Op::Grain{100, 3},
      Op::Blur{{edit::BlurRegion{edit::Shape::Rect, 0, 0, 1, 1, edit::BlurStyle::Blur, 100}}},
      Op::Background{edit::BackgroundStyle::Blur, "#FFFFFF", 100, std::nullopt, 100},
      Op::DepthBlur{100, std::nullopt, 100},
      Op::Retouch{100, 100, 100, 100, {}},
      local_at_maximum()};
  RenderMasks masks;
  masks.local = {Mask(kWidth, kHeight, 255)};
  masks.subject = Mask(kWidth, kHeight, 255);
  masks.person = Mask(kWidth, kHeight, 255);
  masks.retouch = RenderMasks::Retouch{Mask(kWidth, kHeight, 255), Mask(kWidth, kHeight, 255),
                                       static_cast<float>(kWidth) / 3};
  Mask depth(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::fill_n(depth.row(y), kWidth, static_cast<std::uint8_t>(y * 255 / kHeight));
  }
  masks.depth = RenderMasks::Depth{depth, std::nullopt};
  added_peak(state, edit::Recipe{ops}, masks);
}

// The local op of BM_EveryOpAtMaximumPeakMemory alone.
void BM_LocalAtMaximumPeakMemory(benchmark::State& state) {
  RenderMasks masks;
  masks.local = {Mask(kWidth, kHeight, 255)};
  added_peak(state, edit::Recipe{{local_at_maximum()}}, masks);
}

BENCHMARK(BM_FullRenderPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EveryOpAtMaximumPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_LocalAtMaximumPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace lumetto::render
