/*
 * Paints synthetic BGR pictures from per-pixel formulas and writes each to the given path. The
 * wall is built in float, so its faint falloff and noise survive until one final conversion to
 * bytes, while the horizon is drawn directly in bytes and then softened at its edge. The two
 * functions share no state.
 */
#include "helpers/vision/test_pictures.h"

#include <cmath>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace lumetto::vision_helper::testing {

void writePlainWall(const std::string& path, int width, int height) {
  cv::Mat wall(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double light = 1.0 - 0.08 * std::hypot(x - width * 0.4, y - height * 0.3) / width;
      wall.at<cv::Vec3f>(y, x) = cv::Vec3f(170, 196, 214) * static_cast<float>(light);
    }
  }
  cv::Mat noise(wall.size(), CV_32FC3);
  // The fixed seed gives the same noise on each run. Noise may push a channel either way, and the
  // later conversion to bytes rounds and saturates.
  cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 2.5);
  wall += noise;
  wall.convertTo(wall, CV_8UC3);
  cv::imwrite(path, wall);
}

void writeHorizon(const std::string& path, double degrees) {
  const int width = 960, height = 640;
  double slope = std::tan(degrees * std::numbers::pi / 180);
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rising to the right means smaller rows further right.
      double horizon = height / 2.0 - slope * (x - width / 2.0);
      // The sky darkens downwards: at row 100, 100 / 8 is 12, so the pixel is (235, 188, 148).
      picture.at<cv::Vec3b>(y, x) = y < horizon
                                        ? cv::Vec3b(235, 200, 160) - cv::Vec3b(0, y / 8, y / 8)
                                        : cv::Vec3b(120, 80, 30);
    }
  }
  cv::GaussianBlur(picture, picture, {3, 3}, 0);
  cv::imwrite(path, picture);
}

}  // namespace lumetto::vision_helper::testing
