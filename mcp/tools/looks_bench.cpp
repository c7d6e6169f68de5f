// get_photo on a 12-megapixel JPEG: a look served from the preview cache, and a cold look
// (no proxy, no preview yet) beside vipsthumbnail making a 1024-pixel thumbnail of the same
// file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/edit/render/picture.h"
#include "core/library/database.h"
#include "core/library/jpeg_encode.h"
#include "mcp/handler.h"
#include "mcp/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetto;

// The same id keys the asset row, goes into the tool call and names the folder under renders, so
// all three have to agree for the benchmarks to find the preview.
constexpr const char* kId = "00000001-0000-4000-8000-000000000000";

// Builds a temporary folder holding one generated JPEG and a library whose single asset row points
// at it. A setup step that is checked and fails aborts the process, since there would be nothing
// to measure.
struct PhotoFixture {
  fs::path root;
  fs::path photo;
  std::shared_ptr<library::Library> library;

  PhotoFixture() {
    char folder[] = "/tmp/lumetto-look-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why folder is a writable
    // array and not a pointer to a literal.
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    photo = root / "photo.jpg";
    render::RgbImage picture(4000, 3000);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        // Rows are packed at three bytes a pixel: x = 2, y = 1 starts at byte 3 * (4000 + 2) =
        // 12006.
        std::uint8_t* p = &picture.pixels[3 * (std::size_t(y) * picture.width + x)];
        p[0] = std::uint8_t(x * 255 / picture.width);
        p[1] = std::uint8_t(y * 255 / picture.height);
        // The two ramps above are smooth; the XOR adds fine detail, so the encoder and decoder get
        // more than flat gradients to work on.
        p[2] = std::uint8_t((x ^ y) & 0xff);
      }
    }
    auto jpeg = library::encode_jpeg(picture, 90);
    if (!jpeg) std::abort();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(photo, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    auto opened = library::Library::open(root / "data");
    if (!opened) std::abort();
    library = std::move(*opened);
    auto conn = library->lock();
    // The row is inserted directly, without an import, so its width and height have to be kept
    // equal to the picture generated above.
    const std::string insert =
        std::string("INSERT INTO assets (id, source, source_ref, path, kind, width, height,"
                    " taken_at, exif_json, imported_at) VALUES ('") +
        kId + "', 'local', '1', '" + photo.string() +
        "', 'photo', 4000, 3000, '2024-05-01 12:00:00', '{}', '2024-06-01 00:00:00')";
    if (sqlite3_exec(conn.db(), insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~PhotoFixture() {
    // Lets go of the library before its folder is deleted; the benchmarks' own handles are locals
    // and are gone by then.
    library.reset();
    fs::remove_all(root);
  }
  fs::path renders() const { return root / "data" / "renders" / kId; }
};

// Built on first use and shared by the benchmarks, which first call it ahead of their timed loops.
PhotoFixture& photo_fixture() {
  static PhotoFixture made;
  return made;
}

server::Answer get_photo(boost::asio::io_context& io, const server::RequestHandler& handler) {
  const nlohmann::json params = {{"name", "get_photo"}, {"arguments", {{"asset_id", kId}}}};
  return server::testing::run(io, handler.handle("tools/call", params, "2025-11-25"));
}

void BM_GetPhotoCached(benchmark::State& state) {
  server::Handles handles = server::testing::test_handles();
  handles.library = photo_fixture().library;
  server::RequestHandler handler(handles);
  boost::asio::io_context io;
  // This untimed call writes the preview, so the loop below meets a filled cache from its first
  // pass.
  if (!get_photo(io, handler)) state.SkipWithError("get_photo failed");
  const fs::path preview = photo_fixture().renders() / "v0_1024.jpg";
  const auto written = fs::last_write_time(preview);
  for (auto _ : state) {
    server::Answer answer = get_photo(io, handler);
    // An empty answer is a failed request, while isError marks a tool that ran and reported a
    // failure; both have to be ruled out.
    if (!answer || (*answer)["isError"] != false) state.SkipWithError("get_photo failed");
    benchmark::DoNotOptimize(answer);
  }
  // A cache hit renders nothing: the stored preview is the one the first look wrote.
  state.counters["renders"] = fs::last_write_time(preview) == written ? 0 : 1;
}
BENCHMARK(BM_GetPhotoCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPhotoCold(benchmark::State& state) {
  server::Handles handles = server::testing::test_handles();
  handles.library = photo_fixture().library;
  server::RequestHandler handler(handles);
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    // Deleting the renders makes every pass cold again, and the pause keeps the deletion out of
    // the measured time.
    fs::remove_all(photo_fixture().renders());
    state.ResumeTiming();
    server::Answer answer = get_photo(io, handler);
    if (!answer || (*answer)["isError"] != false) state.SkipWithError("get_photo failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetPhotoCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VipsThumbnail1024(benchmark::State& state) {
  const PhotoFixture& fixture = photo_fixture();
  // The single quotes also keep the shell from treating the [Q=85] suffix as a file pattern.
  const std::string command = "vipsthumbnail '" + fixture.photo.string() + "' -s 1024 -o '" +
                              (fixture.root / "thumb.jpg").string() + "[Q=85]'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
  }
}
// Wall time is needed here because the work happens in a child process, which this process's own
// CPU time would miss.
BENCHMARK(BM_VipsThumbnail1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
