// Importing a folder of 100 photos of 24 MP into a new library, beside vipsthumbnail making
// the same 400-pixel previews with as many processes at once as the pool has threads; where
// the import's time goes; and the asset list on 100,000 assets before and after the
// statistics an import leaves (PRAGMA optimize).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "base/testing/checkout.h"
#include "core/edit/render/parallel.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/exif.h"
#include "core/library/jpeg_encode.h"
#include "core/library/photo_loader.h"
#include "core/library/sql.h"
#include "core/media/import.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 100;
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
// Used only in the printed summary. fill_rows writes its upper bound, 99999, as a literal in the
// SQL, so a change here has to be made there as well.
constexpr int kRows = 100'000;
constexpr std::uint32_t kPage = 200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the process with status 1 on the first failed step, so no figures are printed from a run
// that did not do its whole work.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Unwraps a result or ends the process with the error's text. The result is taken by value and
// moved from, so a caller passes a temporary or moves a stored one in, as import_once does with
// its report.
template <class T>
T must_value(CoreResult<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, error::core_error_text(result.error()).c_str());
    std::exit(1);
  }
  return *std::move(result);
}

fs::path make_folder(const char* name) {
  // mkdtemp overwrites the six X in place, which is why the pattern is a mutable string and is
  // itself the path returned.
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  must(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

// A picture with smooth gradients and fine texture, so the JPEG holds what a photo holds.
render::RgbImage photo_like(int seed) {
  render::RgbImage picture(kWidth, kHeight);
  render::parallel_for(std::uint32_t{0}, kHeight, [&](std::uint32_t y) {
    std::uint8_t* row = picture.row(y);
    // Each row seeds its own generator from y and the picture's seed, so the pixels do not depend
    // on how the rows are spread over threads.
    std::uint32_t state = (y + 1) * 2654435761u + seed;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the grain runs from -8 to 7.
      const int grain = int(state >> 28) - 8;
      // The conversion to int comes before the grain is added, because a negative grain in
      // unsigned arithmetic would wrap. The gradient ends at 5999 * 255 / 6000 = 254, and 254 + 7
      // passes 255, hence the clamp.
      row[3 * x] = std::uint8_t(std::clamp(int(x * 255 / kWidth) + grain, 0, 255));
      row[3 * x + 1] = std::uint8_t(std::clamp(int(y * 255 / kHeight) + grain, 0, 255));
      // Diagonal bands 40 pixels wide for each step of blue; the seed shifts them by 97 pixels per
      // picture, so the photos differ in more than their grain.
      row[3 * x + 2] = std::uint8_t(std::clamp(int((x + y + seed * 97) / 40 % 256) + grain, 0, 255));
    }
  });
  return picture;
}

std::vector<std::uint8_t> shooting_block() {
  auto text = [](std::uint16_t tag, std::string value) {
    // The count covers the terminating zero that the next line appends, so "Fernwhistle" with its
    // 11 letters is stored with a count of 12.
    exif::Field field{tag, 2, std::uint32_t(value.size() + 1), {value.begin(), value.end()}};
    field.value.push_back(0);
    return field;
  };
  exif::Fields fields;
  fields.primary = {text(0x010F, "Fernwhistle"), text(0x0110, "Fernwhistle X1")};
  fields.exif = {text(0x9003, "2024:05:01 12:34:56"),
                 {0x829A, 5, 1, {1, 0, 0, 0, 250, 0, 0, 0}}};
  return *exif::write_fields(fields);
}

// The photos, made once per build folder.
std::vector<fs::path> photos() {
  const fs::path folder = fs::path(lumetto::checkout::binary_dir()) / "core/media/import-bench-photos-1";
  std::vector<fs::path> paths;
  for (int i = 0; i < kPhotos; ++i) paths.push_back(folder / ("photo-" + std::to_string(i) + ".jpg"));
  // An existing folder is taken as complete and reused as it is. A change to photo_like, the
  // quality or the EXIF block shows up only once the folder is deleted or given another name.
  if (fs::exists(folder)) return paths;
  std::printf("making %d photos of %ux%u in %s ...\n", kPhotos, kWidth, kHeight, folder.c_str());
  // The photos are written to a sibling folder that gets the final name last, so a run cut short
  // leaves only ".building", which the next run removes and starts again.
  const fs::path building = folder.string() + ".building";
  fs::remove_all(building);
  fs::create_directories(building);
  const std::vector<std::uint8_t> block = shooting_block();
  for (int i = 0; i < kPhotos; ++i) {
    auto jpeg = must_value(encode_jpeg(photo_like(i), 90, block), "encode");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the folder is renamed.
    std::ofstream(building / paths[i].filename(), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }
  fs::rename(building, folder);
  return paths;
}

// Processor seconds of this process's threads, or of its waited-for descendants.
double cpu_seconds(int who) {
  // The totals are cumulative since the process began, so callers read them before and after a
  // stretch of work and subtract.
  struct rusage usage;
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Counts the calling thread alone; work handed to other threads would be missing from it.
// stage_shares uses it inside an arena of one thread.
double thread_cpu_seconds() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// Both pictures must have the same size, since the length of a is used to index b.
double psnr(const render::RgbImage& a, const render::RgbImage& b) {
  double squares = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    squares += d * d;
  }
  const double mse = squares / double(a.pixels.size());
  // Equal pictures would divide by zero, so 99 stands in for infinity. A mean squared error of 1
  // gives 10 * log10(65025), about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Timed {
  double wall = 0;
  double cpu = 0;
  double after_preparation = 0;  // import only: from the last prepared item to the end
};

// The whole pipeline into a new library; the progress counter tells when preparation ended.
Timed import_once(const std::vector<fs::path>& files) {
  std::vector<ImportItem> items;
  for (const fs::path& file : files) items.push_back({.source_ref = file.string(), .path = file});
  const fs::path root = make_folder("lumetto-import-bench");
  // Creating the library happens before the clocks start, so it is not part of the import's time.
  auto library = must_value(Library::open(root), "open");
  // Raised once for each callback whose done count is above zero. The import runs on its own
  // thread so that this one can watch the counter and note when it reaches the number of items.
  std::atomic<std::size_t> progress{0};
  Timed timed;
  const double cpu = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  // Filled in by the importer thread and read only after the join. It is optional because a result
  // has no value before the import returns.
  std::optional<CoreResult<ImportReport>> report;
  std::thread importer([&] {
    report.emplace(import_items(*library, Source::local, items,
                                [&](std::size_t done, std::size_t) { progress += done > 0 ? 1 : 0; }));
  });
  while (progress.load() < items.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The counter is polled every 200 microseconds, so this moment can be late by about that much
  // plus the time to wake up.
  const auto prepared = Clock::now();
  importer.join();
  timed.wall = seconds_since(start);
  timed.after_preparation = seconds_since(prepared);
  // The process total takes in all of its threads, the polling one included.
  timed.cpu = cpu_seconds(RUSAGE_SELF) - cpu;
  // A skipped or failed photo would make the import look faster than it is, so the run counts only
  // if all of them went in.
  must(must_value(*std::move(report), "import").imported == files.size(), "every photo imported");
  fs::remove_all(root);
  return timed;
}

Timed vipsthumbnail_once(const std::vector<fs::path>& files, int processes) {
  const fs::path out = make_folder("lumetto-vips-bench");
  const fs::path list = out / "files.txt";
  {
    // The inner block closes the stream, so the list is on disk in full before xargs opens it.
    std::ofstream names(list);
    for (const fs::path& file : files) names << file.string() << "\n";
  }
  // With a newline as the delimiter, xargs takes blanks and quotes in a path literally. Each
  // process gets up to four photos, and vipsthumbnail puts the input's stem in place of %s.
  const std::string command = "xargs -a '" + list.string() + "' -d '\\n' -P " +
                              std::to_string(processes) + " -n 4 vipsthumbnail -s 400 -o '" +
                              out.string() + "/%s.jpg[Q=82]'";
  Timed timed;
  // Children count only once they have been waited for. std::system waits for the shell and xargs
  // for its own processes, so the difference after the call covers all the thumbnailers.
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  must(std::system(command.c_str()) == 0, "vipsthumbnail");
  timed.wall = seconds_since(start);
  timed.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
  must(fs::exists(out / "photo-0.jpg"), "vipsthumbnail output");
  fs::remove_all(out);
  return timed;
}

// Decode (reduced in the DCT, as the import does it), facts, resize and encode of a few photos
// on one thread, for their shares; the full decode beside them.
void stage_shares(const std::vector<fs::path>& files) {
  // Sums in seconds over five photos. Multiplying by 200 when printing is times 1000 for
  // milliseconds and divided by 5 for one photo.
  double decode = 0, facts = 0, resize = 0, encode = 0, full = 0, lowest_psnr = 99;
  // One slot keeps parallel loops on the calling thread, where thread_cpu_seconds can see their
  // cost.
  tbb::task_arena one(1);
  one.execute([&] {
    for (int i = 0; i < 5; ++i) {
      double start = thread_cpu_seconds();
      auto whole = must_value(image_io::load_photo(files[i]), "full load");
      full += thread_cpu_seconds() - start;
      // The reference for the quality check, made outside the timed stretches. 400 * 4000 / 6000
      // is 266.7, hence 267 rows.
      const render::RgbImage from_full =
          render::resize(image_io::to_rgb(std::move(whole.image)), 400, 267, render::Filter::triangle);
      start = thread_cpu_seconds();
      // A 400-pixel target lets the decoder work at 1/8, giving 750 x 500 from 6000 x 4000, which
      // is still larger than the preview.
      auto photo = must_value(image_io::load_photo_within(files[i], 400), "load");
      decode += thread_cpu_seconds() - start;
      start = thread_cpu_seconds();
      auto block = exif::read_file_block(files[i]);
      must(block && exif::read_fields(*block), "facts");
      facts += thread_cpu_seconds() - start;
      render::RgbImage picture;
      // The pixels are moved over before the clock is read again, so changing the picture type is
      // charged to neither decode nor resize.
      picture.width = photo.image.width;
      picture.height = photo.image.height;
      picture.pixels = std::move(photo.image.data);
      start = thread_cpu_seconds();
      auto small = render::resize(picture, 400, 267, render::Filter::triangle);  // from 750 x 500
      resize += thread_cpu_seconds() - start;
      // The worst of the five photos is kept, as an average could hide a single bad one.
      lowest_psnr = std::min(lowest_psnr, psnr(small, from_full));
      start = thread_cpu_seconds();
      must(encode_jpeg(small, 82).has_value(), "encode");
      encode += thread_cpu_seconds() - start;
    }
  });
  // The full decode is left out, because the shares describe the import's own path.
  const double total = decode + facts + resize + encode;
  // The same library's own command-line decoder on the same files, for reference.
  auto djpeg = [&](const std::string& options) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    for (int i = 0; i < 5; ++i) {
      must(std::system(("djpeg " + options + " -outfile /dev/null '" + files[i].string() + "'")
                           .c_str()) == 0,
           "djpeg");
    }
    return cpu_seconds(RUSAGE_CHILDREN) - before;
  };
  const double djpeg_reduced = djpeg("-scale 1/8"), djpeg_full = djpeg("");
  std::printf("one thread, processor time per photo: decode at 1/8 %.1f ms (%.0f%%), facts %.2f ms "
              "(%.1f%%), resize %.1f ms (%.0f%%), encode %.2f ms (%.1f%%)\n",
              decode * 200, 100 * decode / total, facts * 200, 100 * facts / total, resize * 200,
              100 * resize / total, encode * 200, 100 * encode / total);
  std::printf("djpeg on the same photos (process start included): -scale 1/8 %.1f ms, full %.1f ms a "
              "photo; our full decode %.1f ms\n",
              djpeg_reduced * 200, djpeg_full * 200, full * 200);
  std::printf("400-pixel previews from the 1/8 decode beside those from the full decode: lowest "
              "PSNR %.1f dB\n",
              lowest_psnr);
}

// Inserts rows alone; the paths in them name no files, which is enough for timing the list.
void fill_rows(Library& library) {
  auto conn = library.lock();
  // The multiplier is odd, so the first eight hex digits differ between rows and are scattered: i
  // = 1 gives 9e3779b1. 7919 shares no factor with 100000, so each row gets its own ten-minute
  // slot, in an order unrelated to insertion.
  must(exec(conn.db(),
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
            "INSERT INTO assets (id, source, source_ref, path, kind, width, height, taken_at, "
            "exif_json, imported_at) "
            "SELECT printf('%08x-0000-4000-8000-%012d', (i * 2654435761) % 4294967296, i), "
            "'local', 'ref-' || i, '/photos/' || i || '.jpg', 'photo', 4032, 3024, "
            "datetime(1700000000 + (i * 7919 % 100000) * 600, 'unixepoch'), '{}', "
            "'2024-06-01 00:00:00' FROM n")
           .has_value(),
       "fill");
}

// Median time of a page of the asset list.
double page_ms(Library& library, std::uint32_t page) {
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    // Pages count from 1, so page 200 starts at offset 199 * 200 = 39,800, well inside the 100,000
    // rows.
    auto assets = must_value(list_assets(library, {}, kPage, (page - 1) * kPage), "list");
    times.push_back(seconds_since(start) * 1000);
    must(assets.size() == kPage, "a full page");
  }
  std::sort(times.begin(), times.end());
  // The eighth of 15 sorted times, so a slow first query or a few interruptions do not move the
  // result.
  return times[times.size() / 2];
}

void list_before_and_after(const fs::path& photo) {
  const fs::path root = make_folder("lumetto-list-bench");
  {
    auto library = must_value(Library::open(root), "open");
    // The library is closed at the end of this block and opened again, so the timings do not start
    // on the connection that wrote the rows.
    fill_rows(*library);
  }
  auto library = must_value(Library::open(root), "open");
  // These must be taken before the import below, which changes the statistics the query planner
  // goes by.
  const double first_before = page_ms(*library, 1), last_before = page_ms(*library, 200);
  const auto start = Clock::now();
  must_value(import_items(*library, Source::local, {{.source_ref = "one", .path = photo}}),
             "import");
  const double import_ms = seconds_since(start) * 1000;
  const double first_after = page_ms(*library, 1), last_after = page_ms(*library, 200);
  std::printf("list_assets on %d assets, %u a page: page 1 %.1f ms -> %.2f ms, page 200 %.1f ms -> "
              "%.1f ms (the import of one photo that ran PRAGMA optimize took %.0f ms)\n",
              kRows, kPage, first_before, first_after, last_before, last_after, import_ms);
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumetto::library

// With the argument "stages", only where one photo's time goes.
int main(int argc, char** argv) {
  using namespace lumetto::library;
  const std::vector<std::filesystem::path> files = photos();
  if (argc > 1 && std::string(argv[1]) == "stages") {
    stage_shares(files);
    return 0;
  }
  const int threads = tbb::this_task_arena::max_concurrency();
  // Starting values far above a real run, so the first round replaces them.
  Timed ours{1e9}, vips{1e9};
  // The two programs take turns, so a change in the machine's load touches both. The faster round
  // is kept whole, which leaves wall and processor time from the same run.
  for (int round = 0; round < 2; ++round) {
    const Timed run = import_once(files);
    if (run.wall < ours.wall) ours = run;
    const Timed peer = vipsthumbnail_once(files, threads);
    if (peer.wall < vips.wall) vips = peer;
  }
  // Read after the rounds, so the figure includes the load that they made themselves.
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("%d photos of %ux%u, %d threads, load average %.1f\n", kPhotos, kWidth, kHeight,
              threads, load[0]);
  std::printf("import_items: %.2f s wall, %.1f s processor; vipsthumbnail -s 400 (xargs -P %d -n 4): "
              "%.2f s wall, %.1f s processor; ratio %.2f wall, %.2f processor\n",
              ours.wall, ours.cpu, threads, vips.wall, vips.cpu, ours.wall / vips.wall,
              ours.cpu / vips.cpu);
  std::printf("after the last photo was prepared (database, clean-up): %.3f s (%.1f%%)\n",
              ours.after_preparation, 100 * ours.after_preparation / ours.wall);
  stage_shares(files);
  list_before_and_after(files[0]);
  return 0;
}
