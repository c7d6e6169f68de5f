// apply_edits_batch on 50 photos of 2 megapixels whose proxies and previews are made, per
// item beside one library::apply_ops alone in the same run; and the batch sheet's JPEG
// encode beside cjpeg at quality 85 on the same canvas.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/edit/render/picture.h"
#include "core/library/database.h"
#include "core/library/jpeg_encode.h"
#include "core/media/apply_ops.h"
#include "core/media/previews.h"
#include "core/library/test_support.h"
#include "mcp/handler.h"
#include "mcp/test_support.h"
#include "mcp/tools/batch.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetto;

constexpr int kPhotos = 50;

render::RgbImage pattern(std::uint32_t width, std::uint32_t height) {
  render::RgbImage picture(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &picture.pixels[3 * (std::size_t(y) * width + x)];
      p[0] = std::uint8_t(x * 255 / width);
      p[1] = std::uint8_t(y * 255 / height);
      p[2] = std::uint8_t((x ^ y) & 0xff);
    }
  }
  return picture;
}

struct Fixture {
  library::testing::TempDir dir;
  std::shared_ptr<library::Library> library = library::testing::open_library(dir.path() / "data");
  std::vector<std::string> ids;
  std::string single = "00000000-0000-4000-8000-000000000999";

  Fixture() {
    const fs::path photo = dir.path() / "photo.jpg";
    auto jpeg = library::encode_jpeg(pattern(1600, 1200), 90);
    if (!jpeg) std::abort();
    std::ofstream(photo, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    char id[40];
    // Looked at last to first: the four the sheet shows were seen last, so their decoded
    // proxies are the ones the library keeps, as in every call after the first.
    for (int i = kPhotos; i >= 0; --i) {
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      const std::string asset = i == kPhotos ? single : std::string(id);
      library::testing::insert_asset(*library, {.id = asset, .path = photo.string(),
                                                .width = 1600, .height = 1200});
      // The proxy and the previews of the current version exist, as after a look.
      if (!library::edited_preview(*library, asset, 508)) std::abort();
      if (!library::edited_preview(*library, asset, 1024)) std::abort();
      if (i < kPhotos) ids.insert(ids.begin(), asset);
    }
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

// CPU time of every thread of this process (or of its waited-for children), so the pool's
// work counts and waiting for the disk or a busy machine does not.
double cpu_ms(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Each round sets another exposure, so every round stores a version.
std::vector<edit::EditOp> exposure(int round) {
  return {edit::EditOp(edit::EditOp::Exposure{.ev = 0.1f * static_cast<float>(round % 20 + 1)})};
}

void BM_ApplyOpsAlone(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  const double before = cpu_ms();
  for (auto _ : state) {
    auto saved = library::apply_ops(*f.library, f.single, exposure(++round), "밝게");
    if (!saved) state.SkipWithError("apply_ops failed");
  }
  state.counters["cpu_ms"] = (cpu_ms() - before) / double(state.iterations());
}
BENCHMARK(BM_ApplyOpsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole tool call through the request handler, reported per item.
void BM_BatchOf50PerItem(benchmark::State& state) {
  Fixture& f = fixture();
  server::Handles handles = server::testing::test_handles();
  handles.library = f.library;
  server::RequestHandler handler(handles);
  boost::asio::io_context io;
  int round = 0;
  const double before = cpu_ms();
  for (auto _ : state) {
    ++round;
    const nlohmann::json params = {
        {"name", "apply_edits_batch"},
        {"arguments",
         {{"asset_ids", f.ids},
          {"ops", {{{"op", "exposure"}, {"ev", 0.1 * (round % 20 + 1)}}}},
          {"note", "밝게"}}}};
    server::Answer answer =
        server::testing::run(io, handler.handle("tools/call", params, "2025-11-25"));
    if (!answer || (*answer)["isError"] != false || (*answer)["content"].size() != 2) {
      state.SkipWithError("apply_edits_batch failed");
    }
  }
  state.counters["cpu_ms_per_item"] = (cpu_ms() - before) / double(state.iterations() * kPhotos);
  state.SetItemsProcessed(state.iterations() * kPhotos);
  state.counters["ms_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPhotos),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchOf50PerItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The picture alone, once its four previews are cached.
void BM_BatchSheetOfFourCached(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::string> four(f.ids.begin(), f.ids.begin() + 4);
  for (auto _ : state) {
    auto sheet = tools::batch_sheet(*f.library, four);
    if (!sheet) state.SkipWithError("batch_sheet failed");
    benchmark::DoNotOptimize(sheet);
  }
}
BENCHMARK(BM_BatchSheetOfFourCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture alone right after its four assets got new versions, as in a batch call.
void BM_BatchSheetOfFourFresh(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::string> four(f.ids.begin(), f.ids.begin() + 4);
  int round = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (const std::string& id : four) {
      if (!library::apply_ops(*f.library, id, exposure(round), "밝게")) state.SkipWithError("save");
    }
    const double before = cpu_ms();
    state.ResumeTiming();
    auto sheet = tools::batch_sheet(*f.library, four);
    if (!sheet) state.SkipWithError("batch_sheet failed");
    benchmark::DoNotOptimize(sheet);
    cpu += cpu_ms() - before;
  }
  state.counters["cpu_ms"] = cpu / double(state.iterations());
}
BENCHMARK(BM_BatchSheetOfFourFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

render::RgbImage& canvas() {
  static render::RgbImage made = pattern(1024, 1024);
  return made;
}

void BM_SheetEncodeQ85(benchmark::State& state) {
  for (auto _ : state) {
    auto jpeg = library::encode_jpeg(canvas(), 85);
    if (!jpeg) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_SheetEncodeQ85)->Unit(benchmark::kMillisecond)->UseRealTime();

// cjpeg reads the same canvas as a PPM file; its start-up is part of its time.
void BM_CjpegQ85(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path ppm = f.dir.path() / "canvas.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n1024 1024\n255\n";
    out.write(reinterpret_cast<const char*>(canvas().pixels.data()),
              std::streamsize(canvas().pixels.size()));
  }
  const std::string command = "cjpeg -quality 85 -outfile '" +
                              (f.dir.path() / "canvas.jpg").string() + "' '" + ppm.string() + "'";
  const double before = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cjpeg failed");
  }
  // The CPU time of cjpeg itself (and its shell), without the wait for a process to start.
  state.counters["cjpeg_cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - before) / double(state.iterations());
}
BENCHMARK(BM_CjpegQ85)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
