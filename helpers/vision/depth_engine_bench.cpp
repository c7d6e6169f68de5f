// The built-in depth engine under the render's depth blur, on the portraits and subject photos
// of the test data with their hand-made masks: the sharpness (variance of the Laplacian) kept
// inside the person or subject and left in the background, at amount 50 with the engine's own
// feathered matte as the focus mask (standing in for the people or first subject the render
// takes without a focus target). A band of 2 % of the short side around the hand-made mask's
// edge counts for neither.
//
//   depth_engine_bench     prints one row a photo and the least kept / most left share
#include <chrono>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "base/testing/checkout.h"
#include "core/edit/render/depth_blur.h"
#include "helpers/vision/model_runs.h"

namespace {

using namespace lumetto;

double laplacianVariance(const cv::Mat& gray, const cv::Mat& region) {
  cv::Mat lap;
  cv::Laplacian(gray, lap, CV_64F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(lap, mean, deviation, region);
  return deviation[0] * deviation[0];
}

render::Mask maskOf(const cv::Mat& gray) {
  render::Mask mask(gray.cols, gray.rows);
  for (int y = 0; y < gray.rows; ++y) {
    std::copy_n(gray.ptr<uint8_t>(y), gray.cols, mask.values.data() + std::size_t(y) * gray.cols);
  }
  return mask;
}

cv::Mat blurred(const cv::Mat& bgr, const cv::Mat& depth, const cv::Mat& focus) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  render::RgbImage picture(rgb.cols, rgb.rows);
  for (int y = 0; y < rgb.rows; ++y) std::copy_n(rgb.ptr<uint8_t>(y), rgb.cols * 3, picture.row(y));
  render::depth_blur(picture, 50, 0, maskOf(depth), maskOf(focus));
  cv::Mat out(rgb.rows, rgb.cols, CV_8UC3, picture.pixels.data());
  cv::Mat back;
  cv::cvtColor(out, back, cv::COLOR_RGB2BGR);
  return back;
}

}  // namespace

int main() {
  const std::string data = checkout::source_dir() + "/helpers/vision/testdata/";
  struct Photo {
    std::string picture, mask, kind;
  };
  const std::vector<Photo> photos = {
      {"astronaut.jpg", "subjects/astronaut_mask.png", "portrait"},
      {"subjects/astronaut_gray.jpg", "subjects/astronaut_gray_mask.png", "portrait"},
      {"subjects/cameraman.jpg", "subjects/cameraman_mask.png", "portrait"},
      {"subjects/hopper.jpg", "subjects/hopper_mask.png", "portrait"},
      {"chelsea.jpg", "subjects/chelsea_mask.png", "subject"},
      {"subjects/acanthus.jpg", "subjects/acanthus_mask.png", "subject"},
      {"subjects/airplane.jpg", "subjects/airplane_mask.png", "subject"},
      {"subjects/allium.jpg", "subjects/allium_mask.png", "subject"},
      {"subjects/cabin.jpg", "subjects/cabin_mask.png", "subject"},
      {"subjects/clock.jpg", "subjects/clock_mask.png", "subject"},
      {"subjects/coffee.jpg", "subjects/coffee_mask.png", "subject"},
      {"subjects/horse.jpg", "subjects/horse_mask.png", "subject"},
      {"subjects/raccoon.jpg", "subjects/raccoon_mask.png", "subject"},
      {"subjects/rocket.jpg", "subjects/rocket_mask.png", "subject"},
      {"subjects/sheep.jpg", "subjects/sheep_mask.png", "subject"},
  };
  std::printf("| photo | kind | size | engine ms | subject kept %% | background left %% |\n");
  std::printf("|---|---|---|---|---|---|\n");
  double leastKept = 1e9, mostLeft = 0;
  for (const Photo& photo : photos) {
    cv::Mat bgr = cv::imread(data + photo.picture, cv::IMREAD_COLOR);
    cv::Mat hand = cv::imread(data + photo.mask, cv::IMREAD_GRAYSCALE) > 127;
    if (bgr.empty() || hand.size() != bgr.size()) {
      std::fprintf(stderr, "%s: no photo or no mask of its size\n", photo.picture.c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const cv::Mat matte = vision_helper::featheredMatte(bgr);
    cv::Mat depth, focus;
    vision_helper::matteDepth(matte).convertTo(depth, CV_8U, 255);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    matte.convertTo(focus, CV_8U, 255);
    cv::Mat after = blurred(bgr, depth, focus);

    const int band = std::max(3, std::min(bgr.cols, bgr.rows) / 50);
    cv::Mat ring = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * band + 1, 2 * band + 1});
    cv::Mat inside, outside;
    cv::erode(hand, inside, ring);
    cv::dilate(hand, outside, ring);
    outside = ~outside;
    cv::Mat grayBefore, grayAfter;
    cv::cvtColor(bgr, grayBefore, cv::COLOR_BGR2GRAY);
    cv::cvtColor(after, grayAfter, cv::COLOR_BGR2GRAY);
    const double kept = 100 * laplacianVariance(grayAfter, inside) / laplacianVariance(grayBefore, inside);
    const double left = 100 * laplacianVariance(grayAfter, outside) / laplacianVariance(grayBefore, outside);
    leastKept = std::min(leastKept, kept);
    mostLeft = std::max(mostLeft, left);
    std::printf("| %s | %s | %dx%d | %.0f | %.1f | %.1f |\n", photo.picture.c_str(), photo.kind.c_str(),
                bgr.cols, bgr.rows, ms, kept, left);
  }
  std::printf("\nleast subject sharpness kept: %.1f %% (goal >= 85); most background sharpness left: "
              "%.1f %% (goal <= 50)\n", leastKept, mostLeft);
  return leastKept >= 85 && mostLeft <= 50 ? 0 : 1;
}
