// get_video with six moments beside seven plain ffmpeg grabs (six moments and the exposure
// frame), and export_video beside one ffmpeg running the same filter graph and encoder
// settings, on a 1080p clip made once by lavfi. (The program's main is in looks_bench.cpp.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/library/database.h"
#include "mcp/handler.h"
#include "mcp/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumetto;

// The fixture inserts its one asset under this id, and the tool calls ask for it.
constexpr const char* kId = "00000002-0000-4000-8000-000000000000";
// What the export gives a 1920x1080 30 fps picture: 0.12 bits per pixel per frame.
constexpr const char* kBitrate = "7464960";

// Owns a temporary folder with the clip and a fresh library that knows it. A failure in setting up
// aborts, since no timing would mean anything without the clip.
struct VideoFixture {
  fs::path root;
  fs::path clip;
  std::shared_ptr<library::Library> library;

  VideoFixture() {
    char folder[] = "/tmp/lumetto-video-tools-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    clip = root / "clip.mp4";
    // Ten seconds at 30 frames a second, with a tone so that there is sound to encode. Size and
    // length are repeated in the inserted row and in the plain ffmpeg command, and have to change
    // together.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
                             "-f lavfi -i sine=duration=10 -c:v libx264 -preset veryfast -c:a aac '" +
                             clip.string() + "'";
    if (std::system(make.c_str()) != 0) std::abort();
    // The last argument replaces a value already set in the environment.
    setenv("LUMETTO_FFMPEG_DIR", "/usr/bin", 1);
    auto opened = library::Library::open(root / "data");
    if (!opened) std::abort();
    library = std::move(*opened);
    auto conn = library->lock();
    // Adds the asset directly, without an import. 10000 is the clip's ten seconds in milliseconds.
    const std::string insert =
        std::string("INSERT INTO assets (id, source, source_ref, path, kind, width, height,"
                    " taken_at, exif_json, imported_at, file_name, duration_ms) VALUES ('") +
        kId + "', 'local', '1', '" + clip.string() +
        "', 'video', 1920, 1080, '2024-05-01 12:00:00', '{}', '2024-06-01 00:00:00',"
        " 'clip.mp4', 10000)";
    if (sqlite3_exec(conn.db(), insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~VideoFixture() {
    // The library is let go before its folder is deleted, so that its files are not still held
    // open by the fixture.
    library.reset();
    fs::remove_all(root);
  }
};

VideoFixture& fixture() {
  // Built on first use and shared by the benchmarks. Each of them reaches this before it creates
  // its CpuCounter, so making the clip is not counted.
  static VideoFixture made;
  return made;
}

// CPU milliseconds of this process (all its threads) or of its reaped children: most of
// the work on both sides is done by ffmpeg processes.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  // Seconds times 1000 plus microseconds divided by 1000: 1 s and 250000 µs give 1250 ms.
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Reports the CPU time per iteration as the counters "cpu_ms" (children included) and
// "children_cpu_ms".
class CpuCounter {
 public:
  // The readings taken here are the baseline, so the counter should be created right before the
  // loop, after the setup.
  explicit CpuCounter(benchmark::State& state)
      : state_(state), self_(cpu_ms(RUSAGE_SELF)), children_(cpu_ms(RUSAGE_CHILDREN)) {}
  // Reports when it goes out of scope after the loop, when the number of iterations is final.
  // Subtracting the baseline removes what earlier benchmarks used.
  ~CpuCounter() {
    const double n = double(state_.iterations());
    const double children = (cpu_ms(RUSAGE_CHILDREN) - children_) / n;
    state_.counters["children_cpu_ms"] = children;
    state_.counters["cpu_ms"] = (cpu_ms(RUSAGE_SELF) - self_) / n + children;
  }

 private:
  benchmark::State& state_;
  double self_;
  double children_;
};

// Taken by value because posix_spawnp wants writable char pointers; they point into these strings,
// which live until the function returns. The closing null ends the list.
void bare(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  // Waits for the process to end. Without it the loop would time only the start, and
  // RUSAGE_CHILDREN would miss the run, as it covers reaped children only.
  waitpid(pid, &status, 0);
}

void call_tool(benchmark::State& state, const char* name, nlohmann::json arguments,
               const fs::path& export_dir = {}) {
  server::Handles handles = server::testing::test_handles();
  handles.library = fixture().library;
  handles.export_dir = export_dir;
  // Made once outside the loop, so the timing covers handling a request and not building the
  // handler.
  server::RequestHandler handler(handles);
  boost::asio::io_context io;
  const nlohmann::json params = {{"name", name}, {"arguments", std::move(arguments)}};
  CpuCounter cpu(state);
  for (auto _ : state) {
    server::Answer answer =
        server::testing::run(io, handler.handle("tools/call", params, "2025-11-25"));
    if (!answer || (*answer)["isError"] != false) state.SkipWithError("the tool failed");
    if (!export_dir.empty()) {
      state.PauseTiming();
      // Each export starts without the files of the one before. The removal is kept out of the
      // measured time.
      fs::remove_all(export_dir);
      state.ResumeTiming();
    }
  }
}

void BM_GetVideoSixMoments(benchmark::State& state) {
  call_tool(state, "get_video", {{"asset_id", kId}});
}
void BM_SevenFfmpegGrabs(benchmark::State& state) {
  const std::string out = (fixture().root / "grab.jpg").string();
  // The first six are the middles of six equal parts of the ten seconds: 10 / 6 = 1.667, so 0.833,
  // 2.500 and so on. The last is the middle of the clip, for the exposure frame.
  const char* times[] = {"0.833", "2.500", "4.167", "5.833", "7.500", "9.167", "5.000"};
  CpuCounter cpu(state);
  for (auto _ : state) {
    for (const char* t : times) {
      bare({"ffmpeg", "-v", "error", "-y", "-ss", t, "-i", fixture().clip.string(), "-frames:v",
            "1", out});
    }
  }
}

void BM_ExportVideo(benchmark::State& state) {
  call_tool(state, "export_video", {{"asset_id", kId}}, fixture().root / "export");
}
void BM_FfmpegSameGraph(benchmark::State& state) {
  const std::string out = (fixture().root / "same.mp4").string();
  CpuCounter cpu(state);
  for (auto _ : state) {
    // Speed 1 appears as setpts=PTS/1 and the scale keeps the clip's own size; both stay in so
    // that the filters cost the same as in the export.
    bare({"ffmpeg", "-v", "error", "-y", "-ss", "0.000", "-t", "10.000", "-i",
          fixture().clip.string(), "-vf",
          "setpts=PTS/1,fps=30,scale=1920:1080:flags=bicubic,"
          "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
          "-c:v", "libx264", "-preset", "veryfast", "-b:v", kBitrate, "-color_primaries", "bt709",
          "-color_trc", "bt709", "-colorspace", "bt709", "-c:a", "aac", "-b:a", "160k",
          "-movflags", "+faststart", out});
  }
}

// Wall time is used because most of the work happens in child processes, which the benchmark's own
// CPU clock does not see. Fixed iteration counts give both sides of a comparison the same number
// of runs.
BENCHMARK(BM_GetVideoSixMoments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SevenFfmpegGrabs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExportVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegSameGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
