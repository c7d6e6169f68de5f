// Faces with dlib's frontal face detector on a copy scaled to about 1.2 million pixels, and
// turned faces from the profile cascade.
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "helpers/vision/seeding/margins.h"
#include "helpers/vision/seeding/seeding.h"

namespace lumetto::vision_helper {
namespace {

// Faces down to about 40 pixels are found in a picture of this many pixels. Small pictures
// are enlarged up to kMostEnlarged times, so a half-size copy still shows its faces.
constexpr double kDetectPixels = 1.2e6;
constexpr double kMostEnlarged = 4;
// Above the detector's own threshold of 0, which lets in badges and prints.
constexpr double kLeastScore = 0.3;

}  // namespace

std::vector<FaceDetection> faceDetections(const cv::Mat& picture) {
  double scale =
      std::min(kMostEnlarged, std::sqrt(kDetectPixels / (double(picture.cols) * picture.rows)));
  cv::Mat work;
  cv::resize(picture, work, cv::Size(), scale, scale,
             scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  // Unpacking the detector costs more than a small picture's search; one per thread.
  thread_local dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  std::vector<dlib::rect_detection> found;
  detector(dlib::cv_image<dlib::bgr_pixel>(work), found, kLeastScore);
  std::vector<FaceDetection> detections;
  for (const dlib::rect_detection& face : found) {
    noteMargin("kLeastScore (face)", face.detection_confidence, kLeastScore);
    const dlib::rectangle& r = face.rect;
    const long left = std::lround(r.left() / scale), top = std::lround(r.top() / scale);
    const long right = std::lround(r.right() / scale), bottom = std::lround(r.bottom() / scale);
    detections.push_back({cv::Rect(int(left), int(top), int(right - left + 1), int(bottom - top + 1)),
                          1.0 / (1.0 + std::exp(-2.0 * face.detection_confidence))});
  }
  // Faces turned too far for the frontal detector, when it found none. A profile hit alone is
  // one cue, which plants, sweets and windows give; a face turned part way shows to the
  // mirrored pass as well, on the same place.
  if (!detections.empty()) return detections;
  for (const TurnedFace& turned_face : detectProfileFaces(picture)) {
    const Found& turned = turned_face.face;
    noteMargin("kLeastTurnedFace", turned.confidence, kLeastTurnedFace);
    if (turned.confidence < kLeastTurnedFace) continue;
    noteMargin("kLeastConfidence (other pass)", turned_face.other_pass, kLeastConfidence);
    if (turned_face.other_pass < kLeastConfidence) continue;
    detections.push_back({cv::Rect(cv::Point(int(std::lround(turned.box.x * picture.cols)),
                                             int(std::lround(turned.box.y * picture.rows))),
                                   cv::Size(int(std::lround(turned.box.width * picture.cols)),
                                            int(std::lround(turned.box.height * picture.rows)))),
                          turned.confidence});
  }
  return detections;
}

std::vector<Found> detectFaces(const cv::Mat& picture) {
  const double w = picture.cols, h = picture.rows;
  std::vector<Found> faces;
  for (const FaceDetection& d : faceDetections(picture)) {
    const double left = std::clamp(d.box.x / w, 0.0, 1.0);
    const double top = std::clamp(d.box.y / h, 0.0, 1.0);
    const double right = std::clamp((d.box.x + d.box.width) / w, 0.0, 1.0);
    const double bottom = std::clamp((d.box.y + d.box.height) / h, 0.0, 1.0);
    faces.push_back({{left, top, right - left, bottom - top}, d.confidence});
  }
  return faces;
}

}  // namespace lumetto::vision_helper
