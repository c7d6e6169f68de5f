#include "helpers/vision/seeding/seeding.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "helpers/vision/seeding/margins.h"

namespace lumetto::vision_helper {
namespace {

constexpr int kCascadeSide = 800;  // the copy the cascades work on

cv::Rect pixelsOf(const Rect& r, cv::Size size) {
  cv::Rect box(cv::Point(static_cast<int>(std::floor(r.x * size.width)),
                         static_cast<int>(std::floor(r.y * size.height))),
               cv::Point(static_cast<int>(std::ceil((r.x + r.width) * size.width)),
                         static_cast<int>(std::ceil((r.y + r.height) * size.height))));
  return box & cv::Rect(0, 0, size.width, size.height);
}

// Two boxes showing the same thing: most of the smaller one lies in the larger.
bool sameThing(const Rect& a, const Rect& b) {
  double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (!(width > 0) || !(height > 0)) return false;
  return width * height >= 0.5 * std::min(a.width * a.height, b.width * b.height);
}

// The cascades see grey-scale and colour pictures alike. (Spreading the contrast would turn
// a plain wall's noise into faces.)
cv::Mat grayCopy(const cv::Mat& picture) {
  cv::Mat gray;
  cv::cvtColor(reducedCopy(picture, kCascadeSide), gray, cv::COLOR_BGR2GRAY);
  return gray;
}

}  // namespace

void end_opencv_threads() {
  // No threads: OpenCV's arena is terminated and not made again.
  cv::setNumThreads(0);
}

// Hits of one of OpenCV's Haar cascades; more overlapping hits, more certainty (three give
// 0.3, ten or more 1).
std::vector<Found> cascadeHits(const cv::Mat& gray, const std::string& file, int least) {
  if (std::min(gray.cols, gray.rows) < std::max(least, kLeastSide)) return {};
  // Reading a cascade's XML costs more than a small picture's search; loaded once a thread.
  thread_local std::map<std::string, cv::CascadeClassifier> loaded;
  cv::CascadeClassifier& cascade = loaded[file];
  if (cascade.empty() && !cascade.load(std::string(LUMETTO_CASCADES) + "/haarcascades/" + file)) {
    return {};
  }
  std::vector<cv::Rect> boxes;
  std::vector<int> neighbours;
  cascade.detectMultiScale(gray, boxes, neighbours, 1.05, 3, 0, cv::Size(least, least));
  std::vector<Found> hits;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    double count = i < neighbours.size() ? neighbours[i] : 0;
    hits.push_back({fractionOf(boxes[i], gray), clamped(count / 10.0)});
  }
  return hits;
}

Rect fractionOf(const cv::Rect& box, const cv::Mat& picture) {
  cv::Rect inside = box & cv::Rect(0, 0, picture.cols, picture.rows);
  return {double(inside.x) / picture.cols, double(inside.y) / picture.rows,
          double(inside.width) / picture.cols, double(inside.height) / picture.rows};
}

double clamped(double x) {
  if (x >= 0 && x <= 1) return x;
  return x > 1 ? 1 : 0;
}

cv::Mat reducedCopy(const cv::Mat& picture, int longSide) {
  int longest = std::max(picture.cols, picture.rows);
  if (longest <= longSide) return picture;
  double scale = static_cast<double>(longSide) / longest;
  cv::Mat small;
  cv::resize(picture, small,
             cv::Size(std::max(1, static_cast<int>(std::lround(picture.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(picture.rows * scale)))),
             0, 0, cv::INTER_AREA);
  return small;
}

Rect grown(const Rect& r, double left, double top, double right, double bottom) {
  return {r.x - left * r.width, r.y - top * r.height, r.width * (1 + left + right),
          r.height * (1 + top + bottom)};
}

Rect part(const Rect& r, double x0, double y0, double x1, double y1) {
  return {r.x + x0 * r.width, r.y + y0 * r.height, (x1 - x0) * r.width, (y1 - y0) * r.height};
}

std::vector<Found> detectBodies(const cv::Mat& picture) {
  cv::Mat work = reducedCopy(picture, 800);
  cv::HOGDescriptor hog;
  // Smaller than the detector's window: OpenCV would fail on a worker thread.
  if (work.cols < hog.winSize.width || work.rows < hog.winSize.height) return {};
  hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
  std::vector<cv::Rect> boxes;
  std::vector<double> weights;
  hog.detectMultiScale(work, boxes, weights, 0, cv::Size(8, 8), cv::Size(16, 16), 1.05, 2);
  std::vector<Found> bodies;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // The SVM margin: 0 at the decision line; 3 and more counts as certain.
    double margin = i < weights.size() ? weights[i] : 0;
    bodies.push_back({fractionOf(boxes[i], work), clamped(margin / 3)});
  }
  return bodies;
}

std::vector<TurnedFace> detectProfileFaces(const cv::Mat& picture) {
  cv::Mat gray = grayCopy(picture);
  int least = std::max(20, std::min(gray.cols, gray.rows) / 16);
  // The cascade knows faces turned one way; the mirrored copy shows it the others.
  std::vector<Found> passes[2] = {cascadeHits(gray, "haarcascade_profileface.xml", least), {}};
  cv::Mat mirrored;
  cv::flip(gray, mirrored, 1);
  for (Found face : cascadeHits(mirrored, "haarcascade_profileface.xml", least)) {
    face.box.x = 1 - face.box.x - face.box.width;
    passes[1].push_back(face);
  }
  std::vector<TurnedFace> faces;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Found& face : passes[pass]) {
      TurnedFace turned{face};
      for (const Found& other : passes[1 - pass]) {
        if (sameThing(other.box, face.box)) {
          turned.other_pass = std::max(turned.other_pass, other.confidence);
        }
      }
      faces.push_back(turned);
    }
  }
  // A face turned only part way shows in both passes: it is one face, the surer hit.
  std::stable_sort(faces.begin(), faces.end(), [](const TurnedFace& a, const TurnedFace& b) {
    return a.face.confidence > b.face.confidence;
  });
  std::vector<TurnedFace> distinct;
  for (const TurnedFace& turned : faces) {
    if (std::none_of(distinct.begin(), distinct.end(), [&](const TurnedFace& kept) {
          return sameThing(kept.face.box, turned.face.box);
        })) {
      distinct.push_back(turned);
    }
  }
  return distinct;
}

std::vector<Found> detectUpperBodies(const cv::Mat& picture) {
  cv::Mat gray = grayCopy(picture);
  return cascadeHits(gray, "haarcascade_upperbody.xml", std::min(gray.cols, gray.rows) / 4);
}

// A body or upper body alone is one cue, which horses' legs and planes' wings can give; it is
// a person when a second agrees: a face inside it, or the other kind of body on the same place.
bool confirmed(const Found& body, const std::vector<Found>& faces,
               const std::vector<Found>& others) {
  auto on = [&](const Found& cue) {
    if (!sameThing(cue.box, body.box)) return false;
    noteMargin("kLeastConfidence (second cue)", cue.confidence, kLeastConfidence);
    return cue.confidence >= kLeastConfidence;
  };
  return std::any_of(faces.begin(), faces.end(), on) ||
         std::any_of(others.begin(), others.end(), on);
}

void placed(Seed seed, const Found& body, bool person, std::vector<Seed>& seeds,
            std::vector<Rect>& people, std::vector<Seed>* unconfirmed) {
  if (person) {
    people.push_back(body.box);
    seeds.push_back(std::move(seed));
  } else if (unconfirmed != nullptr) {
    seed.label = {};
    unconfirmed->push_back(std::move(seed));
  }
}

std::vector<Seed> peopleSeeds(const cv::Mat& picture, std::vector<Rect>& people,
                              std::vector<Seed>* unconfirmed) {
  std::vector<Seed> seeds;
  std::vector<Found> faces = detectFaces(picture);
  std::vector<Found> bodies = detectBodies(picture);
  std::vector<Found> upper_bodies = detectUpperBodies(picture);
  for (const Found& face : faces) {
    people.push_back(face.box);
    Seed seed{grown(face.box, 1.5, 0.6, 1.5, 6.0),
              {part(face.box, 0.2, 0.15, 0.8, 0.85)},
              {"people", face.confidence}};
    // The neck and the top of the body below the face.
    Rect neck = part(face.box, 0.3, 1.3, 0.7, 2.0);
    if (neck.y + neck.height <= 1) seed.cores.push_back(neck);
    seeds.push_back(seed);
  }
  for (const Found& body : bodies) {
    noteMargin("kLeastConfidence (body)", body.confidence, kLeastConfidence);
    if (body.confidence < kLeastConfidence) continue;
    Seed seed{grown(body.box, 0.1, 0.05, 0.1, 0.05),
              {part(body.box, 0.4, 0.2, 0.6, 0.8)},
              {"people", body.confidence}};
    placed(seed, body, confirmed(body, faces, upper_bodies), seeds, people, unconfirmed);
  }
  // Head and shoulders: the upper body reaches down past the box.
  for (const Found& body : upper_bodies) {
    noteMargin("kLeastUpperBody", body.confidence, kLeastUpperBody);
    if (body.confidence < kLeastUpperBody) continue;
    Seed seed{grown(body.box, 0.1, 0.05, 0.1, 1.0),
              {part(body.box, 0.4, 0.3, 0.6, 0.9)},
              {"people", body.confidence}};
    placed(seed, body, confirmed(body, faces, bodies), seeds, people, unconfirmed);
  }
  return seeds;
}

// GrabCut inside the seeds' rectangles, with their cores fixed as the subject and a thin
// frame of the copy as probable background, so both colour models always have samples. It
// runs on the seeds' surroundings only.
std::optional<Instance> refine(const cv::Mat& cut, std::span<const Seed> seeds) {
  cv::Size size = cut.size();
  cv::Mat labels(size, CV_8U, cv::Scalar(cv::GC_BGD));
  std::vector<const Seed*> placed;
  cv::Rect surroundings;
  for (const Seed& seed : seeds) {
    cv::Rect around = pixelsOf(seed.around, size);
    if (around.area() == 0) continue;
    labels(around).setTo(cv::GC_PR_FGD);
    surroundings |= pixelsOf(grown(seed.around, 0.25, 0.25, 0.25, 0.25), size);
    placed.push_back(&seed);
  }
  if (placed.empty()) return std::nullopt;
  int frame = std::max(2, std::min(size.width, size.height) / 50);
  cv::Mat inner(size, CV_8U, cv::Scalar(0));
  inner(cv::Rect(frame, frame, size.width - 2 * frame, size.height - 2 * frame)).setTo(255);
  labels.setTo(cv::GC_PR_BGD, (labels == cv::GC_PR_FGD) & ~inner);

  cv::Mat keep(size, CV_8U, cv::Scalar(0));  // a kept piece of the result must touch these
  for (const Seed* seed : placed) {
    for (const Rect& core : seed->cores) {
      labels(pixelsOf(core, size)).setTo(cv::GC_FGD);
      keep(pixelsOf(core, size)).setTo(255);
    }
  }

  cv::Mat models[2];
  cv::Mat near_labels = labels(surroundings);
  try {
    cv::grabCut(cut(surroundings), near_labels, cv::Rect(), models[0], models[1], 3,
                cv::GC_INIT_WITH_MASK);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  cv::Mat subject = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  cv::morphologyEx(subject, subject, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));

  cv::Mat pieces, kept(size, CV_8U, cv::Scalar(0));
  int count = cv::connectedComponents(subject, pieces, 8, CV_32S);
  for (int piece = 1; piece < count; ++piece) {
    cv::Mat pixels = pieces == piece;
    if (cv::countNonZero(pixels & keep) > 0) kept |= pixels;
  }
  if (cv::countNonZero(kept) < 0.002 * size.area()) return std::nullopt;

  Instance instance;
  kept.convertTo(instance.mask, CV_32F, 1.0 / 255);
  cv::GaussianBlur(instance.mask, instance.mask, {5, 5}, 1.2);
  for (const Seed* seed : placed) {
    if (!seed->label.id.empty()) instance.labels.push_back(seed->label);
  }
  return instance;
}

}  // namespace lumetto::vision_helper
