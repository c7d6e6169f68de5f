// Cats and salient areas with OpenCV: the two cat-face cascades of opencv-data and
// spectral-residual saliency.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include "helpers/vision/detectors.h"
#include "helpers/vision/seeding/margins.h"

namespace lumetto::vision_helper {

namespace {

// A cat's face that fills the picture has its ears cut off, which the cascades need; small
// copies in the middle of a frame of their own edge pixels show it whole. Their hits count
// only for a face that fills the picture (at least half its width); a hit mostly outside the
// picture found the frame.
constexpr int kFramedSides[] = {192, 160, 128, 112, 96};
constexpr double kLeastFilling = 0.5;
constexpr double kLeastInside = 0.7;
// One cascade's hit on one copy is a single cue. A cat needs hits on one place from two of the
// cascades and copies, and a face covered in fur, which shows detail even in its plainest
// parts: of its 8 x 8 cells (on a 32-pixel copy) the plainest tenth still spread at least this
// share of the face's own spread, where a flower or a plant on a plain ground leaves cells as
// plain as the paper. A share of the face's spread rather than a count of cells above a few
// grey levels, so compression noise cannot tip it.
constexpr int kLeastAgreeing = 2;
constexpr double kLeastFurred = 0.1;

double shareInside(const Rect& r) {
  double width = std::min(r.x + r.width, 1.0) - std::max(r.x, 0.0);
  double height = std::min(r.y + r.height, 1.0) - std::max(r.y, 0.0);
  if (!(width > 0) || !(height > 0) || !(r.width * r.height > 0)) return 0;
  return width * height / (r.width * r.height);
}

bool onePlace(const Rect& a, const Rect& b) {
  double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (!(width > 0) || !(height > 0)) return false;
  return width * height >= 0.5 * std::min(a.width * a.height, b.width * b.height);
}

// The spread of the plainest tenth of the box's cells, as a share of the box's own spread.
double furred(const cv::Mat& gray, const Rect& r) {
  cv::Rect box = cv::Rect(cv::Point(int(r.x * gray.cols), int(r.y * gray.rows)),
                          cv::Point(int((r.x + r.width) * gray.cols),
                                    int((r.y + r.height) * gray.rows))) &
                 cv::Rect(0, 0, gray.cols, gray.rows);
  if (box.width < 8 || box.height < 8) return 0;
  cv::Mat patch;
  cv::resize(gray(box), patch, {32, 32}, 0, 0, cv::INTER_AREA);
  patch.convertTo(patch, CV_32F);
  cv::Scalar mean, spread;
  cv::meanStdDev(patch, mean, spread);
  if (!(spread[0] > 0)) return 0;
  std::vector<double> cells;
  for (int y = 0; y < 32; y += 4) {
    for (int x = 0; x < 32; x += 4) {
      cv::Scalar cell_mean, cell_spread;
      cv::meanStdDev(patch(cv::Rect(x, y, 4, 4)), cell_mean, cell_spread);
      cells.push_back(cell_spread[0]);
    }
  }
  auto tenth = cells.begin() + cells.size() / 10;
  std::nth_element(cells.begin(), tenth, cells.end());
  return *tenth / spread[0];
}

// A hit and which cascade on which copy gave it.
struct CatHit {
  Found found;
  int source = 0;
};

void addCatHits(const cv::Mat& gray, int source, std::vector<CatHit>& hits) {
  for (const char* file :
       {"haarcascade_frontalcatface.xml", "haarcascade_frontalcatface_extended.xml"}) {
    for (const Found& hit : cascadeHits(gray, file, 24)) hits.push_back({hit, source});
    ++source;
  }
}

}  // namespace

std::vector<Found> detectCats(const cv::Mat& picture) {
  cv::Mat gray;
  cv::cvtColor(reducedCopy(picture, 640), gray, cv::COLOR_BGR2GRAY);
  std::vector<CatHit> hits;
  addCatHits(gray, 0, hits);
  int source = 2;
  for (int side : kFramedSides) {
    cv::Mat small = reducedCopy(gray, side), framed;
    int across = small.cols / 2, down = small.rows / 2;
    cv::copyMakeBorder(small, framed, down, down, across, across, cv::BORDER_REPLICATE);
    std::vector<CatHit> found;
    addCatHits(framed, source, found);
    source += 2;
    for (CatHit& hit : found) {
      Rect& box = hit.found.box;
      box = {(box.x * framed.cols - across) / small.cols, (box.y * framed.rows - down) / small.rows,
             box.width * framed.cols / small.cols, box.height * framed.rows / small.rows};
      noteMargin("kLeastFilling", box.width, kLeastFilling);
      if (box.width < kLeastFilling) continue;
      noteMargin("kLeastInside", shareInside(box), kLeastInside);
      if (shareInside(box) >= kLeastInside) hits.push_back(hit);
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const CatHit& a, const CatHit& b) {
    return a.found.confidence > b.found.confidence;
  });
  // Each place: its surest hit's box, the summed confidence and the sources that agree.
  std::vector<std::pair<Found, std::vector<int>>> places;
  for (const CatHit& hit : hits) {
    auto same = std::find_if(places.begin(), places.end(), [&](const auto& place) {
      return onePlace(place.first.box, hit.found.box);
    });
    if (same == places.end()) {
      places.push_back({hit.found, {hit.source}});
      continue;
    }
    same->first.confidence = clamped(same->first.confidence + hit.found.confidence);
    if (std::find(same->second.begin(), same->second.end(), hit.source) == same->second.end()) {
      same->second.push_back(hit.source);
    }
  }
  std::vector<Found> cats;
  for (const auto& [cat, sources] : places) {
    noteMargin("kLeastAgreeing", double(sources.size()), kLeastAgreeing);
    if (static_cast<int>(sources.size()) < kLeastAgreeing) continue;
    double fur = furred(gray, cat.box);
    noteMargin("kLeastFurred", fur, kLeastFurred);
    if (fur < kLeastFurred) continue;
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
