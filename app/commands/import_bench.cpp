// import_folder on 100 photos of 24 MP beside import_items on the same list of files (each run
// into a new library); and the peak resident size of a fresh process importing a folder of
// 1,000 and of 10,000 small photos, as /usr/bin/time tells it.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/commands/import.h"
#include "app/commands/testing.h"
#include "core/edit/render/picture.h"
#include "core/library/jpeg_encode.h"
#include "core/library/test_support.h"
#include "core/media/import.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

// Exits with status 1 on the first failed setup step, so nothing is timed on a half-written set of
// photos.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// A photo with detail everywhere, so the decoder has real work.
std::vector<std::uint8_t> photo(std::uint32_t width, std::uint32_t height) {
  render::RgbImage picture(width, height);
  // A fixed seed makes the same picture, and so the same JPEG input, on each run.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
      noise = noise * 1664525u + 1013904223u;
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / width);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
      // Keeps the top six bits and scales them by four: values run from 0 to 252 in steps of 4, so
      // blue is noisy while red and green are smooth ramps.
      row[3 * x + 2] = static_cast<std::uint8_t>(noise >> 26 << 2);
    }
  }
  auto jpeg = library::encode_jpeg(picture, 90);
  must(bool(jpeg), "encode");
  return std::move(*jpeg);
}

// `count` copies of one photo; copies are distinct files to the import.
void fill_folder(const fs::path& folder, int count, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    std::ofstream out(folder / ("IMG_" + std::to_string(i) + ".jpg"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    must(bool(out), "write photo");
  }
}

// `dir` has to be declared before `folder`, whose initializer reads it. The list is sorted because
// directory iteration has no fixed order.
struct BigPhotos {
  library::testing::TempDir dir;
  fs::path folder = dir.path() / "photos";
  std::vector<fs::path> files;
  BigPhotos() {
    fill_folder(folder, 100, photo(6000, 4000));
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(fs::canonical(entry.path()));
    std::sort(files.begin(), files.end());
  }
};

BigPhotos& big_photos() {
  // Built on first use and shared by both large-photo benchmarks. The child process started with
  // --import never calls this, so it does not pay for the 100 big files.
  static BigPhotos photos;
  return photos;
}

void BM_ImportFolderCommand(benchmark::State& state) {
  BigPhotos& photos = big_photos();
  for (auto _ : state) {
    state.PauseTiming();
    // A new library for each iteration: in one that already held these photos they would be
    // skipped, not imported. Building it and tearing it down both happen with the clock stopped.
    std::optional<testing::Harness> h(std::in_place);
    state.ResumeTiming();
    auto answer = h->run(&register_import, "import_folder", {{"path", photos.folder.string()}});
    state.PauseTiming();
    // Parsing the reply is a check, not part of the command, so it comes after the pause.
    // SkipWithError does not leave the loop by itself; the return does.
    if (!answer || nlohmann::json::parse(std::get<std::string>(answer->body))["imported"] != 100) {
      state.SkipWithError("not every photo was imported");
      return;
    }
    h.reset();
    state.ResumeTiming();
  }
}
// Wall time is used because the import runs on pool threads, whose work the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_ImportFolderCommand)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportItems(benchmark::State& state) {
  BigPhotos& photos = big_photos();
  std::vector<library::ImportItem> items;
  for (const fs::path& file : photos.files) items.push_back({.source_ref = file.string(), .path = file});
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<testing::Harness> h(std::in_place);
    state.ResumeTiming();
    // Takes the ready list straight to the pipeline, so the gap to BM_ImportFolderCommand is the
    // folder walk, the pool hop and the JSON.
    auto report = library::import_items(h->library(), library::Source::local, items);
    state.PauseTiming();
    if (!report || report->imported != 100) {
      state.SkipWithError("not every photo was imported");
      return;
    }
    h.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportItems)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportSmallPhotosPeakMemory(benchmark::State& state) {
  library::testing::TempDir dir;
  fill_folder(dir.path() / "photos", static_cast<int>(state.range(0)), photo(320, 240));
  double peak = 0;
  for (auto _ : state) {
    // Starts this same executable again with --import. A process's peak resident size never falls,
    // so measuring here would include whatever earlier benchmarks had used.
    peak = library::testing::child_peak_mib(
        {fs::read_symlink("/proc/self/exe").string(), "--import", (dir.path() / "photos").string()},
        dir.path() / "peak");
    // A negative peak marks a child that failed; import_child gives a non-zero exit status when
    // the command answers an error.
    if (peak < 0) state.SkipWithError("import child failed");
  }
  state.counters["peak_MiB"] = peak;
}
// Each argument reaches the function as state.range(0), the number of photos. Comparing the two
// peaks shows whether memory grows with the folder.
BENCHMARK(BM_ImportSmallPhotosPeakMemory)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A window side that drops every event, so the child keeps none of them.
struct NoWindow final : shell::AppHandle {
  void emit(std::string_view, std::string_view) override {}
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    // Runs the job at once on the calling thread, as there is no main loop here.
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view) override { return {}; }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }
};

// The child's side: one folder import into a new library, nothing else.
int import_child(const char* folder) {
  testing::Harness h;
  Registry registry;
  register_import(registry);
  Call call = h.call("import_folder", {{"path", folder}});
  // Replaces the harness's recording app, whose stored progress events would otherwise add to the
  // measured memory, more so with 10,000 photos.
  call.app = std::make_shared<NoWindow>();
  auto answer = h.run(registry.entry(*find_command("import_folder")).task_handler, std::move(call));
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lumetto::commands

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, so the child does one import and
  // returns without running a benchmark.
  if (argc == 3 && std::strcmp(argv[1], "--import") == 0) return lumetto::commands::import_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
