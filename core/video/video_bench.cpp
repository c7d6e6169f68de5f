// probe, read_frame and render_video beside the same ffprobe and ffmpeg commands started
// bare (posix_spawnp, output to /dev/null), on a 1080p clip made once by lavfi.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "core/video/frames.h"
#include "core/video/probe.h"
#include "core/video/render.h"

extern char** environ;

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

const fs::path& clip() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "lumetto-video-bench-1080p.mp4";
    if (!fs::exists(p)) {
      std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
                            "-f lavfi -i sine=duration=10 -c:v libx264 -preset veryfast -c:a aac " +
                            p.string();
      if (std::system(command.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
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
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
}

void BM_Probe(benchmark::State& state) {
  clip();
  for (auto _ : state) benchmark::DoNotOptimize(probe("/usr/bin/ffprobe", clip()));
}
void BM_BareFfprobe(benchmark::State& state) {
  for (auto _ : state) {
    bare({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format",
          "-format_whitelist", "mov", clip().string()});
  }
}
void BM_ReadFrame(benchmark::State& state) {
  auto info = probe("/usr/bin/ffprobe", clip());
  for (auto _ : state) benchmark::DoNotOptimize(read_frame("/usr/bin/ffmpeg", clip(), *info, 1280, 5));
}
void BM_BareFfmpegFrame(benchmark::State& state) {
  for (auto _ : state) {
    bare({"ffmpeg", "-v", "error", "-ss", "5.000", "-format_whitelist", "mov", "-i", clip().string(),
          "-frames:v", "1", "-vf", "scale=1280:720:flags=bicubic", "-f", "rawvideo", "-pix_fmt",
          "rgb24", "pipe:1"});
  }
}

// Seconds of CPU spent so far by this process (all threads) or its children that were waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  double total = 0;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
    total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  return total;
}

// The CPU time of the children is what the renders and the bare ffmpeg differ by, so each
// iteration's whole CPU time is reported beside the wall time.
template <class Body>
void timed_with_children(benchmark::State& state, const Body& body) {
  const double self = cpu_seconds(RUSAGE_SELF), children = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) body();
  const double self_spent = cpu_seconds(RUSAGE_SELF) - self;
  const double children_spent = cpu_seconds(RUSAGE_CHILDREN) - children;
  const auto per_iteration = [](double s) {
    return benchmark::Counter(s, benchmark::Counter::kAvgIterations);
  };
  state.counters["cpu_all_s"] = per_iteration(self_spent + children_spent);
  state.counters["cpu_self_s"] = per_iteration(self_spent);
}

// The render at limit 1920 re-encodes at 0.12 bits per pixel per frame: 1920x1080 at 30 fps.
constexpr const char* kRenderBitrate = "7464960";

void render_once(benchmark::State& state, const edit::Recipe& recipe) {
  setenv("LUMETTO_FFMPEG_DIR", "/usr/bin", 0);  // a wrapper folder may be given
  const fs::path out = fs::temp_directory_path() / "lumetto-video-bench-render.mp4";
  const fs::path root = fs::temp_directory_path() / "lumetto-video-bench-library";
  timed_with_children(state, [&] {
    auto done = render_video(root, {"bench", clip(), 1920, 1080}, recipe, out, 1920, false, {});
    if (!done) state.SkipWithError("render failed");
  });
  fs::remove(out);
}
edit::Recipe typical_look() {
  using Op = edit::EditOp;
  edit::TextItem title;
  title.text = "봄날의 산책";
  title.y = 0.8f;
  return {{Op::Exposure{0.3f}, Op::Contrast{15}, Op::ToneCurve{{{0, 0}, {0.5f, 0.55f}, {1, 1}}},
           Op::Saturation{10}, Op::Vignette{30, 50}, Op::Grain{20, 1.5f}, Op::Text{{title}}}};
}

void BM_RenderEmpty(benchmark::State& state) { render_once(state, {}); }
void BM_RenderLook(benchmark::State& state) { render_once(state, typical_look()); }

// The part of a look render that runs in this process, without the children: one decoded
// 1080p frame (BT.601, as the clip is untagged) to RGB, given the look and back to BT.709.
void BM_LookFrame(benchmark::State& state) {
  const edit::Recipe recipe = typical_look();
  FrameLook look{recipe, 1920, 30};
  StreamFrame frame;
  frame.decoded = YuvImage(1920, 1080);
  std::mt19937 rng(1);
  for (std::uint8_t& b : frame.decoded.bytes) b = static_cast<std::uint8_t>(16 + rng() % 220);
  for (auto _ : state) encode_ready(frame, YuvMatrix::Bt601, look);
}
void BM_BareFfmpegEncode(benchmark::State& state) {
  const std::string out = (fs::temp_directory_path() / "lumetto-video-bench-bare.mp4").string();
  timed_with_children(state, [&] {
    bare({"ffmpeg", "-v", "error", "-y", "-i", clip().string(), "-c:v", "libx264", "-preset",
          "veryfast", "-b:v", kRenderBitrate, "-c:a", "aac", "-b:a", "160k", out});
  });
  fs::remove(out);
}

BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFfprobe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFfmpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LookFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RenderEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RenderLook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareFfmpegEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumetto::video

BENCHMARK_MAIN();
