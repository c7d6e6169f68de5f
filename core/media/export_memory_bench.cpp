// Memory of big exports: 16 exports of 121 MP photos at once beside the same 16 one at a time,
// with the process's peak resident memory of each run, and `djpeg | cjpeg` (libjpeg's own
// tools, streaming) re-encoding the photo as the reference for one decode and encode.
// A bench program: each run resets the peak (clear_refs 5) and reads VmHWM after it.
// Usage: export_memory_bench [exports at once, default 16]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/media/exports.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSide = 11000;  // 121 MP

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A photo with detail everywhere, so the JPEG is as large as a camera's; made once.
fs::path big_photo(const fs::path& folder) {
  const fs::path path = folder / "big.jpg";
  if (fs::exists(path)) return path;
  render::RgbImage picture(kSide, kSide);
  std::mt19937 noise(7);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::uint32_t grain = noise() & 31;
      row[x * 3] = static_cast<std::uint8_t>((x * 255 / kSide + grain) & 255);
      row[x * 3 + 1] = static_cast<std::uint8_t>((y * 255 / kSide + grain) & 255);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x ^ y) & 127) + grain);
    }
  }
  auto jpeg = encode_jpeg(picture, 90);
  must(jpeg.has_value(), "encode the photo");
  must(write_file_replacing(path, *jpeg).has_value(), "write the photo");
  return path;
}

struct Run {
  double seconds;
  double peak_mb;
};

Run exports(Library& library, const fs::path& out, int count, bool at_once) {
  fs::remove_all(out);
  reset_peak();
  const auto start = Clock::now();
  auto one = [&](int i) {
    auto path = export_photo(library, "p" + std::to_string(i), out, 90);
    if (!path) std::fprintf(stderr, "export: %s\n", error::core_error_text(path.error()).c_str());
    must(path.has_value(), "export");
  };
  if (at_once) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(one, i);
    for (std::thread& t : threads) t.join();
  } else {
    for (int i = 0; i < count; ++i) one(i);
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), peak_kib() / 1024.0};
}

// GNU time measures the pipeline from a small process of its own: a child forked from this
// one would count this process's pages as its own.
Run libjpeg_tools(const fs::path& photo, const fs::path& out) {
  const fs::path peak = out / "peak.txt";
  const auto start = Clock::now();
  const std::string command = "/usr/bin/time -f %M -o '" + peak.string() + "' sh -c \"djpeg '" +
                              photo.string() + "' | cjpeg -quality 90 > '" +
                              (out / "cjpeg.jpg").string() + "'\"";
  must(std::system(command.c_str()) == 0, "djpeg | cjpeg");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t kib = 0;
  std::ifstream(peak) >> kib;
  return {seconds, kib / 1024.0};
}

}  // namespace
}  // namespace lumetto::library

int main(int argc, char** argv) {
  using namespace lumetto::library;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = argc > 1 ? std::atoi(argv[1]) : 16;
  const fs::path folder = fs::temp_directory_path() / "lumetto-export-memory-bench";
  fs::create_directories(folder);
  const fs::path photo = big_photo(folder);
  testing::TempDir root;
  auto library = testing::open_library(root.path());
  for (int i = 0; i < count; ++i) {
    testing::insert_asset(*library, {.id = "p" + std::to_string(i),
                                     .path = photo.string(),
                                     .width = kSide,
                                     .height = kSide,
                                     .file_name = "big" + std::to_string(i) + ".jpg"});
    testing::insert_edit(*library, "p" + std::to_string(i), 1,
                         R"({"ops":[{"op":"exposure","ev":0.5},{"op":"rotate","quarter_turns":1}]})");
  }
  const fs::path out = root.path() / "out";
  std::printf("%d exports of a %u x %u photo (%.0f MP), quality 90\n", count, kSide, kSide,
              kSide * double(kSide) / 1e6);
  std::printf("%-34s %10s %12s\n", "run", "time (s)", "peak (MiB)");
  const Run single = exports(*library, out, 1, false);
  std::printf("%-34s %10.2f %12.0f\n", "one export", single.seconds, single.peak_mb);
  const Run serial = exports(*library, out, count, false);
  std::printf("%-34s %10.2f %12.0f\n", (std::to_string(count) + " one at a time").c_str(),
              serial.seconds, serial.peak_mb);
  const Run parallel = exports(*library, out, count, true);
  std::printf("%-34s %10.2f %12.0f\n", (std::to_string(count) + " at once").c_str(),
              parallel.seconds, parallel.peak_mb);
  fs::create_directories(out);
  const Run tools = libjpeg_tools(photo, out);
  std::printf("%-34s %10.2f %12.0f\n", "djpeg | cjpeg -quality 90 (one)", tools.seconds,
              tools.peak_mb);
  return 0;
}
