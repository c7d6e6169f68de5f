// The foreground prior: where a subject stands out from what touches the picture's border,
// from several cues that fail in different ways, and the GrabCut labels their agreement gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include "helpers/vision/detectors.h"

namespace lumetto::vision_helper {
namespace {

constexpr float kUnreached = 1e9f;
// Lab distances below these are no foreground at all: noise, light falloff, texture.
constexpr float kLeastBarrier = 14;
constexpr float kLeastContrast = 12;

cv::Mat labOf(const cv::Mat& picture) {
  cv::Mat scaled, lab;
  picture.convertTo(scaled, CV_32FC3, 1.0 / 255);
  cv::cvtColor(scaled, lab, cv::COLOR_BGR2Lab);  // L 0..100, a and b about -100..100
  int blur = (std::max(lab.cols, lab.rows) / 100) * 2 + 1;
  cv::GaussianBlur(lab, lab, {blur, blur}, 0);
  return lab;
}

// Minimum barrier distance to the border, one channel: along the best path from a pixel to
// the border, the spread between the highest and the lowest value met. A subject that differs
// from all of the background around it scores high even when it is dark on light or thin.
// Raster scans in both directions approximate the best paths.
cv::Mat barrierOf(const cv::Mat& channel) {
  const int w = channel.cols, h = channel.rows;
  cv::Mat distance(channel.size(), CV_32F, cv::Scalar(kUnreached));
  cv::Mat high = channel.clone(), low = channel.clone();
  for (int x = 0; x < w; ++x) distance.at<float>(0, x) = distance.at<float>(h - 1, x) = 0;
  for (int y = 0; y < h; ++y) distance.at<float>(y, 0) = distance.at<float>(y, w - 1) = 0;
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
    for (int y = 1; y < h - 1; ++y) {
      for (int x = 1; x < w - 1; ++x) {
        relax(y, x, y - 1, x);
        relax(y, x, y, x - 1);
      }
    }
    for (int y = h - 2; y > 0; --y) {
      for (int x = w - 2; x > 0; --x) {
        relax(y, x, y + 1, x);
        relax(y, x, y, x + 1);
      }
    }
  }
  return distance;
}

cv::Mat barrierCue(const cv::Mat& lab) {
  std::array<cv::Mat, 3> channels;
  cv::split(lab, channels.data());
  cv::Mat sum(lab.size(), CV_32F, cv::Scalar(0));
  for (const cv::Mat& channel : channels) sum += barrierOf(channel);
  return sum;
}

// Colour distance to the nearest of the border's main colours.
cv::Mat contrastCue(const cv::Mat& lab) {
  int frame = std::max(2, std::min(lab.cols, lab.rows) / 20);
  cv::Mat frame_mask(lab.size(), CV_8U, cv::Scalar(255));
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

double otsuOf(const cv::Mat& map) {
  cv::Mat bytes, ignored;
  map.convertTo(bytes, CV_8U, 255);
  return cv::threshold(bytes, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU) / 255;
}

}  // namespace

Prior foregroundPrior(const cv::Mat& cut) {
  Prior prior;
  cv::Mat lab = labOf(cut);
  cv::Mat barrier = barrierCue(lab), contrast = contrastCue(lab);
  double strongest_barrier = 0, strongest_contrast = 0;
  cv::minMaxLoc(barrier, nullptr, &strongest_barrier);
  cv::minMaxLoc(contrast, nullptr, &strongest_contrast);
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

  // Seeds from agreement: most cues high is surely the subject; no cue high and a low prior
  // at the border is surely background; the rest is left to GrabCut.
  double cut_off = std::max(0.2, otsuOf(prior.map));
  prior.labels = cv::Mat(cut.size(), CV_8U, cv::Scalar(cv::GC_PR_BGD));
  prior.labels.setTo(cv::GC_PR_FGD, prior.map > cut_off);
  prior.labels.setTo(cv::GC_FGD, (votes >= 3) & (prior.map > cut_off) & (centre > 0.25));
  int frame = std::max(2, std::min(cut.cols, cut.rows) / 40);
  cv::Mat border(cut.size(), CV_8U, cv::Scalar(255));
  border(cv::Rect(frame, frame, cut.cols - 2 * frame, cut.rows - 2 * frame)).setTo(0);
  prior.labels.setTo(cv::GC_BGD, border & (prior.map < cut_off));
  prior.labels.setTo(cv::GC_BGD, (votes == 0) & (prior.map < 0.5 * cut_off));
  return prior;
}

}  // namespace lumetto::vision_helper
