// export_video_file and take_post_video of a 20 s 1080p clip through the commands, each beside
// one ffmpeg running the same filter graph with the same encoder and bitrate: the export at
// 1920, a reel in 9:16 with the blurred fit (split, scale, boxblur, overlay) and an X feed
// picture cropped to 16:9. Run it on two processors (taskset -c 0,1) so both sides get the
// same; the children's CPU time is reported beside the wall time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/commands/post_video.h"
#include "app/commands/testing.h"
#include "app/commands/video.h"
#include "core/publish/drafts/drafts.h"
#include "core/publish/specs.h"

extern char** environ;

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;

void must(bool ok) {
  if (!ok) std::abort();
}

void bare(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  must(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// "cpu_ms" (this process and its children) and "children_cpu_ms" per iteration.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state)
      : state_(state), self_(cpu_ms(RUSAGE_SELF)), children_(cpu_ms(RUSAGE_CHILDREN)) {}
  ~CpuCounter() {
    const double n = double(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    const double children = (cpu_ms(RUSAGE_CHILDREN) - children_) / n;
    state_.counters["children_cpu_ms"] = children;
    state_.counters["cpu_ms"] = (cpu_ms(RUSAGE_SELF) - self_) / n + children;
  }

 private:
  benchmark::State& state_;
  double self_;
  double children_;
};

struct Fixture {
  testing::Harness harness;
  fs::path clip = harness.data_dir() / "clip.mp4";
  fs::path out = harness.data_dir() / "same.mp4";
  std::string reel, x_feed;

  Fixture() {
    ::setenv("LUMETTO_FFMPEG_DIR", "/usr/bin", 1);
    bare({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20",
          "-f", "lavfi", "-i", "sine=duration=20", "-c:v", "libx264", "-preset", "veryfast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
    library::testing::insert_asset(harness.library(), {.id = "v",
                                                       .kind = "video",
                                                       .path = clip.string(),
                                                       .width = 1920,
                                                       .height = 1080,
                                                       .file_name = "clip.mp4",
                                                       .duration_ms = 20000});
    auto made = publish::save_draft(harness.library(), "v", publish::Platform::instagram,
                                    publish::Placement::reel,
                                    {.aspect = edit::AspectRatio::R9x16, .fit = library::BlurFit{60}});
    must(bool(made));
    reel = made->draft.id;
    made = publish::save_draft(harness.library(), "v", publish::Platform::x, publish::Placement::feed,
                               {.aspect = edit::AspectRatio::R16x9, .fit = library::CropFit{{0.5f, 0.5f}}});
    must(bool(made));
    x_feed = made->draft.id;
  }
  // Each take renders anew: the cache and the takes so far go between iterations.
  void forget() {
    fs::remove_all(harness.library().renders_dir() / "v");
    fs::remove_all(harness.state->export_dir);
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void command(benchmark::State& state, void (*group)(Registry&), const char* name,
             const nlohmann::json& args) {
  Fixture& f = fixture();
  f.forget();
  CpuCounter cpu(state);
  for (auto _ : state) {
    auto answer = f.harness.run(group, name, args);
    if (!answer) state.SkipWithError(answer.error().c_str());
    state.PauseTiming();
    f.forget();
    state.ResumeTiming();
  }
}

// The bitrate a render is given: 0.12 bits per pixel per frame at 30 fps, within the place's
// own limits (the 20 s budget of either file limit is far above it).
std::string bitrate(std::uint32_t width, std::uint32_t height) {
  return std::to_string(static_cast<std::uint64_t>(30.0 * width * height * 0.12));
}

void ffmpeg_graph(benchmark::State& state, const std::string& graph, const std::string& rate) {
  Fixture& f = fixture();
  CpuCounter cpu(state);
  for (auto _ : state) {
    bare({"ffmpeg", "-v", "error", "-y", "-ss", "0.000", "-t", "20.000", "-i", f.clip.string(),
          "-filter_complex", graph, "-map", "[v]", "-map", "0:a:0", "-c:a", "aac", "-b:a", "160k",
          "-c:v", "libx264", "-preset", "veryfast", "-b:v", rate, "-color_primaries", "bt709",
          "-color_trc", "bt709", "-colorspace", "bt709", "-movflags", "+faststart", f.out.string()});
  }
}

void BM_ExportVideoFile(benchmark::State& state) {
  command(state, register_video, "export_video_file", {{"id", "v"}, {"fullSize", false}});
}
void BM_ExportFfmpegSameGraph(benchmark::State& state) {
  ffmpeg_graph(state,
               "[0:v]setpts=PTS/1,fps=30,scale=1920:1080:flags=bicubic,"
               "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]",
               bitrate(1920, 1080));
}

void BM_TakePostVideoReelBlur(benchmark::State& state) {
  command(state, register_post_video, "take_post_video",
          {{"id", fixture().reel}, {"destination", "file"}});
}
// The picture 1080 x 608 in the middle of a 1080 x 1920 frame over its own blurred copy,
// blurred at an eighth of the frame as the fit does (radius 9 there at amount 60).
void BM_ReelFfmpegSameGraph(benchmark::State& state) {
  ffmpeg_graph(state,
               "[0:v]setpts=PTS/1,fps=30,scale=1080:608:flags=bicubic,split[fg][bg];"
               "[bg]scale=135:240,boxblur=9:3,scale=1080:1920[back];"
               "[back][fg]overlay=0:(H-h)/2,scale=out_color_matrix=bt709:out_range=tv,"
               "format=yuv420p[v]",
               bitrate(1080, 1920));
}

void BM_TakePostVideoXFeedCrop(benchmark::State& state) {
  command(state, register_post_video, "take_post_video",
          {{"id", fixture().x_feed}, {"destination", "file"}});
}
void BM_XFeedFfmpegSameGraph(benchmark::State& state) {
  ffmpeg_graph(state,
               "[0:v]setpts=PTS/1,fps=30,scale=1280:720:flags=bicubic,"
               "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]",
               bitrate(1280, 720));
}

BENCHMARK(BM_ExportVideoFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportFfmpegSameGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TakePostVideoReelBlur)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReelFfmpegSameGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TakePostVideoXFeedCrop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XFeedFfmpegSameGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumetto::commands

BENCHMARK_MAIN();
