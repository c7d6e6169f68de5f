// probe and read_frame beside the same ffprobe and ffmpeg commands started bare
// (posix_spawnp, output to /dev/null), on a 1080p clip made once by lavfi.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/video/frames.h"
#include "core/video/probe.h"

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

BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFfprobe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFfmpegFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumetto::video

BENCHMARK_MAIN();
