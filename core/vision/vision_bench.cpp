// Masks beside the libraries a reader knows: a mask-cache hit beside libspng decoding the
// same 2048 x 2048 mask, the lasso beside cv::fillPoly with two cv::blur rounds, and the
// person mask beside one cv::grabCut at its working size. Erase of a 12-megapixel photo with
// the shipped erasing package and the real helper, beside OpenCV reading the photo and
// filling the same hole in the region by Navier-Stokes.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "base/testing/checkout.h"
#include "core/library/mask_cache.h"
#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/vision/erase.h"
#include "core/vision/people.h"
#include "core/vision/segment.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::vision {
namespace {

namespace fs = std::filesystem;

const fs::path& mask_file() {
  static library::testing::TempDir dir;
  static const fs::path path = [] {
    render::Mask mask(2048, 2048);
    for (std::uint32_t y = 0; y < 2048; ++y) {
      for (std::uint32_t x = 0; x < 2048; ++x) mask.row(y)[x] = static_cast<std::uint8_t>((x * y) >> 10);
    }
    const fs::path p = dir.path() / "mask.png";
    if (!image_io::save_png(p, mask)) std::abort();
    return p;
  }();
  return path;
}

void BM_mask_cache_hit(benchmark::State& state) {
  library::MaskCache cache;
  if (!library::load_cached_mask(cache, mask_file())) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(library::load_cached_mask(cache, mask_file()));
}
BENCHMARK(BM_mask_cache_hit);

// The decode alone: the file's bytes are read once, outside the loop.
void BM_libspng_decode(benchmark::State& state) {
  std::ifstream in(mask_file(), std::ios::binary);
  const std::vector<char> png{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::uint8_t> pixels(std::size_t{2048} * 2048);
  for (auto _ : state) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    if (spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_G8, 0) != 0) std::abort();
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_libspng_decode)->Unit(benchmark::kMicrosecond);

// A wobbly closed outline of 400 points around the middle of the picture.
std::vector<edit::Point2> outline() {
  std::vector<edit::Point2> points;
  for (int i = 0; i < 400; ++i) {
    const double a = 2 * M_PI * i / 400, r = 0.3 + 0.05 * std::sin(7 * a);
    points.push_back({static_cast<float>(0.5 + r * std::cos(a)), static_cast<float>(0.5 + r * std::sin(a))});
  }
  return points;
}

void BM_lasso_mask(benchmark::State& state) {
  const auto points = outline();
  for (auto _ : state) benchmark::DoNotOptimize(subjects::lasso_mask(points, 2048, 1536));
}
BENCHMARK(BM_lasso_mask)->Unit(benchmark::kMillisecond);

void BM_opencv_fillpoly_and_two_blurs(benchmark::State& state) {
  const auto points = outline();
  std::vector<cv::Point> pixels;
  for (const auto& p : points) pixels.emplace_back(cvRound(p[0] * 2048), cvRound(p[1] * 1536));
  const int r = 1536 / 100;
  for (auto _ : state) {
    cv::Mat mask(1536, 2048, CV_8U, cv::Scalar(0));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{pixels}, cv::Scalar(255));
    cv::blur(mask, mask, {2 * r + 1, 2 * r + 1}, {-1, -1}, cv::BORDER_REPLICATE);
    cv::blur(mask, mask, {2 * r + 1, 2 * r + 1}, {-1, -1}, cv::BORDER_REPLICATE);
    mask = cv::min(mask * 2, 255);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_opencv_fillpoly_and_two_blurs)->Unit(benchmark::kMillisecond);

const fs::path kPortrait = fs::path(lumetto::checkout::source_dir()) / "helpers/vision/testdata/astronaut.jpg";

void BM_people_mask(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(people_mask(kPortrait));
}
BENCHMARK(BM_people_mask)->Unit(benchmark::kMillisecond);

// One GrabCut of the whole working copy from a rectangle around the person, 3 rounds.
void BM_opencv_grabcut_at_working_size(benchmark::State& state) {
  const cv::Mat picture = cv::imread(kPortrait.string());
  for (auto _ : state) {
    cv::Mat labels, background, foreground;
    cv::grabCut(picture, labels, cv::Rect(100, 40, 320, 472), background, foreground, 3,
                cv::GC_INIT_WITH_RECT);
    benchmark::DoNotOptimize(labels.data);
  }
}
BENCHMARK(BM_opencv_grabcut_at_working_size)->Unit(benchmark::kMillisecond);

// ---- erase

// Brush strokes down the middle of a 4000 x 3000 photo (radius as a share of the shorter
// side): a thin one (a region of 3000 pixels scaled to 2048, 2.6 % hole), a thick one (7 %), and
// a short one (a region of about 1300 pixels).
struct Stroke {
  float top, bottom, radius;
};
constexpr Stroke kStrokes[] = {{0.3f, 0.7f, 0.02f}, {0.3f, 0.7f, 0.06f}, {0.4f, 0.6f, 0.02f}};

struct EraseWorld {
  testing::World world;
  models::ModelSpec spec{.name = "lama",
                         .label = "지우기 모델",
                         .repository = "lumetto/lama",
                         .revision = "0123456789abcdef0123456789abcdef01234567",
                         .package = "LaMa.mlpackage",
                         .files = {}};
  EraseWorld() {
    // The street photo enlarged to 12 megapixels.
    cv::Mat street = cv::imread(lumetto::checkout::source_dir() +
                                "/helpers/vision/testdata/subjects/leuven.jpg");
    cv::Mat big;
    cv::resize(street, big, cv::Size(4000, 3000), 0, 0, cv::INTER_LANCZOS4);
    cv::imwrite(world.file("street.jpg").string(), big, {cv::IMWRITE_JPEG_QUALITY, 92});
    world.add_photo("street", 4000, 3000, world.file("street.jpg"));
    // The shipped package, laid out as the store leaves an installed model.
    const fs::path model = world.file("models") / "lama-0123456";
    fs::create_directories(model / "compiled" / "LaMa.mlmodelc");
    fs::copy_file(fs::path(lumetto::checkout::source_dir()) / "models/lama/manifest.json",
                  model / "compiled" / "LaMa.mlmodelc" / "manifest.json");
    std::ofstream(model / ".done").flush();
    ::setenv("LUMETTO_MODEL_STORE", world.file("models").c_str(), 1);
    ::setenv("LUMETTO_VISION", testing::real_helper().c_str(), 1);
  }
};

edit::Target stroke(const Stroke& s) {
  return edit::Target{edit::Target::Brush{{{{0.5f, s.top}, {0.5f, s.bottom}}}, s.radius}};
}

void BM_erase_12mp_photo(benchmark::State& state) {
  static EraseWorld erase_world;
  const edit::Target target = stroke(kStrokes[state.range(0)]);
  for (auto _ : state) {
    auto patch = erase::erase(*erase_world.world.library, "street", {}, target, 25,
                              erase_world.spec);
    if (!patch) std::abort();
    benchmark::DoNotOptimize(patch->file);
  }
}
BENCHMARK(BM_erase_12mp_photo)->DenseRange(0, 2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same stroke's hole (spread as erase spreads it) in the same region, filled by
// cv::inpaint after cv::imread of the photo.
void BM_opencv_read_and_inpaint(benchmark::State& state) {
  static EraseWorld erase_world;
  const Stroke& s = kStrokes[state.range(0)];
  const int radius = static_cast<int>(s.radius * 3000) + 24 + 12;  // the stroke and its spread
  const int top = static_cast<int>(s.top * 3000) - radius, bottom = static_cast<int>(s.bottom * 3000) + radius;
  const int side = std::min(3000, static_cast<int>((bottom - top) * 2.2));
  const double scale = std::min(1.0, 2048.0 / side);
  for (auto _ : state) {
    cv::Mat photo = cv::imread(erase_world.world.file("street.jpg").string());
    cv::Mat region;
    cv::resize(photo(cv::Rect(2000 - side / 2, 1500 - side / 2, side, side)), region, {}, scale, scale,
               cv::INTER_AREA);
    cv::Mat hole(region.size(), CV_8U, cv::Scalar(0));
    cv::line(hole, {region.cols / 2, static_cast<int>((top + radius - 1500 + side / 2) * scale)},
             {region.cols / 2, static_cast<int>((bottom - radius - 1500 + side / 2) * scale)},
             cv::Scalar(255), static_cast<int>(2 * radius * scale));
    cv::Mat filled;
    cv::inpaint(region, hole, filled, 5, cv::INPAINT_NS);
    benchmark::DoNotOptimize(filled.data);
  }
}
BENCHMARK(BM_opencv_read_and_inpaint)->DenseRange(0, 2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetto::vision

BENCHMARK_MAIN();
