// The contact sheet of a 1080p video post beside six bare ffmpeg frame grabs of the same
// moments at the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/library/test_support.h"
#include "core/publish/drafts/post_images.h"
#include "core/video/test_support.h"

namespace lumetto::publish {
namespace {

namespace lt = library::testing;

// Member order matters: the clip and library paths are built from dir, and tools must be set
// before the constructor body makes the clip. Destruction runs in reverse, so the library
// reference is dropped before the directory goes.
struct World {
  lt::TempDir dir;
  video::test::ScopedEnv tools{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  std::string clip = (dir.path() / "clip.mp4").string();
  std::shared_ptr<library::Library> lib = lt::open_library(dir.path() / "data");
  std::string draft;

  World() {
    video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=12", "-c:v",
                            "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip});
    lt::insert_asset(*lib, {.id = "v",
                            .kind = "video",
                            .path = clip,
                            .width = 1920,
                            .height = 1080,
                            .duration_ms = 12000});
    draft =
        save_draft(*lib, "v", Platform::x, Placement::feed, {.fit = library::CropFit{}})->draft.id;
  }
};

World& world() {
  // Built on first use and shared by both benchmarks, which fetch it before their timed loops, so
  // encoding the clip is not measured.
  static World w;
  return w;
}

void BM_post_video_sheet(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto sheet = post_video_sheet(*w.lib, w.draft);
    if (!sheet) state.SkipWithError("sheet failed");
    benchmark::DoNotOptimize(sheet);
  }
}
// Wall time is what can be compared with the ffmpeg benchmark, whose work happens in child
// processes that this process's CPU time leaves out.
BENCHMARK(BM_post_video_sheet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ffmpeg_six_frames(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int j = 0; j < 6; ++j) {
      char seconds[32];
      // The same midpoints as the sheet takes from a 12 second clip: 1, 3, 5, 7, 9 and 11 seconds.
      std::snprintf(seconds, sizeof seconds, "%.3f", 12.0 * (j + 0.5) / 6);
      // With -ss before -i, ffmpeg seeks in the input instead of decoding and dropping everything
      // up to the moment.
      const std::string command = "/usr/bin/ffmpeg -v error -nostdin -ss " + std::string(seconds) +
                                  " -i " + w.clip +
                                  " -frames:v 1 -vf scale=512:288 -q:v 3 -f image2pipe "
                                  "-c:v mjpeg -y /dev/null";
      if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
  }
}
BENCHMARK(BM_ffmpeg_six_frames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumetto::publish

BENCHMARK_MAIN();
