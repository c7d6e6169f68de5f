// edited_preview of a 24 MP JPEG (orientation 6) at 2048 px with a typical recipe, cold, with
// the proxy made and cached, beside vipsthumbnail -s 2048 on the same file; where the cold time
// goes; and the peak memory of exporting that photo at full size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/edit/render/bench_support.h"
#include "core/edit/render/render_recipe.h"
#include "core/edit/render/resample.h"
#include "core/library/jpeg_encode.h"
#include "core/media/exports.h"
#include "core/media/previews.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/vision/proxy.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

// Has neither a crop nor a turn, so render_asset takes its path for unchanged geometry.
constexpr const char* kRecipe =
    R"({"ops":[{"op":"exposure","ev":0.4},{"op":"contrast","amount":20},)"
    R"({"op":"hsl","band":"orange","hue":10,"saturation":20,"luminance":5},)"
    R"({"op":"sharpen","amount":40},{"op":"vignette","amount":-30,"midpoint":50}]})";

// A library with one 6000 x 4000 photo stored sideways (orientation 6) and the recipe saved.
struct Scene {
  // Declared first, so it is destroyed last: the library closes before its folder is removed.
  testing::TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path() / "data");
  fs::path original = dir.path() / "photo.jpg";
  Asset asset;

  Scene() {
    (void)write_file_replacing(original,
                               *encode_jpeg(render::bench::photo_like(6000, 4000), 90));
    // The tag changes while the stored pixels stay 6000 x 4000. Without it the runs would measure
    // another case, so a failing tool ends the program.
    if (std::system(("exiftool -q -overwrite_original -Orientation#=6 " + original.string())
                        .c_str()) != 0) {
      std::abort();
    }
    // Width and height are those of the upright picture, hence 4000 x 6000 for pixels stored as
    // 6000 x 4000.
    testing::insert_asset(*library,
                          {.id = "p", .path = original.string(), .width = 4000, .height = 6000,
                           .file_name = "photo.jpg"});
    testing::insert_edit(*library, "p", 1, kRecipe);
    asset = *asset_where(*library, "p", Where::live);
  }
  fs::path folder() const { return vision::render_folder(*library, "p"); }
};

// Built on first use and then shared, files included, by every benchmark here that calls it. The
// callers fetch it before their loops, which keeps the set-up out of the timing.
Scene& scene() {
  static Scene s;
  return s;
}

// Dropping the proxy clears the asset's whole render folder, stored previews with it. Dropping
// just the preview removes the one file this recipe's version 1 gets at 2048. Both happen while
// the clock is paused.
void preview(benchmark::State& state, bool drop_proxy, bool drop_preview) {
  Scene& s = scene();
  for (auto _ : state) {
    state.PauseTiming();
    if (drop_proxy) fs::remove_all(s.folder());
    if (drop_preview) fs::remove(s.folder() / "v1_2048.jpg");
    state.ResumeTiming();
    auto jpeg = edited_preview(*s.library, "p", 2048);
    if (!jpeg) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(jpeg);
  }
}

void BM_EditedPreview_Cold(benchmark::State& state) { preview(state, true, true); }
void BM_EditedPreview_WithProxy(benchmark::State& state) { preview(state, false, true); }
// Nothing is dropped, so at most the first run has to render and later ones are answered from the
// caches.
void BM_EditedPreview_Cached(benchmark::State& state) { preview(state, false, false); }

// The vips command, start-up included, decoding at a reduced size (shrink-on-load).
void BM_Vipsthumbnail(benchmark::State& state) {
  Scene& s = scene();
  // The tool puts the input's base name in place of %s, so the output is vips_photo.jpg in the
  // scene's folder.
  const std::string command = "vipsthumbnail -s 2048 " + s.original.string() + " -o " +
                              (s.dir.path() / "vips_%s.jpg").string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
  }
}

// The cold preview's steps one by one, in milliseconds per run.
void BM_EditedPreview_ColdSteps(benchmark::State& state) {
  // Repeats the work by hand, without the library's lookups and caches, so that a clock reading
  // fits between the steps.
  Scene& s = scene();
  const edit::Recipe recipe = testing::recipe_of(kRecipe);
  using Clock = std::chrono::steady_clock;
  double decode = 0, shrink = 0, store = 0, read_back = 0, render = 0, encode = 0;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  // Lies outside the render folder, so the proxy used by the other benchmarks stays as it is.
  const fs::path proxy = s.dir.path() / "proxy.jpg";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto photo = image_io::load_original(s.original);
    render::RgbImage full = image_io::to_rgb(photo->image);
    // Frees the decoded original as soon as its RGB copy exists; the full-size copy goes the same
    // way after the resize. Both releases count towards the step they end.
    photo->image.data = {};
    const auto t1 = Clock::now();
    const image_io::PictureSize size = vision::proxy_size(full.width, full.height);
    render::RgbImage small = render::resize(full, size.width, size.height, render::Filter::lanczos3);
    full = {};
    const auto t2 = Clock::now();
    (void)write_file_replacing(proxy, *encode_jpeg(small, 93));
    const auto t3 = Clock::now();
    render::RgbImage picture = image_io::to_rgb(*image_io::read_picture(proxy));
    const auto t4 = Clock::now();
    // The last argument is the scale that render_asset would work out: picture width over the
    // upright full width of 4000. There are no masks and no video time.
    picture = render::render_recipe(std::move(picture), recipe, 0, std::nullopt, {},
                                    static_cast<float>(picture.width) / 4000);
    const auto t5 = Clock::now();
    benchmark::DoNotOptimize(encode_jpeg(picture, 85));
    const auto t6 = Clock::now();
    // Each step starts at the reading that ended the one before, so the six sums together cover
    // the run from t0 to t6.
    decode += ms(t0, t1), shrink += ms(t1, t2), store += ms(t2, t3), read_back += ms(t3, t4);
    render += ms(t4, t5), encode += ms(t5, t6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = decode / n;
  state.counters["proxy_resize_ms"] = shrink / n;
  state.counters["proxy_store_ms"] = store / n;
  state.counters["proxy_read_ms"] = read_back / n;
  state.counters["render_ms"] = render / n;
  state.counters["encode_ms"] = encode / n;
}

// Resident memory while the 24 MP photo is rendered at full size, encoded and written.
void BM_ExportPeakMemory(benchmark::State& state) {
  Scene& s = scene();
  const fs::path out = s.dir.path() / "export";
  double before = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // The order matters: the resting memory is read first, then the peak is reset, so that the
    // high-water mark read after the export does not include earlier benchmarks.
    before = render::bench::status_mb("VmRSS");
    render::bench::reset_peak_rss();
    state.ResumeTiming();
    auto path = export_photo(*s.library, "p", out, 90);
    if (!path) state.SkipWithError("export failed");
    // Overwritten on each run, as is the resting value, so the counters below report the last one.
    peak = render::bench::status_mb("VmHWM");
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["added_peak_MB"] = peak - before;
}

// Real time is needed here because the work happens in a child process, whose processor time is
// not charged to this one.
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EditedPreview_Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EditedPreview_ColdSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EditedPreview_WithProxy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EditedPreview_Cached)->Unit(benchmark::kMicrosecond)->UseRealTime();
// A fixed three runs, since the figures of interest are the memory counters and not an average
// time.
BENCHMARK(BM_ExportPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumetto::library

BENCHMARK_MAIN();
