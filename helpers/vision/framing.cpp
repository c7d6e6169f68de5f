// Framing: the tilt of the dominant near-horizontal line and the salient areas.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/fast_line_detector.hpp>
#include <optional>

#include "helpers/vision/detectors.h"
#include "helpers/vision/subcommands.h"

namespace lumetto::vision_helper {
namespace {

constexpr double kSteepest = 30.0;  // degrees; steeper lines are not horizon candidates
constexpr double kBin = 0.25;       // degrees

struct Segment {
  double degrees;  // counter-clockwise as seen (y up)
  double length;
};

// The horizon's angle in radians, counter-clockwise as seen, or none when the lines that
// agree on one angle are too short together.
std::optional<double> horizonAngle(const cv::Mat& picture) {
  cv::Mat gray;
  cv::cvtColor(reducedCopy(picture, 1024), gray, cv::COLOR_BGR2GRAY);
  if (std::min(gray.cols, gray.rows) < kLeastSide) return std::nullopt;
  double shortest = std::max(gray.cols, gray.rows) / 20.0;
  cv::Ptr<cv::ximgproc::FastLineDetector> detector =
      cv::ximgproc::createFastLineDetector(static_cast<int>(shortest));
  std::vector<cv::Vec4f> lines;
  detector->detect(gray, lines);

  std::vector<Segment> segments;
  for (const cv::Vec4f& line : lines) {
    double dx = line[2] - line[0], dy = line[3] - line[1];
    if (dx < 0) dx = -dx, dy = -dy;
    double degrees = std::atan2(-dy, dx) * 180.0 / std::numbers::pi;
    if (std::abs(degrees) <= kSteepest) segments.push_back({degrees, std::hypot(dx, dy)});
  }
  if (segments.empty()) return std::nullopt;

  // Length-weighted histogram, smoothed by a one-degree tent so the peak is a line's own bin.
  int bins = static_cast<int>(2 * kSteepest / kBin) + 1;
  std::vector<double> weight(bins, 0.0);
  for (const Segment& segment : segments) {
    int bin = static_cast<int>(std::lround((segment.degrees + kSteepest) / kBin));
    for (int near = std::max(0, bin - 4); near <= std::min(bins - 1, bin + 4); ++near) {
      weight[near] += segment.length * (5 - std::abs(near - bin));
    }
  }
  int peak = static_cast<int>(std::max_element(weight.begin(), weight.end()) - weight.begin());
  double centre = peak * kBin - kSteepest;
  double support = 0, sum = 0;
  for (const Segment& segment : segments) {
    if (std::abs(segment.degrees - centre) > 1.0) continue;
    support += segment.length;
    sum += segment.degrees * segment.length;
  }
  if (support < 0.4 * gray.cols) return std::nullopt;
  return sum / support * std::numbers::pi / 180.0;
}

}  // namespace

Reply framing(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Answer answer;
  std::optional<double> angle = horizonAngle(picture.value());
  // Reported as the turn that levels it: the angle negated, in degrees.
  answer["horizon"] = angle ? Answer(rounded(*angle * -180 / std::numbers::pi)) : Answer();
  Answer attention = Answer::array();
  for (const SalientArea& area : salientAreas(picture.value())) {
    attention.push_back({{"bbox", roundedBox(area.box)}, {"confidence", rounded(area.confidence)}});
  }
  answer["attention"] = std::move(attention);
  return answer;
}

}  // namespace lumetto::vision_helper
