// The detectors behind the subcommands. Each bounds its own work by detecting on a reduced
// copy; rectangles are fractions of the picture it was given, top-left origin.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "helpers/vision/outcome.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {

struct FaceShape {
  Rect box;
  double roll = 0;  // radians, counter-clockwise as seen
  double yaw = 0;   // radians, positive when the face turns towards the picture's right
  std::vector<std::pair<std::string, std::vector<cv::Point2d>>> landmarks;  // fractions
};

struct SalientArea {
  Rect box;
  double confidence = 0;
  cv::Mat mask;  // 8-bit, 255 on the area, at the size of the picture it was found on
};

// Where a subject may stand in a reduced copy: `map` is 0..1 (32-bit float), `labels` the
// GrabCut labels its cues' agreement gives; `stands_out` is false when nothing differs
// enough from what touches the border to be a subject.
struct Prior {
  cv::Mat map;
  cv::Mat labels;
  bool stands_out = false;
};

// Faces with the ten landmark regions; a "failed" failure when the landmark model is missing.
Outcome<std::vector<FaceShape>> findFaceShapes(const cv::Mat& picture);
std::vector<Found> detectCats(const cv::Mat& picture);
// Salient areas, most salient first.
std::vector<SalientArea> salientAreas(const cv::Mat& picture);
Prior foregroundPrior(const cv::Mat& cut);
// The people and subject pieces of the cut-out together, 32-bit float 0..1 at the picture's
// size; all 0 when nothing stands out.
cv::Mat subjectMatte(const cv::Mat& picture);

}  // namespace lumetto::vision_helper
