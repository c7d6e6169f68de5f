// Cats and salient areas with OpenCV: the two cat-face cascades of opencv-data and
// spectral-residual saliency.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include "helpers/vision/detectors.h"

namespace lumetto::vision_helper {

std::vector<Found> detectCats(const cv::Mat& picture) {
  cv::Mat gray;
  cv::cvtColor(reducedCopy(picture, 640), gray, cv::COLOR_BGR2GRAY);
  std::vector<Found> cats = cascadeHits(gray, "haarcascade_frontalcatface.xml", 24);
  for (const Found& cat : cascadeHits(gray, "haarcascade_frontalcatface_extended.xml", 24)) {
    cats.push_back(cat);
  }
  return cats;
}

std::vector<SalientArea> salientAreas(const cv::Mat& picture) {
  cv::Mat work = reducedCopy(picture, 256);
  if (std::min(work.cols, work.rows) < kLeastSide) return {};
  cv::Ptr<cv::saliency::StaticSaliencySpectralResidual> residual =
      cv::saliency::StaticSaliencySpectralResidual::create();
  cv::Mat map;
  if (!residual->computeSaliency(work, map) || map.empty()) return {};
  map.convertTo(map, CV_32F);
  cv::resize(map, map, work.size());
  int blur = (std::max(work.cols, work.rows) / 24) | 1;
  cv::GaussianBlur(map, map, cv::Size(blur, blur), 0);
  double lowest = 0, highest = 0;
  cv::minMaxLoc(map, &lowest, &highest);
  if (!(highest > lowest)) return {};
  map = (map - lowest) / (highest - lowest);

  cv::Scalar mean, deviation;
  cv::meanStdDev(map, mean, deviation);
  cv::Mat salient = map > std::min(0.9, mean[0] + 2 * deviation[0]);
  cv::dilate(salient, salient, cv::Mat(), cv::Point(-1, -1), 2);
  cv::Mat labels, stats, centroids;
  int count = cv::connectedComponentsWithStats(salient, labels, stats, centroids, 8, CV_32S);

  std::vector<SalientArea> areas;
  double least = 0.005 * work.cols * work.rows;
  for (int label = 1; label < count; ++label) {
    if (stats.at<int>(label, cv::CC_STAT_AREA) < least) continue;
    cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                 stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    cv::Mat mask = labels == label;
    areas.push_back({fractionOf(box, work), clamped(cv::mean(map, mask)[0]), mask});
  }
  std::stable_sort(areas.begin(), areas.end(), [](const SalientArea& a, const SalientArea& b) {
    return a.confidence > b.confidence;
  });
  if (areas.size() > 5) areas.resize(5);
  return areas;
}

}  // namespace lumetto::vision_helper
