// Faces with dlib: the shared frontal face detector and its 68-point landmark model on the
// full picture, mapped onto the ten regions.
#include <dlib/image_processing.h>
#include <dlib/opencv.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "helpers/vision/detectors.h"
#include "helpers/vision/subcommands.h"

namespace lumetto::vision_helper {
namespace {

// dlib's rectangle of a detection (right and bottom inclusive).
dlib::rectangle dlibBox(const cv::Rect& box) {
  return dlib::rectangle(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1);
}

Rect fractionOf(const dlib::rectangle& box, const cv::Mat& picture) {
  double w = picture.cols, h = picture.rows;
  // The inclusive right and bottom edges get 1 added back before dividing: left 10 and right 19 in
  // a 100 pixel wide picture give 0.1 and 0.2, a width of 0.1. Each edge is clamped before the
  // subtraction, so a box that runs over the picture's edge is cut there instead of shifted.
  double left = std::clamp(box.left() / w, 0.0, 1.0);
  double top = std::clamp(box.top() / h, 0.0, 1.0);
  double right = std::clamp((box.right() + 1) / w, 0.0, 1.0);
  double bottom = std::clamp((box.bottom() + 1) / h, 0.0, 1.0);
  return {left, top, right - left, bottom - top};
}

// The 68 points of the iBUG layout, by region; left and right as the person sees them.
struct Region {
  const char* key;
  std::vector<int> points;
};

// Built once, on the first call. The order of the rows matters: shapeOf takes the eyes by
// position, rows 1 and 2.
const std::vector<Region>& regions() {
  static const std::vector<Region> table = {
      {"face_contour", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"left_eye", {42, 43, 44, 45, 46, 47}},
      {"right_eye", {36, 37, 38, 39, 40, 41}},
      {"left_eyebrow", {22, 23, 24, 25, 26}},
      {"right_eyebrow", {17, 18, 19, 20, 21}},
      {"outer_lips", {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}},
      {"inner_lips", {60, 61, 62, 63, 64, 65, 66, 67}},
      // The nose outline: top of the bridge, then along the nostrils.
      {"nose", {27, 31, 32, 33, 34, 35}},
  };
  return table;
}

cv::Point2d pointOf(const dlib::full_object_detection& shape, unsigned long index) {
  return {double(shape.part(index).x()), double(shape.part(index).y())};
}

// The mean of the points in pixels; the list must not be empty, as its size is the divisor.
cv::Point2d centreOf(const dlib::full_object_detection& shape, const std::vector<int>& points) {
  cv::Point2d sum;
  for (int index : points) sum += pointOf(shape, index);
  return sum / double(points.size());
}

FaceShape shapeOf(const dlib::full_object_detection& shape, const dlib::rectangle& box,
                  const cv::Mat& picture) {
  FaceShape face;
  double w = picture.cols, h = picture.rows;
  auto fraction = [&](cv::Point2d p) { return cv::Point2d(clamped(p.x / w), clamped(p.y / h)); };
  // Starts as the detector's box and grows with each landmark below, so the reported box holds
  // them all even where the chin or brows lie outside the detection.
  dlib::rectangle around = box;
  for (const Region& region : regions()) {
    std::vector<cv::Point2d> points;
    for (int index : region.points) {
      points.push_back(fraction(pointOf(shape, index)));
      around += shape.part(index);
    }
    face.landmarks.emplace_back(region.key, std::move(points));
  }
  // The pupils are the centres of the eye outlines. They stay in pixels for the angles below,
  // since fractions would skew these in a picture that isn't square.
  cv::Point2d left_pupil = centreOf(shape, regions()[1].points);
  cv::Point2d right_pupil = centreOf(shape, regions()[2].points);
  face.landmarks.emplace_back("left_pupil", std::vector{fraction(left_pupil)});
  face.landmarks.emplace_back("right_pupil", std::vector{fraction(right_pupil)});
  face.box = fractionOf(around, picture);

  // The eye line from the picture's left eye (the person's right) to its right one.
  cv::Point2d eyes = left_pupil - right_pupil;
  // Picture y grows downwards, hence the minus: eyes of (60, -60), the right-hand one higher, give
  // atan2(60, 60), about 0.79 counter-clockwise.
  face.roll = std::atan2(-eyes.y, eyes.x);
  double eye_distance = std::hypot(eyes.x, eyes.y);
  if (eye_distance > 0) {
    // Only the nose tip's shift along the eye line counts, so a tilted head doesn't read as a
    // turned one. With the eyes 60 pixels apart, a shift of 15 gives asin(15 / 30), about 0.52.
    // The clamp keeps asin defined when the tip lies beyond an eye; coinciding pupils leave yaw at
    // 0.
    cv::Point2d nose_offset = pointOf(shape, 30) - (left_pupil + right_pupil) * 0.5;
    double along = nose_offset.dot(eyes) / eye_distance;
    face.yaw = std::asin(std::clamp(along / (0.5 * eye_distance), -1.0, 1.0));
  }
  return face;
}

}  // namespace

Outcome<std::vector<FaceShape>> findFaceShapes(const cv::Mat& picture) {
  std::vector<FaceDetection> detections = faceDetections(picture);
  std::vector<FaceShape> faces;
  // Returns before the model is loaded, so a missing model is a failure only when there is a face
  // to measure.
  if (detections.empty()) return faces;
  dlib::shape_predictor predictor;
  try {
    dlib::deserialize(LUMETTO_FACE_LANDMARKS) >> predictor;
  } catch (const std::exception&) {
    return Failure{"failed", "the face landmark model could not be loaded"};
  }
  // Wraps the picture's pixels without copying them, so these must be 8-bit BGR and outlive the
  // loop.
  dlib::cv_image<dlib::bgr_pixel> image(picture);
  for (const FaceDetection& detection : detections) {
    const dlib::rectangle box = dlibBox(detection.box);
    dlib::full_object_detection shape = predictor(image, box);
    if (shape.num_parts() != 68) continue;  // no landmarks: the face is left out
    faces.push_back(shapeOf(shape, box, picture));
  }
  return faces;
}

// The argument count is checked in dispatch, so args[0] exists. Failures pass through unchanged,
// and a picture without faces is a success with an empty list.
Reply faces(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Outcome<std::vector<FaceShape>> found = findFaceShapes(picture.value());
  if (!found.ok()) return found.failure();
  Answer list = Answer::array();
  for (const FaceShape& face : found.value()) {
    Answer landmarks = Answer::object();
    for (const auto& [key, points] : face.landmarks) {
      Answer region = Answer::array();
      for (const cv::Point2d& point : points) {
        region.push_back(Answer::array({rounded(point.x), rounded(point.y)}));
      }
      landmarks[key] = std::move(region);
    }
    list.push_back({{"bbox", roundedBox(face.box)},
                    {"roll", rounded(face.roll)},
                    {"yaw", rounded(face.yaw)},
                    {"landmarks", std::move(landmarks)}});
  }
  return Answer{{"faces", std::move(list)}};
}

}  // namespace lumetto::vision_helper
