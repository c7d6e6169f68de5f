// The upscale job's network beside OpenCV's bicubic and Lanczos resizing: quality on photos
// made smaller and enlarged back, and the time of a whole 1024 x 768 x4 run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "helpers/vision/subcommands.h"

namespace {

namespace fs = std::filesystem;
using lumetto::vision_helper::upscale;

constexpr const char* kUsage = R"(usage: vision_upscale_bench MODEL_FOLDER PHOTO...
  For each photo (cut to a multiple of 4): PSNR in dB (RGB, whole picture) against the photo
  of its 4x and 2x reductions (OpenCV's area average) enlarged back by OpenCV's bicubic and
  Lanczos resizing and by the upscale job with MODEL_FOLDER (a folder holding model.onnx);
  then the time of the whole upscale job (read, tiles, PNG) on a 1024 x 768 copy of the first
  photo at x4, median of 3, beside OpenCV's bicubic resize of it. Run it on two cores:
    taskset -c 14,15 vision_upscale_bench build/release/model-packages/realesrgan-x4 PHOTO...
  The photos of the README's table come from Debian's python3-skimage
  (/usr/lib/python3/dist-packages/skimage/data/) and opencv-doc
  (/usr/share/doc/opencv-doc/examples/data/): apt-get install python3-skimage opencv-doc.
)";

// Uses the steady clock, so changes of the wall clock do not distort a timing.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The job itself on work/in.png, through files as the application runs it.
bool runJob(const fs::path& work, const std::string& model, int scale) {
  // The job takes its arguments in this order: input picture, model folder, scale, output picture.
  const std::vector<std::string> args = {(work / "in.png").string(), model, std::to_string(scale),
                                         (work / "out.png").string()};
  auto reply = upscale(args);
  if (!reply.ok()) std::fprintf(stderr, "upscale failed: %s\n", reply.failure().message.c_str());
  return reply.ok();
}

// The picture enlarged by the job; empty when it failed.
cv::Mat enlarge(const fs::path& work, const std::string& model, const cv::Mat& picture, int scale) {
  // PNG is lossless, so passing the picture through files adds no coding error to the network's
  // score.
  cv::imwrite((work / "in.png").string(), picture);
  if (!runJob(work, model, scale)) return {};
  return cv::imread((work / "out.png").string(), cv::IMREAD_COLOR);
}

// One value in dB per method. The same type serves as the running sum over all photos, which is
// why the fields start at 0.
struct Scores {
  double bicubic = 0, lanczos = 0, network = 0;
};

Scores scores(const fs::path& work, const std::string& model, const cv::Mat& photo, int scale) {
  cv::Mat small, bicubic, lanczos;
  // The photo's sides must be divisible by `scale`, which the caller ensures by cutting to a
  // multiple of 4. A 448 x 300 photo becomes 112 x 75 at scale 4 and 224 x 150 at scale 2, and
  // enlarging brings back exactly the photo's size.
  cv::resize(photo, small, photo.size() / scale, 0, 0, cv::INTER_AREA);
  cv::resize(small, bicubic, photo.size(), 0, 0, cv::INTER_CUBIC);
  cv::resize(small, lanczos, photo.size(), 0, 0, cv::INTER_LANCZOS4);
  cv::Mat network = enlarge(work, model, small, scale);
  // PSNR needs pictures of equal size. A failed job gives an empty picture, whose size differs, so
  // it scores 0.0 and still counts in the mean.
  return {cv::PSNR(photo, bicubic), cv::PSNR(photo, lanczos),
          network.size() == photo.size() ? cv::PSNR(photo, network) : 0.0};
}

// Sorts its own copy, so the caller's order is kept. Three timings give index 3 / 2 = 1, the
// middle one; an even number would give the upper of the two middle values. The list must not be
// empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least the model folder and one photo are needed, which also guarantees that the mean below
  // divides by 1 or more.
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string model = argv[1];
  // The process id keeps the files of two benchmarks running at once apart.
  fs::path work = fs::temp_directory_path() / ("upscale_bench-" + std::to_string(getpid()));
  fs::create_directories(work);

  std::printf(
      "| photo | size | x4 bicubic | x4 Lanczos | x4 network | x2 bicubic | x2 Lanczos | "
      "x2 network |\n|---|---|---|---|---|---|---|---|\n");
  Scores sum4, sum2;
  int count = 0;
  cv::Mat first;
  for (int index = 2; index < argc; ++index) {
    cv::Mat photo = cv::imread(argv[index], cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "%s: not a picture\n", argv[index]);
      return 1;
    }
    // Integer division drops the remainder: 451 x 300 is cut to 448 x 300. The clone gives the cut
    // its own compact buffer instead of a view into the larger picture.
    photo = photo(cv::Rect(0, 0, photo.cols / 4 * 4, photo.rows / 4 * 4)).clone();
    // Shares the pixels with `photo` rather than copying them. The next round assigns a new matrix
    // to `photo`, so `first` keeps the first picture.
    if (first.empty()) first = photo;
    Scores x4 = scores(work, model, photo, 4), x2 = scores(work, model, photo, 2);
    std::printf("| %s | %dx%d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                fs::path(argv[index]).filename().c_str(), photo.cols, photo.rows, x4.bicubic,
                x4.lanczos, x4.network, x2.bicubic, x2.lanczos, x2.network);
    // Each row appears as soon as its photo is done, even when the output goes to a file or pipe.
    std::fflush(stdout);
    // Pairs each running total with this photo's scores. The totals are held by pointer, so the
    // additions reach `sum4` and `sum2` although the pairs are copies.
    for (auto [sum, one] : {std::pair{&sum4, x4}, std::pair{&sum2, x2}}) {
      sum->bicubic += one.bicubic;
      sum->lanczos += one.lanczos;
      sum->network += one.network;
    }
    ++count;
  }
  std::printf("| mean | | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n\n", sum4.bicubic / count,
              sum4.lanczos / count, sum4.network / count, sum2.bicubic / count,
              sum2.lanczos / count, sum2.network / count);

  cv::Mat photo;
  // The first photo is stretched to this size without keeping its proportions, as this part
  // measures time and not quality.
  cv::resize(first, photo, {1024, 768}, 0, 0, cv::INTER_AREA);
  cv::imwrite((work / "in.png").string(), photo);
  std::vector<double> job, bicubic;
  // Both methods take turns within each round, so a passing load on the machine is less likely to
  // affect just one of them.
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    if (!runJob(work, model, 4)) return 1;
    job.push_back(seconds(start));
    // The bicubic time covers the resize in memory alone, from 1024 x 768 to 4096 x 3072, while
    // the job's time includes reading and writing its files.
    start = std::chrono::steady_clock::now();
    cv::Mat bigger;
    cv::resize(photo, bigger, photo.size() * 4, 0, 0, cv::INTER_CUBIC);
    bicubic.push_back(seconds(start));
  }
  std::printf(
      "1024x768 x4 on %d threads: upscale job %.2f s (with PNG in and out), OpenCV "
      "bicubic %.3f s\n",
      cv::getNumThreads(), median(job), median(bicubic));
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
