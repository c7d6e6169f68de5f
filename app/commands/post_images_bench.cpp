// The Instagram feed picture of a 24 MP photo (make_post_image) beside the photo's plain export
// (library::export_photo); the picture's q92 encode beside cjpeg -quality 92 of the same
// pixels (4:4:4, as our encoder samples); save_post through the command beside a bare
// publish::save_draft of the same words, apart and in turns (BM_SavePostBesideSaveDraft, the
// one to read: apart, the two drift by more than their difference). Run with
// --benchmark_enable_random_interleaving=true and a few repetitions: in file order the first
// bench after the fixture ran up to twice as slow on a loaded machine.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/post_images.h"
#include "app/commands/posts.h"
#include "app/commands/testing.h"
#include "core/library/exif.h"
#include "core/library/fit.h"
#include "core/library/jpeg_encode.h"
#include "core/media/exports.h"
#include "core/publish/drafts/drafts.h"
#include "core/publish/specs.h"
#include "mcp/blocking.h"

extern char** environ;

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

void must(bool ok) {
  if (!ok) std::abort();
}

// Smooth gradients with fine noise, so the coder has photo-like work.
render::RgbImage photo() {
  render::RgbImage p(kWidth, kHeight);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = p.row(y);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const int noise = int(rng() % 17) - 8;
      row[x * 3] = std::uint8_t(std::clamp(int(x * 255 / kWidth) + noise, 0, 255));
      row[x * 3 + 1] = std::uint8_t(std::clamp(int(y * 255 / kHeight) + noise, 0, 255));
      row[x * 3 + 2] = std::uint8_t(std::clamp(int((x ^ y) & 0xFF) / 2 + 64 + noise, 0, 255));
    }
  }
  return p;
}

struct Fixture {
  testing::Harness harness;
  fs::path original = harness.data_dir() / "IMG_0001.jpg";
  fs::path out = harness.data_dir() / "out";
  std::string draft;
  render::RgbImage fitted;  // the feed picture's pixels, what the q92 encode is given
  fs::path ppm = harness.data_dir() / "fitted.ppm";

  Fixture() {
    auto jpeg = library::encode_jpeg(photo(), 92);
    must(bool(jpeg));
    std::ofstream(original, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    library::testing::insert_asset(harness.library(), {.id = "p",
                                                       .path = original.string(),
                                                       .width = kWidth,
                                                       .height = kHeight,
                                                       .file_name = "IMG_0001.jpg"});
    auto saved = publish::save_draft(harness.library(), "p", publish::Platform::instagram,
                                     publish::Placement::feed, {});
    must(bool(saved));
    draft = saved->draft.id;
    auto spec = publish::spec_for(publish::Platform::instagram, publish::Placement::feed);
    must(bool(spec));
    auto full = library::render_edited_full(harness.library(), "p");
    must(bool(full));
    auto fit = library::fit_image(full->picture, saved->draft.body.aspect, saved->draft.body.fit,
                                  spec->max_width, spec->max_height);
    must(bool(fit));
    fitted = std::move(*fit);
    std::ofstream file(ppm, std::ios::binary);
    file << "P6\n" << fitted.width << " " << fitted.height << "\n255\n";
    file.write(reinterpret_cast<const char*>(fitted.pixels.data()), std::streamsize(fitted.pixels.size()));
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void clear_out(benchmark::State& state) {
  state.PauseTiming();
  fs::remove_all(fixture().out);
  state.ResumeTiming();
}

void BM_MakePostImage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto path = make_post_image(f.harness.library(), f.out, f.draft);
    if (!path) state.SkipWithError("make_post_image failed");
    clear_out(state);
  }
  state.counters["side"] = double(f.fitted.width);
}

void BM_ExportPhoto(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto path = library::export_photo(f.harness.library(), "p", f.out, 90);
    if (!path) state.SkipWithError("export_photo failed");
    clear_out(state);
  }
}

void BM_PostEncodeQ92(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto jpeg = library::encode_jpeg(f.fitted, 92);
    if (!jpeg) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// The program once per iteration, its process start included; its CPU time as "child_cpu_ms".
void BM_CjpegQ92(benchmark::State& state) {
  Fixture& f = fixture();
  double child_ms = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {"cjpeg", "-quality", "92", "-sample", "1x1",
                                     "-outfile", "/dev/null", f.ppm.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start cjpeg");
      break;
    }
    int status = 0;
    struct rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cjpeg failed");
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    child_ms += ms(usage.ru_utime) + ms(usage.ru_stime);
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(child_ms, benchmark::Counter::kAvgIterations);
}

// A caption that differs from the last one, so every save writes.
std::string next_caption() {
  static std::uint64_t n = 0;
  return "봄 " + std::to_string(++n);
}

nlohmann::json next_words() { return {{"caption", next_caption()}, {"hashtags", {"꽃", "산책"}}}; }

publish::PostWords next_post_words() {
  publish::PostWords out;
  out.caption = next_caption();
  out.hashtags = std::vector<std::string>{"꽃", "산책"};
  return out;
}

// The job run on the blocking pool from a coroutine on a run time of its own, as a spawned
// command runs its blocking work; none when it did not come back.
template <class F, class Outcome = Result<std::invoke_result_t<F&>, std::string>>
std::optional<Outcome> on_pool(Fixture& f, F job) {
  boost::asio::io_context io;
  std::optional<Outcome> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await tools::run_blocking(f.harness.pool, job));
      },
      boost::asio::detached);
  io.run();
  return out;
}

Answer save_post_once(Fixture& f, const TaskHandler& handler) {
  return f.harness.run(handler, f.harness.call("save_post", {{"assetId", "p"},
                                                            {"platform", "instagram"},
                                                            {"placement", "feed"},
                                                            {"words", next_words()}}));
}

bool save_draft_once(Fixture& f) {
  auto saved = publish::save_draft(f.harness.library(), "p", publish::Platform::instagram,
                                   publish::Placement::feed, next_post_words());
  benchmark::DoNotOptimize(saved);
  return bool(saved);
}

// save_draft as the command runs it, without the command's argument reading, reply and event.
bool save_draft_on_pool(Fixture& f) {
  auto out = on_pool(f, [&f] { return save_draft_once(f); });
  return out && *out && **out;
}

TaskHandler save_post_handler() {
  static Registry registry = [] {
    Registry made;
    register_posts(made);
    return made;
  }();
  return registry.entry(*find_command("save_post")).task_handler;
}

// Each iteration changes the caption, so every save writes.
void BM_SavePostCommand(benchmark::State& state) {
  Fixture& f = fixture();
  const TaskHandler handler = save_post_handler();
  for (auto _ : state) {
    if (!save_post_once(f, handler)) state.SkipWithError("save_post failed");
  }
}

void BM_SaveDraft(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!save_draft_once(f)) state.SkipWithError("save_draft failed");
  }
}

// The process's processor time so far, every thread's, in microseconds.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The median of the times, which sorts them.
double median_of(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The command, the bare save and the bare save on the pool, one call of each a round in
// every order by turns, so each meets the database, the disk and the caches as the others
// left them: the store's own cost drifts between runs by more than what the command adds.
// Times are medians: one commit in a few thousand waits tens of milliseconds for the disk,
// whichever arm it falls to, and moves a sum by more than the command adds. "ratio" is the
// command's median over the bare save's, "pool_ratio" the same of the save on the pool (the
// thread hop every spawned command makes), "ratio_on_pool" the command's over the save on the
// pool (what the command adds beyond the hop); "cpu_" the process's summed processor time,
// which the disk's waits leave out.
void BM_SavePostBesideSaveDraft(benchmark::State& state) {
  Fixture& f = fixture();
  const TaskHandler handler = save_post_handler();
  using Clock = std::chrono::steady_clock;
  std::vector<double> times[3];  // the command, the bare save, the save on the pool
  double cpu[3] = {0, 0, 0};
  const auto timed = [&](int arm) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_us();
    const bool ok = arm == 0   ? bool(save_post_once(f, handler))
                    : arm == 1 ? save_draft_once(f)
                               : save_draft_on_pool(f);
    cpu[arm] += process_cpu_us() - cpu_start;
    times[arm].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("a save failed");
  };
  int order[3] = {0, 1, 2};
  for (auto _ : state) {
    for (int arm : order) timed(arm);
    std::next_permutation(std::begin(order), std::end(order));
  }
  const double post = median_of(times[0]);
  const double draft = median_of(times[1]);
  const double pool = median_of(times[2]);
  state.counters["post_us"] = post;
  state.counters["draft_us"] = draft;
  state.counters["pool_us"] = pool;
  state.counters["ratio"] = post / draft;
  state.counters["pool_ratio"] = pool / draft;
  state.counters["ratio_on_pool"] = post / pool;
  state.counters["cpu_ratio"] = cpu[0] / cpu[1];
  state.counters["cpu_pool_ratio"] = cpu[2] / cpu[1];
}

// The round trip to the blocking pool and back that every spawned command makes, on the same
// harness, with a job that keeps its thread busy for the argument's microseconds: what
// save_post adds beside a bare save_draft, but for its own argument reading and reply. Less
// the job's own time, it shows what waking the two threads costs once they have gone idle.
void BM_PoolRoundTrip(benchmark::State& state) {
  Fixture& f = fixture();
  const auto busy = std::chrono::microseconds(state.range(0));
  const auto job = [busy] {
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
    }
    return 1;
  };
  for (auto _ : state) {
    auto out = on_pool(f, job);
    if (!out || !*out) state.SkipWithError("the job did not come back");
  }
}

BENCHMARK(BM_MakePostImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostEncodeQ92)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CjpegQ92)->Unit(benchmark::kMillisecond)->UseRealTime();
// The processor time of every thread, the pool's too: the commit's wait for the disk, which
// both pay, varies by milliseconds on a shared machine.
BENCHMARK(BM_SavePostCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SaveDraft)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SavePostBesideSaveDraft)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace lumetto::commands

BENCHMARK_MAIN();
