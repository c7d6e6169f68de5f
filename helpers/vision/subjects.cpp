// Subjects in front of the background: the general foreground, GrabCut seeded from a prior
// of several cues and split into its pieces, together with the people and cats the detectors
// find, each refined by GrabCut on a reduced copy; overlapping ones are merged.
#include <algorithm>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <system_error>

#include "helpers/vision/detectors.h"
#include "helpers/vision/seeding/margins.h"
#include "helpers/vision/subcommands.h"

namespace lumetto::vision_helper {
namespace {

constexpr int kDetectSide = 1600;     // the copy the detectors start from
constexpr int kCutSide = 384;         // the copy GrabCut works on
constexpr double kLeastShare = 0.01;  // smaller pieces of the picture are no subject
constexpr double kMostShare = 0.95;   // a foreground piece this large found no background
constexpr double kLeastRise = 0.1;    // of the prior, from a piece's ring to the piece
// Between the colours of a piece and of its ring (0 alike, 1 disjoint): the textures of the
// evaluation set lie below 0.09, its subjects above 0.18.
constexpr double kLeastApart = 0.13;
// A compact blob (its share of its convex hull) of the marked subject that GrabCut kept
// less of was split by colour.
constexpr double kLeastSolidity = 0.85;
constexpr double kMostlyIn = 0.8;
// Clear of the border: a band of at least this share of the short side around the blob, the
// depth of border the prior learns the background from. (A blob that stops only at the prior's
// thin frame of sure background fills the picture, and whether it touches the border turns on
// noise.)
constexpr double kLeastClearance = 0.05;
constexpr double kMostlyKept = 0.7;
// The cat-face cascades fire on clouds and space suits at four agreeing hits, not at five
// (hits on one place summed over the cascades and copies).
constexpr double kLeastCat = 0.5;
// In focus: local detail above this share of the level Otsu splits it at, so smooth fur
// beside sharp detail still counts; a clear depth of field leaves less detail than this
// share of the focused part's outside it.
constexpr double kFocusShare = 0.4;
constexpr double kMostBlurDetail = 1.0 / 3;
// Soft cells: edges above kCellEdge (Canny's low threshold) cut a piece into cells, edges
// above kFirmEdge are firm; both are grown by kEdgeGrow of the copy's long side, so a smaller
// copy's edges close off no more of it. A cell of at least kLeastCell of the piece whose rim on
// the piece's outline is less than half firm is soft, partly so within kFirmRimBand of that. They
// are dropped only when they have the rest's colour (mean colours closer than kSameColour), the
// rest keeps kLeastKept of the piece and its outline then runs along firm edges (kLeastFirm of
// it).
constexpr double kCellEdge = 110;
constexpr double kFirmEdge = 100;
constexpr double kEdgeGrow = 0.008;
constexpr double kLeastCell = 0.03;
constexpr double kLeastFirmRim = 0.5;
// The rims of one cell on a photo's copies lie up to 0.07 from their middle (a wing's cloud:
// 0.45 to 0.58 at 320 pixels), so a cell is soft only partly within this band of kLeastFirmRim.
constexpr double kFirmRimBand = 0.15;
constexpr double kSameColour = 18;
constexpr double kLeastKept = 0.5;
constexpr double kLeastFirm = 0.95;
// Bodies of a piece: its cells opened at this share of the piece's greatest inscribed radius;
// one holds at least kLeastBody of the piece.
constexpr double kNeckScale = 0.3;
constexpr double kLeastBody = 0.1;

// What a run found: the instances, and the person and animal rectangles.
struct Scene {
  std::vector<Instance> instances;
  std::vector<Rect> people;
  std::vector<Rect> animals;
};

// What lies around an area, within a twelfth of the picture's long side.
cv::Mat ringOf(const cv::Mat& area) {
  int grow = std::max(3, std::max(area.cols, area.rows) / 12);
  cv::Mat ring;
  cv::dilate(area, ring,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * grow + 1, 2 * grow + 1}));
  return ring & ~area;
}

// A foreground piece stands out when the prior is clearly higher on it than on the ring
// around it (a piece GrabCut grew into background that looks like it does not).
bool standsOut(const cv::Mat& prior, const cv::Mat& area, const cv::Mat& ring) {
  if (cv::countNonZero(ring) == 0) return false;
  double rise = cv::mean(prior, area)[0] - cv::mean(prior, ring)[0];
  noteMargin("kLeastRise", rise, kLeastRise);
  return rise >= kLeastRise;
}

// A piece of a texture (bricks, gravel) has the colours of the ring around it in the same
// shares; GrabCut's cut through it follows the noise. Measured as the Bhattacharyya distance of
// their Lab histograms.
bool apartInColour(const cv::Mat& lab, const cv::Mat& area, const cv::Mat& ring) {
  if (cv::countNonZero(ring) == 0) return false;
  const int channels[] = {0, 1, 2}, bins[] = {8, 8, 8};
  const float range[] = {0, 256};
  const float* ranges[] = {range, range, range};
  cv::Mat inside, around;
  cv::calcHist(&lab, 1, channels, area, inside, 3, bins, ranges);
  cv::calcHist(&lab, 1, channels, ring, around, 3, bins, ranges);
  double apart = cv::compareHist(inside, around, cv::HISTCMP_BHATTACHARYYA);
  noteMargin("kLeastApart", apart, kLeastApart);
  return apart >= kLeastApart;
}

std::vector<Seed> seedsOf(const cv::Mat& picture, Scene& scene) {
  cv::Mat work = reducedCopy(picture, kDetectSide);
  std::vector<Seed> unconfirmed;
  std::vector<Seed> seeds = peopleSeeds(work, scene.people, &unconfirmed);
  seeds.insert(seeds.end(), unconfirmed.begin(), unconfirmed.end());
  for (const Found& cat : detectCats(work)) {
    noteMargin("kLeastCat", cat.confidence, kLeastCat);
    if (cat.confidence < kLeastCat) continue;
    scene.animals.push_back(cat.box);
    seeds.push_back({grown(cat.box, 1.2, 0.6, 1.2, 2.5),
                     {part(cat.box, 0.2, 0.2, 0.8, 0.8)},
                     {"cat", cat.confidence}});
  }
  return seeds;
}

// A blurred dark rim of a round subject falls to the background by its colour alone. Where
// the piece lies within a compact blob that the cues mark and that stays clear of the border,
// and GrabCut kept much less than the blob, the blob is the subject.
cv::Mat withItsBlob(const cv::Mat& marked, const cv::Mat& piece) {
  cv::Mat blobs, stats, centroids;
  int count = cv::connectedComponentsWithStats(marked, blobs, stats, centroids, 8, CV_32S);
  int pixels = cv::countNonZero(piece);
  for (int blob = 1; blob < count; ++blob) {
    int x = stats.at<int>(blob, cv::CC_STAT_LEFT), y = stats.at<int>(blob, cv::CC_STAT_TOP);
    int width = stats.at<int>(blob, cv::CC_STAT_WIDTH);
    int height = stats.at<int>(blob, cv::CC_STAT_HEIGHT);
    int area = stats.at<int>(blob, cv::CC_STAT_AREA);
    cv::Mat inside = blobs == blob;
    int shared = cv::countNonZero(inside & piece);
    if (shared == 0) continue;
    double clearance = std::min({x, y, piece.cols - x - width, piece.rows - y - height}) /
                       double(std::min(piece.cols, piece.rows));
    noteMargin("kLeastClearance", clearance, kLeastClearance);
    if (clearance < kLeastClearance) continue;
    noteMargin("kMostlyIn", shared / double(pixels), kMostlyIn);
    if (shared < kMostlyIn * pixels) continue;
    noteMargin("kMostlyKept", shared / double(area), kMostlyKept);
    if (shared >= kMostlyKept * area) continue;
    std::vector<cv::Point> points, hull;
    cv::findNonZero(inside, points);
    cv::convexHull(points, hull);
    double solidity = area / std::max(1.0, cv::contourArea(hull));
    noteMargin("kLeastSolidity", solidity, kLeastSolidity);
    if (solidity >= kLeastSolidity) return piece | inside;
  }
  return piece;
}

cv::Rect pixelsIn(const Rect& r, cv::Size size) {
  return cv::Rect(cv::Point(int(r.x * size.width), int(r.y * size.height)),
                  cv::Size(int(r.width * size.width) + 1, int(r.height * size.height) + 1)) &
         cv::Rect({0, 0}, size);
}

// An animal's fur shares its colours with much of a soft background, so GrabCut loses it;
// where the picture has a clear depth of field, the part in focus joined to an animal's face
// is the animal.
cv::Mat inFocusAnimal(const cv::Mat& cut, const std::vector<Seed>& seeds) {
  cv::Mat faces(cut.size(), CV_8U, cv::Scalar(0));
  for (const Seed& seed : seeds) {
    if (seed.label.id != "cat") continue;
    for (const Rect& core : seed.cores) faces(pixelsIn(core, cut.size())).setTo(255);
  }
  cv::Mat none(cut.size(), CV_8U, cv::Scalar(0));
  if (cv::countNonZero(faces) == 0) return none;
  cv::Mat gray, detail;
  cv::cvtColor(cut, gray, cv::COLOR_BGR2GRAY);
  gray.convertTo(gray, CV_32F);
  cv::Laplacian(gray, detail, CV_32F);
  detail = cv::abs(detail);
  int blur = (std::max(cut.cols, cut.rows) / 12) | 1;
  cv::GaussianBlur(detail, detail, {blur, blur}, 0);
  double highest = 0;
  cv::minMaxLoc(detail, nullptr, &highest);
  if (highest <= 0) return none;
  cv::Mat bytes, ignored;
  detail.convertTo(bytes, CV_8U, 255 / highest);
  double split = cv::threshold(bytes, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::Mat sharp = bytes > kFocusShare * split, parts;
  int count = cv::connectedComponents(sharp, parts, 8, CV_32S);
  cv::Mat focused = none.clone();
  for (int part = 1; part < count; ++part) {
    cv::Mat inside = parts == part;
    if (cv::countNonZero(inside & faces) > 0) focused |= inside;
  }
  int pixels = cv::countNonZero(focused);
  if (pixels == 0) return none;
  noteMargin("kMostShare (in focus)", pixels / double(cut.total()), kMostShare);
  if (pixels > kMostShare * cut.total()) return none;
  double blur_detail = cv::mean(detail, ~focused)[0] / cv::mean(detail, focused)[0];
  noteMargin("kMostBlurDetail", blur_detail, kMostBlurDetail);
  if (blur_detail > kMostBlurDetail) return none;
  return focused;
}

// The piece with its holes filled: what the border cannot reach around it.
cv::Mat filled(const cv::Mat& piece) {
  cv::Mat padded;
  cv::copyMakeBorder(piece, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::floodFill(padded, cv::Point(0, 0), cv::Scalar(128));
  return piece | (padded(cv::Rect(1, 1, piece.cols, piece.rows)) == 0);
}

Instance instanceOf(const cv::Mat& piece) {
  Instance instance;
  filled(piece).convertTo(instance.mask, CV_32F, 1.0 / 255);
  cv::GaussianBlur(instance.mask, instance.mask, {5, 5}, 1.2);
  return instance;
}

// Edges that cut a piece into cells, and the firm ones, grown so they close small gaps.
struct Edges {
  cv::Mat cutting, firm;
};

Edges edgesOf(const cv::Mat& cut) {
  cv::Mat gray;
  cv::cvtColor(cut, gray, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(gray, gray, {3, 3}, 0);
  Edges edges;
  cv::Canny(gray, edges.cutting, kCellEdge, 2 * kCellEdge);
  cv::Canny(gray, edges.firm, kFirmEdge, 2 * kFirmEdge);
  int grow = std::max(1, static_cast<int>(std::lround(kEdgeGrow * std::max(cut.cols, cut.rows))));
  int side = 2 * grow + 1;
  cv::dilate(edges.cutting, edges.cutting,
             cv::getStructuringElement(cv::MORPH_RECT, {side, side}));
  cv::dilate(edges.firm, edges.firm,
             cv::getStructuringElement(cv::MORPH_RECT, {side + 2, side + 2}));
  return edges;
}

// The given share of a part, the pixels of it nearest the rest: a part dropped only partly
// stays where it meets what is kept.
cv::Mat partlyKept(const cv::Mat& rest, const cv::Mat& part, double share) {
  cv::Mat none(part.size(), CV_8U, cv::Scalar(0));
  std::vector<cv::Point> points;
  cv::findNonZero(part, points);
  int keep = static_cast<int>(std::lround(share * double(points.size())));
  if (keep <= 0 || cv::countNonZero(rest) == 0) return none;
  if (keep >= std::ssize(points)) return part.clone();
  cv::Mat distance;
  cv::distanceTransform(~rest, distance, cv::DIST_L2, 3);
  std::vector<float> near;
  near.reserve(points.size());
  for (const cv::Point& point : points) near.push_back(distance.at<float>(point));
  std::nth_element(near.begin(), near.begin() + (keep - 1), near.end());
  return part & (distance <= near[keep - 1]);
}

// The share of what rings an area that lies on firm edges.
double firmShare(const cv::Mat& area, const cv::Mat& outside, const Edges& edges) {
  cv::Mat ring;
  cv::dilate(area, ring, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  ring &= outside;
  double pixels = cv::countNonZero(ring);
  return pixels > 0 ? cv::countNonZero(ring & edges.firm) / pixels : 0;
}

// GrabCut takes in soft things of the subject's colour beside it (clouds by a wing). Edges cut
// the piece into cells; the large cells whose rim on the piece's outline is mostly off firm
// edges are soft. They go only when they share the rest's colour, so colour could not part
// them, and the rest is most of the piece with an outline along firm edges: a solid subject. A
// cell soft only partly keeps that share of it next to the rest.
cv::Mat withoutSoftCells(const cv::Mat& cut, const Edges& edges, const cv::Mat& piece) {
  cv::Mat cells;
  int count = cv::connectedComponents(piece & ~edges.cutting, cells, 4, CV_32S);
  double pixels = cv::countNonZero(piece);
  cv::Mat soft(piece.size(), CV_8U, cv::Scalar(0));
  std::vector<std::pair<cv::Mat, double>> softness;  // a cell and how surely it is soft
  for (int cell = 1; cell < count; ++cell) {
    cv::Mat inside = cells == cell;
    int cell_pixels = cv::countNonZero(inside);
    noteMargin("kLeastCell", cell_pixels / pixels, kLeastCell);
    if (cell_pixels < kLeastCell * pixels) continue;
    double rim = firmShare(inside, ~piece, edges);
    noteMargin("kLeastFirmRim", rim, kLeastFirmRim);
    double sure = 1 - sureness(rim, kLeastFirmRim, kFirmRimBand);
    if (sure <= 0) continue;
    if (sure >= 0.5) soft |= inside;
    softness.emplace_back(inside, sure);
  }
  // The tests below judge the rest without the cells that are more soft than not, or, when
  // none is, without all that are a little soft.
  if (cv::countNonZero(soft) == 0) {
    for (const auto& [cell, sure] : softness) soft |= cell;
  }
  cv::Mat kept = piece & ~soft;
  if (cv::countNonZero(soft) == 0) return piece;
  noteMargin("kLeastKept", cv::countNonZero(kept) / pixels, kLeastKept);
  if (cv::countNonZero(kept) < kLeastKept * pixels) return piece;
  double colours = cv::norm(cv::mean(cut, soft) - cv::mean(cut, kept));
  noteMargin("kSameColour", colours, kSameColour);
  if (colours >= kSameColour) return piece;
  double firm = firmShare(kept, ~kept, edges);
  noteMargin("kLeastFirm", firm, kLeastFirm);
  if (firm < kLeastFirm) return piece;
  cv::Mat rest = piece.clone();
  for (const auto& [cell, sure] : softness) rest &= ~cell;
  cv::Mat result = rest.clone();
  for (const auto& [cell, sure] : softness) result |= partlyKept(rest, cell, 1 - sure);
  return result;
}

// GrabCut joins a subject to background of its colour (the herd behind an animal, on a faded
// print) where edges leave only narrow ways between them. Opened at a scale of the piece's own
// thickness, its cells fall apart into bodies. When some sizeable bodies stand out from their
// surroundings and others do not, the piece keeps what lies nearer to the ones that do, each
// part filled to its convex hull: the colour that could not part the background from the subject
// drew the subject's outline too (its shadowed side went to the ground).
cv::Mat withoutJoinedBackground(const cv::Mat& prior, const Edges& edges, const cv::Mat& piece) {
  cv::Mat inscribed;
  cv::distanceTransform(piece, inscribed, cv::DIST_L2, 3);
  double thickest = 0;
  cv::minMaxLoc(inscribed, nullptr, &thickest);
  int radius = std::max(1, static_cast<int>(std::lround(kNeckScale * thickest)));
  cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * radius + 1, 2 * radius + 1});
  cv::Mat opened, parts, stats, centroids;
  cv::morphologyEx(piece & ~edges.cutting, opened, cv::MORPH_OPEN, disc);
  int count = cv::connectedComponentsWithStats(opened, parts, stats, centroids, 8, CV_32S);
  double pixels = cv::countNonZero(piece);
  cv::Mat standing(piece.size(), CV_8U, cv::Scalar(0)), lone = standing.clone();
  for (int part = 1; part < count; ++part) {
    noteMargin("kLeastBody", stats.at<int>(part, cv::CC_STAT_AREA) / pixels, kLeastBody);
    if (stats.at<int>(part, cv::CC_STAT_AREA) < kLeastBody * pixels) continue;
    cv::Mat core = parts == part, body;
    cv::dilate(core, body, disc);
    cv::Mat area = body & piece;
    (standsOut(prior, area, ringOf(area)) ? standing : lone) |= core;
  }
  if (cv::countNonZero(standing) == 0 || cv::countNonZero(lone) == 0) return piece;
  cv::Mat to_standing, to_lone;
  cv::distanceTransform(~standing, to_standing, cv::DIST_L2, 3);
  cv::distanceTransform(~lone, to_lone, cv::DIST_L2, 3);
  cv::Mat kept = piece & (to_standing <= to_lone);
  cv::morphologyEx(kept, kept, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
  std::vector<std::vector<cv::Point>> outlines;
  cv::findContours(kept.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const std::vector<cv::Point>& outline : outlines) {
    std::vector<cv::Point> hull;
    cv::convexHull(outline, hull);
    cv::fillConvexPoly(kept, hull, cv::Scalar(255));
  }
  return kept;
}

// The general foreground: one GrabCut of the whole copy from the prior's labels, with the
// detectors' cores as sure subject, split into its connected pieces.
std::vector<Instance> foregroundOf(const cv::Mat& cut, const std::vector<Seed>& seeds) {
  Prior prior = foregroundPrior(cut);
  if (!prior.stands_out) return {};
  cv::Mat labels = prior.labels;
  cv::Size size = cut.size();
  for (const Seed& seed : seeds) {
    for (const Rect& core : seed.cores) labels(pixelsIn(core, size)).setTo(cv::GC_FGD);
  }
  if (cv::countNonZero((labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD)) == 0) return {};
  if (cv::countNonZero((labels == cv::GC_BGD) | (labels == cv::GC_PR_BGD)) == 0) return {};
  cv::Mat marked = labels != cv::GC_BGD;  // what the cues do not rule out
  cv::Mat models[2];
  try {
    cv::grabCut(cut, labels, cv::Rect(), models[0], models[1], 4, cv::GC_INIT_WITH_MASK);
  } catch (const cv::Exception&) {
    return {};
  }
  cv::Mat subject = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  cv::morphologyEx(subject, subject, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
  cv::Mat pieces, stats, centroids;
  int count = cv::connectedComponentsWithStats(subject, pieces, stats, centroids, 8, CV_32S);
  Edges edges = edgesOf(cut);
  cv::Mat lab;
  cv::cvtColor(cut, lab, cv::COLOR_BGR2Lab);
  std::vector<Instance> found;
  for (int piece = 1; piece < count; ++piece) {
    int pixels = stats.at<int>(piece, cv::CC_STAT_AREA);
    noteMargin("kLeastShare (piece)", pixels / double(size.area()), kLeastShare);
    if (pixels < kLeastShare * size.area()) continue;
    noteMargin("kMostShare (piece)", pixels / double(size.area()), kMostShare);
    if (pixels > kMostShare * size.area()) continue;
    cv::Mat mask =
        withoutJoinedBackground(prior.map, edges, withoutSoftCells(cut, edges, pieces == piece));
    cv::Mat ring = ringOf(mask);
    if (!standsOut(prior.map, mask, ring) || !apartInColour(lab, mask, ring)) continue;
    found.push_back(instanceOf(withItsBlob(marked, mask)));
  }
  return found;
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

void add(std::vector<Instance>& instances, Instance instance) {
  auto same = std::find_if(instances.begin(), instances.end(),
                           [&](const Instance& other) { return overlaps(other, instance); });
  if (same == instances.end()) {
    instances.push_back(std::move(instance));
  } else {
    mergeInto(*same, instance);
  }
}

Scene sceneOf(const cv::Mat& picture) {
  // GrabCut and k-means draw from the thread's generator; starting each scene from a fresh
  // one keeps a scene's result free of what the thread ran before.
  cv::theRNG() = cv::RNG();
  Scene scene;
  cv::Mat cut = reducedCopy(picture, kCutSide);
  if (std::min(cut.cols, cut.rows) < kLeastSide) return scene;
  std::vector<Seed> seeds = seedsOf(picture, scene);
  std::vector<Instance> found;
  for (const Seed& seed : seeds) {
    std::optional<Instance> instance = refine(cut, {&seed, 1});
    // A seed grown past the picture leaves GrabCut no background: it took in all of it.
    if (!instance) continue;
    noteMargin("kMostShare (seed)", pixelsAbove(instance->mask) / double(cut.total()), kMostShare);
    if (pixelsAbove(instance->mask) <= kMostShare * cut.total()) {
      add(found, std::move(*instance));
    }
  }
  cv::Mat animal = inFocusAnimal(cut, seeds);
  if (cv::countNonZero(animal) > 0) {
    // It is the animal whose face it holds, labelled as the surest face.
    Instance instance = instanceOf(animal);
    Label cat{"cat", 0};
    for (const Seed& seed : seeds) {
      if (seed.label.id == "cat") cat.confidence = std::max(cat.confidence, seed.label.confidence);
    }
    instance.labels.push_back(cat);
    add(found, std::move(instance));
  }
  for (Instance& piece : foregroundOf(cut, seeds)) add(found, std::move(piece));
  for (Instance& instance : found) {
    noteMargin("kLeastShare (subject)", pixelsAbove(instance.mask) / double(cut.total()),
               kLeastShare);
    if (pixelsAbove(instance.mask) >= kLeastShare * cut.total()) {
      scene.instances.push_back(std::move(instance));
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

// Every piece of the scene together, at the picture's size.
cv::Mat unionOf(const Scene& scene, const cv::Mat& picture) {
  if (scene.instances.empty()) return cv::Mat::zeros(picture.size(), CV_32F);
  cv::Mat all = scene.instances.front().mask.clone();
  for (const Instance& instance : scene.instances) cv::max(all, instance.mask, all);
  return atPictureSize(all, picture);
}

bool anyMostlyInside(const std::vector<Rect>& rects, const Rect& region) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const Rect& rect) { return mostlyInside(rect, region); });
}

}  // namespace

cv::Mat subjectMatte(const cv::Mat& picture) { return unionOf(sceneOf(picture), picture); }

Reply cutout(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Scene scene = sceneOf(picture.value());
  if (scene.instances.empty()) {
    return Failure{"no_subject", "no subject was found in front of a background"};
  }
  Outcome<cv::Mat> written = writeMask(unionOf(scene, picture.value()), args[1]);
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
