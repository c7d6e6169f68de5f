// render_draft at 1024 px of a 12 MP JPEG with a slider recipe: through the command table, the
// core calls direct, the first call after opening the library (proxy on disk, not yet read),
// and beside the plain libjpeg-turbo way to the same size (DCT-scaled decode, resize, q82).
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/editor.h"
#include "app/decode.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/media/apply_ops.h"
#include "core/media/import.h"
#include "core/media/previews.h"

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;

// With kSize as the longer side, this 4:3 photo comes out at 1024x768 in the draft and in the peer
// alike.
constexpr std::uint32_t kWidth = 4000, kHeight = 3000, kSize = 1024;
// Both the command and the core-call benchmarks take this one recipe, so their times differ only
// by the way the work is reached.
const nlohmann::json kRecipe = {{"ops",
                                 {{{"op", "exposure"}, {"ev", 0.4}},
                                  {{"op", "contrast"}, {"amount", 15}},
                                  {{"op", "saturation"}, {"amount", 10}},
                                  {{"op", "vibrance"}, {"amount", 18}}}}};

// Unlike assert, this also runs its check in release builds, so calls with effects can sit inside
// it. A failed step ends the program instead of being timed.
void must(bool ok) {
  if (!ok) std::abort();
}

// A 12 MP photo with detail everywhere, so the codec has real work.
std::vector<std::uint8_t> big_photo() {
  render::RgbImage picture(kWidth, kHeight);
  // A fixed seed gives the same photo, and so the same codec work, on each run.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // A linear congruential step; unsigned overflow wraps modulo 2^32, which the generator
      // relies on.
      noise = noise * 1664525u + 1013904223u;
      // The product is formed before the division, so the ramp climbs smoothly from 0 to 254 (3999
      // * 255 / 4000); it stays far below the 32-bit limit.
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / kWidth);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / kHeight);
      // Shifts group from the left: the top six bits, times four, give 0 to 252 in steps of 4. The
      // high bits are used because the low bits of such a generator repeat quickly.
      row[3 * x + 2] = static_cast<std::uint8_t>(noise >> 26 << 2);
    }
  }
  auto jpeg = library::encode_jpeg(picture, 92);
  must(bool(jpeg));
  return std::move(*jpeg);
}

// One temporary library holding one imported photo, shared by the benchmarks. The JPEG's bytes
// also stay in memory, so the libjpeg-turbo peer reads no file.
struct Fixture {
  fs::path root;
  fs::path photo;
  std::vector<std::uint8_t> photo_bytes = big_photo();
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  tools::BlockingPool pool;
  Registry registry;
  std::string id;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "lumetto-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the root can be taken from pattern
    // only after this call.
    must(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    photo = root / "big.jpg";
    FILE* out = fopen(photo.c_str(), "wb");
    must(out != nullptr && fwrite(photo_bytes.data(), 1, photo_bytes.size(), out) == photo_bytes.size());
    // Closing flushes the stdio buffer; the import below must find the whole file on disk.
    fclose(out);
    open();
    library::ImportItem item;
    item.source_ref = photo.string();
    item.path = photo;
    auto imported = library::import_items(*state->library, library::Source::local, {item});
    must(imported && imported->imported == 1);
    // The import chooses the asset's id, so it is read back from the library's only row.
    auto assets = library::list_assets(*state->library, {}, 1, 0);
    must(assets && assets->size() == 1);
    id = (*assets)[0].id;
    register_editor(registry);
  }
  void open() {
    // Lets go of the old library before the same folder is opened again, so this state never holds
    // two at once.
    state->library.reset();
    auto library = library::Library::open(root / "data");
    must(bool(library));
    state->library = *library;
  }
  ~Fixture() {
    // The pool stops first, then the state goes, and only then the folder they worked in.
    pool.shutdown();
    state.reset();
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  // Built on the first call and kept until the program ends. Callers fetch it before their timing
  // loop, so the setup is not measured.
  static Fixture shared;
  return shared;
}

// The handler and call are taken by value so that they live in the coroutine's own frame while it
// is suspended. The caller keeps out alive until the event loop has finished.
boost::asio::awaitable<void> run_into(TaskHandler handler, Call call, std::optional<Answer>* out) {
  out->emplace(co_await handler(std::move(call)));
}

std::size_t render_through_registry(Fixture& f) {
  TaskHandler handler = f.registry.entry(*find_command("render_draft")).task_handler;
  boost::asio::io_context io;
  std::optional<Answer> answer;
  Call call;
  call.name = "render_draft";
  call.state = f.state;
  call.pool = &f.pool;
  call.body = nlohmann::json{{"id", f.id}, {"recipe", kRecipe}, {"size", kSize}};
  boost::asio::co_spawn(io, run_into(handler, std::move(call), &answer),
                        [](std::exception_ptr error) {
                          // co_spawn hands an escaped exception to this callback; ignoring it
                          // would lose the cause.
                          if (error) std::abort();
                        });
  // Returns once no work is left, so the answer is filled in by the next line.
  io.run();
  must(answer && *answer);
  return std::get<Reply::Bytes>((*answer)->body).bytes.size();
}

void BM_RenderDraftCommand(benchmark::State& state) {
  Fixture& f = fixture();
  render_through_registry(f);  // the proxy made and read once
  std::size_t bytes = 0;
  for (auto _ : state) bytes = render_through_registry(f);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_RenderDraftCoreCalls(benchmark::State& state) {
  Fixture& f = fixture();
  render_through_registry(f);
  // The recipe is decoded once, outside the loop, so this benchmark leaves out argument decoding,
  // while looking up the asset and checking the recipe are timed.
  app_decode::CallBody body = nlohmann::json{{"recipe", kRecipe}};
  auto recipe = app_decode::recipe_command_arg("render_draft", "recipe", body);
  must(bool(recipe));
  for (auto _ : state) {
    auto asset = library::asset_where(*f.state->library, f.id, library::Where::live);
    must(bool(asset));
    auto ops = library::check_recipe(*f.state->library, *asset, recipe->ops);
    must(bool(ops));
    auto picture = library::render_asset(*f.state->library, *asset, edit::Recipe{std::move(*ops)}, kSize);
    must(bool(picture));
    // The same quality as the peer's, so both encoders do comparable work.
    auto jpeg = library::encode_jpeg(*picture, 82);
    must(bool(jpeg));
    benchmark::DoNotOptimize(jpeg->data());
  }
}

void BM_RenderDraftFirstAfterOpen(benchmark::State& state) {
  Fixture& f = fixture();
  render_through_registry(f);  // the proxy exists on disk
  for (auto _ : state) {
    // Reopening is not timed; only the render that follows it is.
    state.PauseTiming();
    f.open();
    state.ResumeTiming();
    render_through_registry(f);
  }
}

// The peer: libjpeg-turbo decodes at the smallest eighth-scale still at least 1024 px long,
// then the same resize to 1024 and a q82 encode.
void BM_TurboDecodeResizeEncode(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The error handler must be in place before jpeg_create_decompress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, f.photo_bytes.data(), f.photo_bytes.size());
    jpeg_read_header(&info, TRUE);
    // Counts eighths upward: 4000 * 2 / 8 = 1000 is too small and 4000 * 3 / 8 = 1500 is enough,
    // so this photo is decoded at 3/8.
    info.scale_denom = 8;
    info.scale_num = 1;
    while (info.scale_num < 8 && info.image_width * info.scale_num / 8 < kSize) ++info.scale_num;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is known only after jpeg_start_decompress has applied the scale.
    render::RgbImage decoded(info.output_width, info.output_height);
    // Each jpeg_read_scanlines call advances output_scanline, which ends the loop.
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = decoded.row(info.output_scanline);
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // 1024 * 1125 / 1500 = 768. This takes the width as the longer side, which holds for the
    // fixture's photo.
    const std::uint32_t height = kSize * decoded.height / decoded.width;
    render::RgbImage fitted = render::resize(decoded, kSize, height, render::Filter::triangle);
    auto jpeg = library::encode_jpeg(fitted, 82);
    must(bool(jpeg));
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// Wall-clock time is used because work done on other threads would not show in the calling
// thread's CPU time.
BENCHMARK(BM_TurboDecodeResizeEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderDraftCoreCalls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderDraftCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed because the library would otherwise choose it from timed work alone, and the
// untimed reopening could make the run very long.
BENCHMARK(BM_RenderDraftFirstAfterOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace lumetto::commands

BENCHMARK_MAIN();
