// Warm resolve_masks (two part edits, retouch, depth blur; every mask already in the renders
// folder) beside decoding the same mask files with libspng each time.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/library/jpeg_encode.h"
#include "core/media/render_masks.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/vision/answer.h"
#include "core/vision/proxy.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
// The same 4:3 shape as the 4032 by 3024 asset below; it serves as the size of the proxy, of the
// stored masks and of the masks asked for.
constexpr std::uint32_t kW = 2048, kH = 1536;

// A disc with a soft rim: the value climbs by 8 per pixel inwards from 0 at the radius and reaches
// 255 about 32 pixels in. With r 500, a pixel 490 from the centre gets 80.
render::Mask disc(std::uint32_t cx, std::uint32_t cy, std::uint32_t r) {
  render::Mask m(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double d = std::hypot(double(x) - cx, double(y) - cy);
      m.row(y)[x] = static_cast<std::uint8_t>(std::clamp((r - d) * 8, 0.0, 255.0));
    }
  }
  return m;
}

// Fills the render folder by hand, so that resolve_masks finds its inputs already there. Members
// are built in order and destroyed in reverse: `dir` has to exist before `library` opens in it,
// and the library is let go first.
struct Scene {
  testing::TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());
  Asset asset;
  edit::Recipe recipe;
  std::vector<fs::path> masks;

  Scene() {
    testing::insert_asset(*library, {.id = "p", .width = 4032, .height = 3024});
    asset = *asset_where(*library, "p", Where::live);
    const fs::path folder = vision::render_folder(*library, "p");
    fs::create_directories(folder);
    (void)write_file_replacing(folder / "proxy.jpg", *encode_jpeg(render::RgbImage(kW, kH), 93));
    vision::Subject s{1, vision::SubjectKind::person, "person", "사람", {0.2f, 0.2f, 0.5f, 0.6f}, 0.3f};
    (void)write_file_replacing(folder / "subjects.json", vision::subjects_file(1, {s}));
    (void)write_file_replacing(folder / "faces.json",
                               vision::faces_file(1, {{{0.4f, 0.2f, 0.2f, 0.3f}, {}}}));
    const std::pair<const char*, render::Mask> files[] = {
        {"subject_1.png", disc(900, 700, 500)}, {"skin_all.png", disc(1000, 500, 200)},
        {"eyes_all.png", disc(1000, 450, 40)},  {"depth.png", disc(1024, 768, 900)}};
    // Each file is both saved and listed in `masks`, so the decoding benchmark reads exactly the
    // files written here.
    for (const auto& [name, mask] : files) {
      (void)image_io::save_png(folder / name, mask);
      masks.push_back(folder / name);
    }
    edit::EditOp::Local people, subject;
    people.target = edit::Target{edit::Target::People{}};
    subject.target = edit::Target{edit::Target::Subjects{{{.index = 1}}}};
    // The retouch names no faces and the blur no focus, so face matching is skipped and the focus
    // is chosen by depth_focus.
    recipe.ops = {people, subject, edit::EditOp::Retouch{.smooth = 40},
                  edit::EditOp::DepthBlur{.amount = 50}};
  }
};

// Built on the first call and shared by both benchmarks. Each calls it before its timed loop,
// which keeps the set-up out of the measurement.
Scene& scene() {
  static Scene s;
  return s;
}

void BM_resolve_masks_warm(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    auto masks = resolve_masks(*s.library, s.asset, s.recipe, kW, kH);
    if (!masks) state.SkipWithError("resolve_masks failed");
    benchmark::DoNotOptimize(masks);
  }
}
BENCHMARK(BM_resolve_masks_warm)->Unit(benchmark::kMillisecond);

void BM_libspng_decode_of_its_masks(benchmark::State& state) {
  Scene& s = scene();
  // One byte for each gray pixel, 2048 * 1536 = 3145728 in all, allocated once so that the loop
  // times decoding and not allocation.
  std::vector<std::uint8_t> out(std::size_t{kW} * kH);
  for (auto _ : state) {
    for (const fs::path& path : s.masks) {
      std::FILE* file = std::fopen(path.c_str(), "rb");
      // A spng context decodes a single image, so each file needs a new one. It reads from `file`
      // and must be freed before that is closed.
      spng_ctx* ctx = spng_ctx_new(0);
      spng_set_png_file(ctx, file);
      spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_G8, 0);
      spng_ctx_free(ctx);
      std::fclose(file);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_libspng_decode_of_its_masks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetto::library

BENCHMARK_MAIN();
