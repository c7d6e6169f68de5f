// What the vision helper and the app's person masks share: the face and body detectors, the
// seeds they give, and the GrabCut refinement of a seed. Rectangles are fractions of the
// picture they were found on, measured from its top-left corner.
#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumetto::vision_helper {

// Ends OpenCV's worker threads (its oneTBB task arena) before the program returns; OpenCV
// works on one thread afterwards.
void end_opencv_threads();

// Pictures narrower or lower than this hold no subjects, horizon or salient areas.
constexpr int kLeastSide = 16;
// Detections below this confidence seed nothing; the profile and upper-body cascades fire on
// much that is not a person (cups, horses' legs, plants), so they need more agreeing hits, and
// a second cue.
constexpr double kLeastConfidence = 0.3;
constexpr double kLeastTurnedFace = 0.5;
constexpr double kLeastUpperBody = 0.6;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Found {
  Rect box;
  double confidence = 0;  // 0..1
};

double clamped(double x);  // 0..1; not a number gives 0
// A pixel rectangle of the picture as fractions, cut to the picture.
Rect fractionOf(const cv::Rect& box, const cv::Mat& picture);

// A copy whose long side is at most longSide pixels (the picture itself when it is smaller).
cv::Mat reducedCopy(const cv::Mat& picture, int longSide);

// The rectangle grown by shares of its width and height on each side, and a part of it
// given by shares from its top-left corner.
Rect grown(const Rect& r, double left, double top, double right, double bottom);
Rect part(const Rect& r, double x0, double y0, double x1, double y1);

// dlib's frontal face detector, and the profile cascade where it finds nothing, in pixels of
// the picture given.
struct FaceDetection {
  cv::Rect box;
  double confidence = 0;
};
std::vector<FaceDetection> faceDetections(const cv::Mat& picture);
std::vector<Found> detectFaces(const cv::Mat& picture);
// OpenCV's HOG people detector on a copy of at most 800 pixels.
std::vector<Found> detectBodies(const cv::Mat& picture);
// OpenCV's Haar cascades (a file of its haarcascades folder) on an 8-bit grey picture, for
// objects at least `least` pixels wide.
std::vector<Found> cascadeHits(const cv::Mat& gray, const std::string& file, int least);
// Faces turned to either side, from the profile cascade on a copy of at most 800 pixels and on
// its mirror image, each with the surest hit of the other pass on the same place (0 for none).
struct TurnedFace {
  Found face;
  double other_pass = 0;
};
std::vector<TurnedFace> detectProfileFaces(const cv::Mat& picture);
// Heads with shoulders, from the cascade on a copy of at most 800 pixels.
std::vector<Found> detectUpperBodies(const cv::Mat& picture);

struct Label {
  std::string id;
  double confidence;
};

struct Seed {
  Rect around;              // where the subject may be
  std::vector<Rect> cores;  // surely the subject
  Label label;
};

// One seed per face (frontal or turned) and per confident body or upper body that a second cue
// confirms; `people` receives their rectangles. Bodies without a second cue, unlabelled, go
// to `unconfirmed` when it is given: something stands there, a person or not.
std::vector<Seed> peopleSeeds(const cv::Mat& picture, std::vector<Rect>& people,
                              std::vector<Seed>* unconfirmed = nullptr);

struct Instance {
  cv::Mat mask;  // 32-bit float 0..1 at the cut copy's size
  std::vector<Label> labels;
};

// One GrabCut of the seeds together on the cut copy; none when it keeps too little.
std::optional<Instance> refine(const cv::Mat& cut, std::span<const Seed> seeds);

}  // namespace lumetto::vision_helper
