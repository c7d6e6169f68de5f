// Subjects in front of the background: seeds from faces, people, cats and salient areas,
// each refined by GrabCut on a reduced copy into a soft mask; overlapping ones are merged.
#include <algorithm>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <system_error>

#include "helpers/vision/detectors.h"
#include "helpers/vision/subcommands.h"

namespace lumetto::vision_helper {
namespace {

constexpr int kDetectSide = 1600;  // the copy the detectors start from
constexpr int kCutSide = 384;      // the copy GrabCut works on
constexpr double kLeastConfidence = 0.3;
constexpr double kLeastContrast = 12;  // Lab distance between a salient area and its ring

struct Label {
  std::string id;
  double confidence;
};

struct Seed {
  Rect around;              // where the subject may be
  std::vector<Rect> cores;  // surely the subject (none for salient seeds)
  cv::Mat area;             // for salient seeds: the salient pixels, at any size
  Label label;
};

struct Instance {
  cv::Mat mask;  // 32-bit float 0..1 at the cut copy's size
  std::vector<Label> labels;
};

// What a run found: the instances, and the person and animal rectangles.
struct Scene {
  std::vector<Instance> instances;
  std::vector<Rect> people;
  std::vector<Rect> animals;
};

Rect grown(const Rect& r, double left, double top, double right, double bottom) {
  return {r.x - left * r.width, r.y - top * r.height, r.width * (1 + left + right),
          r.height * (1 + top + bottom)};
}

Rect part(const Rect& r, double x0, double y0, double x1, double y1) {
  return {r.x + x0 * r.width, r.y + y0 * r.height, (x1 - x0) * r.width, (y1 - y0) * r.height};
}

cv::Rect pixelsOf(const Rect& r, cv::Size size) {
  cv::Rect box(cv::Point(static_cast<int>(std::floor(r.x * size.width)),
                         static_cast<int>(std::floor(r.y * size.height))),
               cv::Point(static_cast<int>(std::ceil((r.x + r.width) * size.width)),
                         static_cast<int>(std::ceil((r.y + r.height) * size.height))));
  return box & cv::Rect(0, 0, size.width, size.height);
}

// A salient area stands out when its colour differs from the ring around it.
bool standsOut(const cv::Mat& lab, const cv::Mat& area) {
  int grow = std::max(3, std::max(lab.cols, lab.rows) / 12);
  cv::Mat ring;
  cv::dilate(area, ring,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * grow + 1, 2 * grow + 1}));
  ring &= ~area;
  if (cv::countNonZero(ring) == 0) return false;
  cv::Scalar inside = cv::mean(lab, area), outside = cv::mean(lab, ring);
  double l = (inside[0] - outside[0]) * 100 / 255, a = inside[1] - outside[1],
         b = inside[2] - outside[2];
  return std::sqrt(l * l + a * a + b * b) >= kLeastContrast;
}

std::vector<Seed> seedsOf(const cv::Mat& picture, Scene& scene) {
  cv::Mat work = reducedCopy(picture, kDetectSide);
  std::vector<Seed> seeds;
  for (const Found& face : detectFaces(work)) {
    scene.people.push_back(face.box);
    Seed seed{grown(face.box, 1.5, 0.6, 1.5, 6.0),
              {part(face.box, 0.2, 0.15, 0.8, 0.85)},
              {},
              {"people", face.confidence}};
    // The neck and the top of the body below the face.
    Rect neck = part(face.box, 0.3, 1.3, 0.7, 2.0);
    if (neck.y + neck.height <= 1) seed.cores.push_back(neck);
    seeds.push_back(seed);
  }
  for (const Found& body : detectBodies(work)) {
    if (body.confidence < kLeastConfidence) continue;
    scene.people.push_back(body.box);
    seeds.push_back({grown(body.box, 0.1, 0.05, 0.1, 0.05),
                     {part(body.box, 0.4, 0.2, 0.6, 0.8)},
                     {},
                     {"people", body.confidence}});
  }
  for (const Found& cat : detectCats(work)) {
    if (cat.confidence < kLeastConfidence) continue;
    scene.animals.push_back(cat.box);
    seeds.push_back({grown(cat.box, 1.2, 0.6, 1.2, 2.5),
                     {part(cat.box, 0.2, 0.2, 0.8, 0.8)},
                     {},
                     {"cat", cat.confidence}});
  }
  std::vector<SalientArea> salient = salientAreas(work);
  if (!salient.empty()) {
    cv::Mat lab;
    cv::resize(work, lab, salient.front().mask.size(), 0, 0, cv::INTER_AREA);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    for (const SalientArea& area : salient) {
      if (!standsOut(lab, area.mask)) continue;
      seeds.push_back({grown(area.box, 0.15, 0.15, 0.15, 0.15), {}, area.mask, {"", 0}});
    }
  }
  return seeds;
}

// GrabCut inside the seed's rectangle, with its cores fixed as the subject and a thin frame
// of the copy as probable background, so both colour models always have samples. It runs
// on the seed's surroundings only.
std::optional<Instance> refine(const cv::Mat& cut, const Seed& seed) {
  cv::Size size = cut.size();
  cv::Mat labels(size, CV_8U, cv::Scalar(cv::GC_BGD));
  cv::Rect around = pixelsOf(seed.around, size);
  if (around.area() == 0) return std::nullopt;
  labels(around).setTo(cv::GC_PR_FGD);
  int frame = std::max(2, std::min(size.width, size.height) / 50);
  cv::Mat inner(size, CV_8U, cv::Scalar(0));
  inner(cv::Rect(frame, frame, size.width - 2 * frame, size.height - 2 * frame)).setTo(255);
  labels.setTo(cv::GC_PR_BGD, (labels == cv::GC_PR_FGD) & ~inner);

  cv::Mat keep(size, CV_8U, cv::Scalar(0));  // a kept piece of the result must touch these
  for (const Rect& core : seed.cores) {
    labels(pixelsOf(core, size)).setTo(cv::GC_FGD);
    keep(pixelsOf(core, size)).setTo(255);
  }
  if (seed.cores.empty()) cv::resize(seed.area, keep, size, 0, 0, cv::INTER_NEAREST);

  cv::Rect surroundings = pixelsOf(grown(seed.around, 0.25, 0.25, 0.25, 0.25), size);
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
  // Salient seeds that fill nearly everything found no background at all.
  if (seed.cores.empty() && cv::countNonZero(kept) > 0.9 * size.area()) return std::nullopt;

  Instance instance;
  kept.convertTo(instance.mask, CV_32F, 1.0 / 255);
  cv::GaussianBlur(instance.mask, instance.mask, {5, 5}, 1.2);
  if (!seed.label.id.empty()) instance.labels.push_back(seed.label);
  return instance;
}

int pixelsAbove(const cv::Mat& mask) { return cv::countNonZero(mask > 0.5f); }

bool overlaps(const Instance& a, const Instance& b) {
  int shared = cv::countNonZero((a.mask > 0.5f) & (b.mask > 0.5f));
  return shared > 0.5 * std::min(pixelsAbove(a.mask), pixelsAbove(b.mask));
}

void mergeInto(Instance& into, const Instance& from) {
  cv::max(into.mask, from.mask, into.mask);
  for (const Label& label : from.labels) {
    auto same = std::find_if(into.labels.begin(), into.labels.end(),
                             [&](const Label& l) { return l.id == label.id; });
    if (same == into.labels.end()) {
      into.labels.push_back(label);
    } else {
      same->confidence = std::max(same->confidence, label.confidence);
    }
  }
}

Scene sceneOf(const cv::Mat& picture) {
  Scene scene;
  cv::Mat cut = reducedCopy(picture, kCutSide);
  if (std::min(cut.cols, cut.rows) < kLeastSide) return scene;
  std::vector<Seed> seeds = seedsOf(picture, scene);
  if (seeds.empty()) return scene;
  for (const Seed& seed : seeds) {
    std::optional<Instance> instance = refine(cut, seed);
    if (!instance) continue;
    auto same = std::find_if(scene.instances.begin(), scene.instances.end(),
                             [&](const Instance& other) { return overlaps(other, *instance); });
    if (same == scene.instances.end()) {
      scene.instances.push_back(std::move(*instance));
    } else {
      mergeInto(*same, *instance);
    }
  }
  // Numbered from 1, the largest first.
  std::stable_sort(scene.instances.begin(), scene.instances.end(),
                   [](const Instance& a, const Instance& b) {
                     return pixelsAbove(a.mask) > pixelsAbove(b.mask);
                   });
  return scene;
}

cv::Mat atPictureSize(const cv::Mat& mask, const cv::Mat& picture) {
  cv::Mat full;
  cv::resize(mask, full, picture.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

bool anyMostlyInside(const std::vector<Rect>& rects, const Rect& region) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const Rect& rect) { return mostlyInside(rect, region); });
}

}  // namespace

Reply cutout(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Scene scene = sceneOf(picture.value());
  if (scene.instances.empty()) {
    return Failure{"no_subject", "no subject was found in front of a background"};
  }
  cv::Mat all = scene.instances.front().mask.clone();
  for (const Instance& instance : scene.instances) cv::max(all, instance.mask, all);
  Outcome<cv::Mat> written = writeMask(atPictureSize(all, picture.value()), args[1]);
  if (!written.ok()) return written.failure();
  return Answer{{"done", true},
                {"width", written.value().cols},
                {"height", written.value().rows},
                {"count", scene.instances.size()}};
}

Reply subjects(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  std::filesystem::path folder = args[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder, error)) {
    return Failure{"file", "the output folder could not be made"};
  }
  Scene scene = sceneOf(picture.value());
  Answer list = Answer::array();
  int instance = 0;
  for (const Instance& found : scene.instances) {
    ++instance;
    cv::Mat mask = atPictureSize(found.mask, picture.value());
    Extent shape = extent(mask);
    if (shape.area == 0) continue;
    std::string name = "mask_" + std::to_string(instance) + ".png";
    Outcome<cv::Mat> written = writeMask(mask, (folder / name).string());
    if (!written.ok()) return written.failure();
    Answer labels = Answer::array();
    for (const Label& label : found.labels) {
      if (label.confidence < 0.1) continue;
      if (labels.size() == 8) break;
      labels.push_back({{"id", label.id}, {"confidence", rounded(label.confidence)}});
    }
    list.push_back({{"instance", instance},
                    {"bbox", roundedBox(shape.box)},
                    {"area", rounded(shape.area)},
                    {"person", anyMostlyInside(scene.people, shape.box)},
                    {"animal", anyMostlyInside(scene.animals, shape.box)},
                    {"labels", std::move(labels)}});
  }
  return Answer{{"subjects", std::move(list)},
                {"width", picture.value().cols},
                {"height", picture.value().rows}};
}

}  // namespace lumetto::vision_helper
