// The foreground prior: where a subject stands out from what touches the picture's border,
// from several cues that fail in different ways, and the GrabCut labels their agreement gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>
#include <opencv2/ximgproc/slic.hpp>
#include <queue>
#include <utility>
#include <vector>

#include "helpers/vision/detectors.h"
#include "helpers/vision/seeding/margins.h"

namespace lumetto::vision_helper {
namespace {

constexpr float kUnreached = 1e9f;
// Lab distances below these are no foreground at all: noise, light falloff, texture.
constexpr float kLeastBarrier = 14;
constexpr float kLeastContrast = 12;
// A border stretch is the subject when more than half of it is within this Lab distance of
// one of the middle's main colours, and some other stretch is less than 30 % so.
constexpr float kLikeMiddle = 12;
constexpr double kMostSubject = 0.5;
constexpr double kMostOther = 0.3;
// Ties to the border: superpixels of this side; colour steps up to kFreeStep cost nothing (a
// sky's gradient stays one region); what lies within kTieSpread of a region counts as its
// extent. Above kTied a region is joined to the border, below kLoose clearly not.
constexpr int kRegionSide = 12;
constexpr double kFreeStep = 2;
constexpr double kTieSpread = 10;
constexpr float kTied = 0.7f;
constexpr float kLoose = 0.3f;
constexpr double kMostTied = 0.5;
// The tied shares of one photo's copies lie up to 0.06 from their middle (a street's sky: 0.46
// to 0.56 at 320 pixels), so the sky is untied only partly within this band of kMostTied.
constexpr double kTiedBand = 0.07;
constexpr double kLeastLoose = 0.05;

cv::Mat labOf(const cv::Mat& picture) {
  cv::Mat scaled, lab;
  picture.convertTo(scaled, CV_32FC3, 1.0 / 255);
  cv::cvtColor(scaled, lab, cv::COLOR_BGR2Lab);  // L 0..100, a and b about -100..100
  int blur = (std::max(lab.cols, lab.rows) / 100) * 2 + 1;
  cv::GaussianBlur(lab, lab, {blur, blur}, 0);
  return lab;
}

// The depth of the border the background is learnt from.
int frameOf(const cv::Mat& picture) {
  return std::max(2, std::min(picture.cols, picture.rows) / 20);
}

// Where the background shows on the border: all of it but the stretches where the subject
// reaches the border. Each side is cut into four stretches; one mostly in the colours of the
// picture's middle is the subject, when another stretch shows clearly other colours.
cv::Mat backdropOf(const cv::Mat& lab) {
  const int w = lab.cols, h = lab.rows, frame = frameOf(lab);
  cv::Mat backdrop(lab.size(), CV_8U, cv::Scalar(255));
  cv::Mat middle = lab(cv::Rect(w / 3, h / 3, w / 3, h / 3)).clone();
  const int clusters = 4;
  if (static_cast<int>(middle.total()) < 10 * clusters) return backdrop;
  cv::Mat assigned, centres;
  cv::kmeans(middle.reshape(1, static_cast<int>(middle.total())), clusters, assigned,
             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 0.5), 2,
             cv::KMEANS_PP_CENTERS, centres);
  std::vector<cv::Rect> stretches;
  const int parts = 4;
  for (int i = 0; i < parts; ++i) {
    int x0 = w * i / parts, x1 = w * (i + 1) / parts;
    int y0 = h * i / parts, y1 = h * (i + 1) / parts;
    stretches.push_back({x0, 0, x1 - x0, frame});
    stretches.push_back({x0, h - frame, x1 - x0, frame});
    stretches.push_back({0, y0, frame, y1 - y0});
    stretches.push_back({w - frame, y0, frame, y1 - y0});
  }
  std::vector<double> alike;  // share of a stretch in the middle's colours
  for (const cv::Rect& stretch : stretches) {
    int count = 0;
    for (int y = stretch.y; y < stretch.y + stretch.height; ++y) {
      for (int x = stretch.x; x < stretch.x + stretch.width; ++x) {
        const cv::Vec3f& colour = lab.at<cv::Vec3f>(y, x);
        for (int c = 0; c < clusters; ++c) {
          if (cv::norm(colour - centres.at<cv::Vec3f>(c)) < kLikeMiddle) {
            ++count;
            break;
          }
        }
      }
    }
    alike.push_back(static_cast<double>(count) / stretch.area());
  }
  double least_alike = *std::min_element(alike.begin(), alike.end());
  noteMargin("kMostOther", least_alike, kMostOther);
  if (least_alike >= kMostOther) return backdrop;
  for (double share : alike) noteMargin("kMostSubject", share, kMostSubject);
  auto subject = [](double share) { return share > kMostSubject; };
  // Most of the border like the middle: the middle is background too.
  if (2 * std::count_if(alike.begin(), alike.end(), subject) > std::ssize(alike)) return backdrop;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (subject(alike[i])) backdrop(stretches[i]).setTo(0);
  }
  return backdrop;
}

// Minimum barrier distance to the border, one channel: along the best path from a pixel to
// the seeds on the border, the spread between the highest and the lowest value met. A subject
// that differs from all of the background around it scores high even when it is dark on light
// or thin. Raster scans in both directions approximate the best paths.
cv::Mat barrierOf(const cv::Mat& channel, const cv::Mat& seeds) {
  const int w = channel.cols, h = channel.rows;
  cv::Mat distance(channel.size(), CV_32F, cv::Scalar(kUnreached));
  distance.setTo(0, seeds);
  cv::Mat high = channel.clone(), low = channel.clone();
  auto relax = [&](int y, int x, int ny, int nx) {
    float value = channel.at<float>(y, x);
    float up = std::max(high.at<float>(ny, nx), value);
    float down = std::min(low.at<float>(ny, nx), value);
    if (up - down < distance.at<float>(y, x)) {
      distance.at<float>(y, x) = up - down;
      high.at<float>(y, x) = up;
      low.at<float>(y, x) = down;
    }
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (y > 0) relax(y, x, y - 1, x);
        if (x > 0) relax(y, x, y, x - 1);
      }
    }
    for (int y = h - 1; y >= 0; --y) {
      for (int x = w - 1; x >= 0; --x) {
        if (y < h - 1) relax(y, x, y + 1, x);
        if (x < w - 1) relax(y, x, y, x + 1);
      }
    }
  }
  return distance;
}

cv::Mat barrierCue(const cv::Mat& lab, const cv::Mat& backdrop) {
  cv::Mat seeds = backdrop.clone();
  seeds(cv::Rect(1, 1, lab.cols - 2, lab.rows - 2)).setTo(0);
  std::array<cv::Mat, 3> channels;
  cv::split(lab, channels.data());
  cv::Mat sum(lab.size(), CV_32F, cv::Scalar(0));
  for (const cv::Mat& channel : channels) sum += barrierOf(channel, seeds);
  return sum;
}

// Colour distance to the nearest of the border's main colours.
cv::Mat contrastCue(const cv::Mat& lab, const cv::Mat& backdrop) {
  int frame = frameOf(lab);
  cv::Mat frame_mask = backdrop.clone();
  frame_mask(cv::Rect(frame, frame, lab.cols - 2 * frame, lab.rows - 2 * frame)).setTo(0);
  std::vector<cv::Vec3f> border;
  for (int y = 0; y < lab.rows; ++y) {
    for (int x = 0; x < lab.cols; ++x) {
      if (frame_mask.at<uchar>(y, x)) border.push_back(lab.at<cv::Vec3f>(y, x));
    }
  }
  cv::Mat samples = cv::Mat(border).reshape(1);
  const int clusters = 4;
  cv::Mat assigned, centres;
  cv::kmeans(samples, clusters, assigned,
             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 0.5), 2,
             cv::KMEANS_PP_CENTERS, centres);
  // A colour on less than a tenth of the border is more likely a subject touching it.
  std::vector<int> counts(clusters, 0);
  for (int i = 0; i < assigned.rows; ++i) ++counts[assigned.at<int>(i)];
  std::vector<cv::Vec3f> background;
  for (int c = 0; c < clusters; ++c) {
    if (counts[c] >= 0.1 * samples.rows) background.push_back(centres.at<cv::Vec3f>(c));
  }
  cv::Mat contrast(lab.size(), CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    for (int x = 0; x < lab.cols; ++x) {
      const cv::Vec3f& colour = lab.at<cv::Vec3f>(y, x);
      float nearest = kUnreached;
      for (const cv::Vec3f& centre : background) {
        nearest = std::min(nearest, static_cast<float>(cv::norm(colour - centre)));
      }
      contrast.at<float>(y, x) = nearest;
    }
  }
  return contrast;
}

cv::Mat stretched(cv::Mat map, double floor) {
  double lowest = 0, highest = 0;
  cv::minMaxLoc(map, &lowest, &highest);
  highest = std::max(highest, floor);
  map.convertTo(map, CV_32F, 1.0 / highest, 0);
  return cv::max(map, 0);
}

cv::Mat saliencyCue(cv::saliency::StaticSaliency& method, const cv::Mat& picture) {
  cv::Mat map;
  if (!method.computeSaliency(picture, map) || map.empty()) {
    return cv::Mat(picture.size(), CV_32F, cv::Scalar(0));
  }
  map.convertTo(map, CV_32F);
  cv::resize(map, map, picture.size());
  int blur = (std::max(picture.cols, picture.rows) / 24) | 1;
  cv::GaussianBlur(map, map, {blur, blur}, 0);
  return stretched(map, 1e-6);
}

cv::Mat centreCue(cv::Size size) {
  cv::Mat centre(size, CV_32F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      double dx = (x + 0.5) / size.width - 0.5, dy = (y + 0.5) / size.height - 0.5;
      centre.at<float>(y, x) = static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * 0.3 * 0.3)));
    }
  }
  return centre;
}

// How much each pixel's region is joined to the picture's border: regions of like colour
// (superpixels) reached from it along paths of small colour steps, and the share of what is
// reached that lies on the border. Sky or a wall that reaches the border is joined to it as a
// whole, gradients and all; a subject that meets the border only at its base is not.
cv::Mat tiesOf(const cv::Mat& lab) {
  auto slic = cv::ximgproc::createSuperpixelSLIC(lab, cv::ximgproc::SLICO, kRegionSide);
  slic->iterate(10);
  slic->enforceLabelConnectivity(25);
  cv::Mat regions;
  slic->getLabels(regions);
  const int count = slic->getNumberOfSuperpixels();
  std::vector<cv::Vec3d> colour(count);
  std::vector<double> area(count), edge(count);
  std::vector<std::vector<int>> next(count);
  auto join = [&](int a, int b) {
    if (a == b || std::find(next[a].begin(), next[a].end(), b) != next[a].end()) return;
    next[a].push_back(b);
    next[b].push_back(a);
  };
  for (int y = 0; y < regions.rows; ++y) {
    for (int x = 0; x < regions.cols; ++x) {
      int r = regions.at<int>(y, x);
      colour[r] += cv::Vec3d(lab.at<cv::Vec3f>(y, x));
      ++area[r];
      if (x == 0 || y == 0 || x == regions.cols - 1 || y == regions.rows - 1) ++edge[r];
      if (x + 1 < regions.cols) join(r, regions.at<int>(y, x + 1));
      if (y + 1 < regions.rows) join(r, regions.at<int>(y + 1, x));
    }
  }
  for (int r = 0; r < count; ++r) {
    if (area[r] > 0) colour[r] /= area[r];
  }
  std::vector<double> tie(count, 0), distance(count);
  using Entry = std::pair<double, int>;
  for (int from = 0; from < count; ++from) {
    std::fill(distance.begin(), distance.end(), kUnreached);
    distance[from] = 0;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    queue.push({0, from});
    double reached = 0, on_edge = 0;
    while (!queue.empty()) {
      auto [d, r] = queue.top();
      queue.pop();
      if (d > distance[r]) continue;
      double weight = std::exp(-d * d / (2 * kTieSpread * kTieSpread));
      reached += weight * area[r];
      on_edge += weight * edge[r];
      if (d > 3 * kTieSpread) continue;
      for (int n : next[r]) {
        double to = d + std::max(0.0, cv::norm(colour[r] - colour[n]) - kFreeStep);
        if (to < distance[n]) {
          distance[n] = to;
          queue.push({to, n});
        }
      }
    }
    double joined = on_edge / std::sqrt(std::max(reached, 1.0));
    tie[from] = 1 - std::exp(-joined * joined / 2);
  }
  cv::Mat ties(lab.size(), CV_32F);
  for (int y = 0; y < regions.rows; ++y) {
    for (int x = 0; x < regions.cols; ++x) {
      ties.at<float>(y, x) = static_cast<float>(tie[regions.at<int>(y, x)]);
    }
  }
  return ties;
}

// When the cues mark mostly what is joined to the border (a sky with a brighter middle) and a
// small part that clearly is not, that part is the subject: the joined rest becomes
// background, the half-joined probable background. Near kMostTied only the surest share of the
// joined, the most joined first, becomes background and the rest probable background.
void untieSubject(cv::Mat& labels, const cv::Mat& ties) {
  cv::Mat zone = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  double marked = cv::countNonZero(zone);
  if (marked == 0) return;
  cv::Mat tied = zone & (ties > kTied), loose = zone & (ties < kLoose);
  noteMargin("kMostTied", cv::countNonZero(tied) / marked, kMostTied);
  double sure = sureness(cv::countNonZero(tied) / marked, kMostTied, kTiedBand);
  if (sure <= 0) return;
  noteMargin("kLeastLoose", cv::countNonZero(loose) / marked, kLeastLoose);
  if (cv::countNonZero(loose) < kLeastLoose * marked) return;
  labels.setTo(cv::GC_PR_BGD, (zone & ~loose & (labels == cv::GC_PR_FGD)) | tied);
  std::vector<float> joined;
  for (int y = 0; y < ties.rows; ++y) {
    for (int x = 0; x < ties.cols; ++x) {
      if (tied.at<uchar>(y, x) != 0) joined.push_back(ties.at<float>(y, x));
    }
  }
  auto firm = static_cast<std::ptrdiff_t>(std::lround(sure * double(joined.size())));
  if (firm == 0) return;
  auto least = joined.end() - firm;
  std::nth_element(joined.begin(), least, joined.end());
  labels.setTo(cv::GC_BGD, tied & (ties >= *least));
}

double otsuOf(const cv::Mat& map) {
  cv::Mat bytes, ignored;
  map.convertTo(bytes, CV_8U, 255);
  return cv::threshold(bytes, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU) / 255;
}

}  // namespace

Prior foregroundPrior(const cv::Mat& cut) {
  Prior prior;
  cv::Mat lab = labOf(cut);
  cv::Mat backdrop = backdropOf(lab);
  cv::Mat barrier = barrierCue(lab, backdrop), contrast = contrastCue(lab, backdrop);
  double strongest_barrier = 0, strongest_contrast = 0;
  cv::minMaxLoc(barrier, nullptr, &strongest_barrier);
  cv::minMaxLoc(contrast, nullptr, &strongest_contrast);
  noteMargin("kLeastBarrier", strongest_barrier, kLeastBarrier);
  noteMargin("kLeastContrast", strongest_contrast, kLeastContrast);
  prior.stands_out = strongest_barrier >= kLeastBarrier || strongest_contrast >= kLeastContrast;

  cv::Mat gray;
  cv::cvtColor(cut, gray, cv::COLOR_BGR2GRAY);
  auto residual = cv::saliency::StaticSaliencySpectralResidual::create();
  auto fine = cv::saliency::StaticSaliencyFineGrained::create();
  // Colour cues are stretched against a least spread, so a plain picture stays low.
  std::array<cv::Mat, 4> cues = {stretched(barrier, 2 * kLeastBarrier),
                                 stretched(contrast, 2 * kLeastContrast),
                                 saliencyCue(*residual, gray), saliencyCue(*fine, gray)};
  cv::Mat centre = centreCue(cut.size());

  cv::Mat sum(cut.size(), CV_32F, cv::Scalar(0));
  cv::Mat votes(cut.size(), CV_8U, cv::Scalar(0));
  const std::array<double, 4> weights = {0.35, 0.3, 0.15, 0.2};
  for (std::size_t i = 0; i < cues.size(); ++i) {
    sum += weights[i] * cues[i];
    double cut_off = std::max(0.15, otsuOf(cues[i]));
    cv::Mat above = cues[i] > cut_off;
    votes += above / 255;
  }
  prior.map = sum.mul(0.5 + 0.5 * centre);
  prior.map = stretched(prior.map, 0.3);

  // Seeds from agreement: most cues high is surely the subject; no cue high, and a low prior
  // where the background shows on the border, is surely background; the rest is left to
  // GrabCut.
  double cut_off = std::max(0.2, otsuOf(prior.map));
  prior.labels = cv::Mat(cut.size(), CV_8U, cv::Scalar(cv::GC_PR_BGD));
  prior.labels.setTo(cv::GC_PR_FGD, prior.map > cut_off);
  prior.labels.setTo(cv::GC_FGD, (votes >= 3) & (prior.map > cut_off) & (centre > 0.25));
  int frame = std::max(2, std::min(cut.cols, cut.rows) / 40);
  cv::Mat border(cut.size(), CV_8U, cv::Scalar(255));
  border(cv::Rect(frame, frame, cut.cols - 2 * frame, cut.rows - 2 * frame)).setTo(0);
  prior.labels.setTo(cv::GC_BGD, border & backdrop & (prior.map < cut_off));
  prior.labels.setTo(cv::GC_BGD, (votes == 0) & (prior.map < 0.5 * cut_off));
  untieSubject(prior.labels, tiesOf(lab));
  return prior;
}

}  // namespace lumetto::vision_helper
