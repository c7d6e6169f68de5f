// The erase job's built-in engines side by side. Quality: object-shaped holes of 1-10 % of the
// region, cut as the erase job cuts it (spread 25, a square of 2.2 times the part's long side),
// in the photos of testdata/; PSNR and SSIM of the filled hole against the true pixels. Time:
// each engine, with the job's PNG reading and writing, on regions of a 12-megapixel photo.
// Run by hand on two cores of a release build:
//   taskset -c 14,15 build/release/helpers/vision/vision_inpaint_bench [--time] [engine ...]
// (--time: the times alone).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/testing/checkout.h"
#include "helpers/vision/model_runs.h"
#include "helpers/vision/network.h"

namespace {

using lumetto::vision_helper::fillHole;
using Clock = std::chrono::steady_clock;

constexpr int kLongestRegion = 2048;

// The photos and what each mostly shows.
const std::vector<std::pair<std::string, std::string>> kPhotos = {
    {"astronaut.jpg", "skin, fabric"},      {"chelsea.jpg", "fur"},
    {"subjects/hopper.jpg", "skin"},        {"subjects/cameraman.jpg", "grass, sky"},
    {"subjects/raccoon.jpg", "leaves"},     {"subjects/sheep.jpg", "field"},
    {"subjects/clock.jpg", "plain ground"}, {"subjects/allium.jpg", "plain ground"},
    {"subjects/acanthus.jpg", "plain"},     {"subjects/rocket.jpg", "sky"},
    {"subjects/coffee.jpg", "wood"},        {"subjects/airplane.jpg", "clouds, fields"},
    {"subjects/cabin.jpg", "sky, sand"},    {"subjects/alps.jpg", "sky, forest"},
    {"subjects/canyon.jpg", "rock, water"}, {"subjects/boats.jpg", "water, houses"},
    {"subjects/brick.jpg", "wall"},         {"subjects/grass.jpg", "grass"},
    {"subjects/fruits.jpg", "fruit"},       {"subjects/smarties.jpg", "sweets on white"},
    {"subjects/aloe.jpg", "pattern"},       {"subjects/plant.jpg", "desk, wall"},
    {"subjects/leuven.jpg", "street"},      {"subjects/building.jpg", "facade, lawn"},
    {"subjects/gravel.jpg", "gravel"},
};

// ---- the region, as the erase job cuts it

// The core's mask blur: two rounds of a box of the radius across and down.
cv::Mat blurMask(const cv::Mat& mask, int radius) {
  cv::Mat out = mask.clone();
  for (int round = 0; round < 2; ++round) {
    cv::blur(out, out, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1),
             cv::BORDER_REPLICATE);
  }
  return out;
}

struct Region {
  cv::Mat picture;  // the true pixels, at most 2048 on the long side
  cv::Mat hole;     // 255 where the engine fills
  double share = 0; // the hole's share of the region
};

Region cutRegion(const cv::Mat& photo, const cv::Mat& part) {
  const int width = photo.cols, height = photo.rows;
  const double r = (0.004 + 0.016 * 0.25) * std::min(width, height);
  const int grow = static_cast<int>(std::max(r, 2.0)), soft = static_cast<int>(std::max(r / 2, 1.0));
  cv::Mat spread = blurMask(blurMask(part, grow) > 12, soft);
  const cv::Rect bounds = cv::boundingRect(spread);
  const int side = static_cast<int>(std::max(std::max(bounds.width, bounds.height) * 2.2, 64.0));
  const int regionWidth = std::min(side, width), regionHeight = std::min(side, height);
  const int cx = bounds.x + bounds.width / 2, cy = bounds.y + bounds.height / 2;
  const cv::Rect rect(std::min(std::max(cx - regionWidth / 2, 0), width - regionWidth),
                      std::min(std::max(cy - regionHeight / 2, 0), height - regionHeight),
                      regionWidth, regionHeight);
  Region region{photo(rect).clone(), spread(rect).clone()};
  const int longest = std::max(regionWidth, regionHeight);
  if (longest > kLongestRegion) {
    const double scale = static_cast<double>(kLongestRegion) / longest;
    cv::Size fitted(static_cast<int>(std::lround(regionWidth * scale)),
                    static_cast<int>(std::lround(regionHeight * scale)));
    cv::resize(region.picture, region.picture, fitted, 0, 0, cv::INTER_AREA);
    cv::resize(region.hole, region.hole, fitted, 0, 0, cv::INTER_AREA);
  }
  region.hole = region.hole > 0;
  region.share = static_cast<double>(cv::countNonZero(region.hole)) / region.hole.total();
  return region;
}

// ---- object shapes: a wire, a pole with a lamp, a standing person, an animal, a lump of litter

enum class Shape { wire, pole, person, animal, litter };
const char* nameOf(Shape shape) {
  switch (shape) {
    case Shape::wire: return "wire";
    case Shape::person: return "person";
    case Shape::pole: return "pole";
    case Shape::litter: return "litter";
    case Shape::animal: return "animal";
  }
  return "";
}

// The shape `h` pixels tall around its centre, drawn into a photo-sized mask.
cv::Mat drawShape(cv::Size size, Shape shape, cv::Point c, int h, std::mt19937& random) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  const cv::Scalar on(255);
  auto at = [&](double dx, double dy) {
    return cv::Point(c.x + static_cast<int>(dx * h), c.y + static_cast<int>(dy * h));
  };
  auto thick = [&](double t) { return std::max(1, static_cast<int>(t * h)); };
  switch (shape) {
    case Shape::wire:
      cv::line(mask, at(-0.5, -0.2), at(0.5, 0.2), on, thick(0.012));
      break;
    case Shape::person:
      cv::circle(mask, at(0, -0.42), thick(0.07), on, cv::FILLED);
      cv::ellipse(mask, at(0, -0.15), cv::Size(thick(0.11), thick(0.2)), 0, 0, 360, on, cv::FILLED);
      cv::line(mask, at(-0.05, 0.05), at(-0.08, 0.46), on, thick(0.07));
      cv::line(mask, at(0.05, 0.05), at(0.09, 0.46), on, thick(0.07));
      cv::line(mask, at(-0.1, -0.28), at(-0.17, 0.02), on, thick(0.05));
      cv::line(mask, at(0.1, -0.28), at(0.16, 0.0), on, thick(0.05));
      break;
    case Shape::pole:
      cv::rectangle(mask, at(-0.025, -0.4), at(0.025, 0.5), on, cv::FILLED);
      cv::ellipse(mask, at(0.06, -0.43), cv::Size(thick(0.1), thick(0.05)), 0, 0, 360, on,
                  cv::FILLED);
      break;
    case Shape::litter: {
      std::uniform_real_distribution<double> radius(0.25, 0.5);
      std::vector<cv::Point> outline;
      for (int i = 0; i < 14; ++i) {
        const double angle = i * 2 * CV_PI / 14, rho = radius(random);
        outline.push_back(at(rho * std::cos(angle), rho * 0.7 * std::sin(angle)));
      }
      cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline}, on);
      break;
    }
    case Shape::animal:
      cv::ellipse(mask, at(0, 0), cv::Size(thick(0.45), thick(0.18)), 0, 0, 360, on, cv::FILLED);
      cv::circle(mask, at(0.5, -0.2), thick(0.12), on, cv::FILLED);
      for (double x : {-0.35, -0.2, 0.2, 0.35}) cv::line(mask, at(x, 0.1), at(x, 0.45), on, thick(0.05));
      cv::line(mask, at(-0.42, -0.05), at(-0.6, -0.25), on, thick(0.04));
      break;
  }
  return mask;
}

// A hole of the shape somewhere in the photo whose share of the region is 1-10 %.
std::optional<Region> placeHole(const cv::Mat& photo, Shape shape, std::mt19937& random) {
  const int shorter = std::min(photo.cols, photo.rows);
  std::uniform_real_distribution<double> height(0.12, 0.6);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int h = static_cast<int>(height(random) * shorter);
    std::uniform_int_distribution<int> x(h / 2, photo.cols - h / 2 - 1), y(h / 2, photo.rows - h / 2 - 1);
    if (x.a() > x.b() || y.a() > y.b()) continue;
    cv::Mat part = drawShape(photo.size(), shape, {x(random), y(random)}, h, random);
    Region region = cutRegion(photo, part);
    if (region.share >= 0.01 && region.share <= 0.10) return region;
  }
  return std::nullopt;
}

// ---- measures over the hole

double psnr(const cv::Mat& filled, const cv::Mat& truth, const cv::Mat& hole) {
  cv::Mat difference;
  cv::absdiff(filled, truth, difference);
  difference.convertTo(difference, CV_32F);
  difference = difference.mul(difference);
  const cv::Scalar sum = cv::sum(difference.setTo(cv::Scalar::all(0), hole == 0));
  const double mse = (sum[0] + sum[1] + sum[2]) / (3.0 * cv::countNonZero(hole));
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// SSIM with an 11-pixel Gaussian window (sigma 1.5), the three channels' mean, averaged over
// the hole's pixels.
double ssim(const cv::Mat& filled, const cv::Mat& truth, const cv::Mat& hole) {
  const double c1 = 6.5025, c2 = 58.5225;
  auto smooth = [](const cv::Mat& m) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(11, 11), 1.5);
    return out;
  };
  std::vector<cv::Mat> left, right;
  cv::split(filled, left);
  cv::split(truth, right);
  double sum = 0;
  for (int channel = 0; channel < 3; ++channel) {
    cv::Mat a, b;
    left[channel].convertTo(a, CV_32F);
    right[channel].convertTo(b, CV_32F);
    cv::Mat ma = smooth(a), mb = smooth(b);
    cv::Mat va = smooth(a.mul(a)) - ma.mul(ma), vb = smooth(b.mul(b)) - mb.mul(mb);
    cv::Mat cov = smooth(a.mul(b)) - ma.mul(mb);
    cv::Mat top = (2 * ma.mul(mb) + c1).mul(2 * cov + c2);
    cv::Mat bottom = (ma.mul(ma) + mb.mul(mb) + c1).mul(va + vb + c2);
    cv::Mat map;
    cv::divide(top, bottom, map);
    sum += cv::mean(map, hole)[0];
  }
  return sum / 3;
}

// What the engine gets: the region with the thing still in the hole (a flat magenta here).
cv::Mat withThing(const Region& region) {
  cv::Mat picture = region.picture.clone();
  picture.setTo(cv::Scalar(255, 0, 255), region.hole);
  return picture;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Score {
  double psnr = 0, ssim = 0, time = 0;
  int count = 0;
  void add(double p, double s, double t) {
    psnr += p;
    ssim += s;
    time += t;
    ++count;
  }
};

// PSNR and SSIM of each engine's fill, a photo a row.
void qualities(const std::vector<std::string>& engines, const std::string& folder) {
  // Five holes per photo, one of each shape.
  std::mt19937 random(2026);
  std::map<std::string, Score> total;
  std::printf("| photo | what | holes (share of region) |");
  for (const std::string& engine : engines) std::printf(" %s PSNR / SSIM |", engine.c_str());
  std::printf("\n|---|---|---|");
  for (std::size_t i = 0; i < engines.size(); ++i) std::printf("---|");
  std::printf("\n");
  int holes = 0;
  double smallest = 1, largest = 0;
  for (const auto& [file, what] : kPhotos) {
    cv::Mat photo = cv::imread(folder + file, cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "missing %s\n", file.c_str());
      std::exit(1);
    }
    std::vector<Region> regions;
    std::string shares;
    for (Shape shape : {Shape::wire, Shape::pole, Shape::person, Shape::animal, Shape::litter}) {
      std::optional<Region> region = placeHole(photo, shape, random);
      if (!region) continue;
      char share[48];
      std::snprintf(share, sizeof share, "%s%s %.1f%%", shares.empty() ? "" : ", ", nameOf(shape),
                    region->share * 100);
      shares += share;
      smallest = std::min(smallest, region->share);
      largest = std::max(largest, region->share);
      regions.push_back(std::move(*region));
    }
    holes += static_cast<int>(regions.size());
    std::printf("| %s | %s | %s |", file.substr(file.rfind('/') + 1).c_str(), what.c_str(),
                shares.c_str());
    for (const std::string& engine : engines) {
      Score score;
      for (const Region& region : regions) {
        const auto start = Clock::now();
        cv::Mat filled = fillHole(engine, withThing(region), region.hole);
        const double time = seconds(start);
        const double p = psnr(filled, region.picture, region.hole);
        const double q = ssim(filled, region.picture, region.hole);
        score.add(p, q, time);
        total[engine].add(p, q, time);
      }
      std::printf(" %.2f / %.3f |", score.psnr / score.count, score.ssim / score.count);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("| **mean** | %zu photos | %d holes, %.1f-%.1f%% |", kPhotos.size(), holes,
              smallest * 100, largest * 100);
  for (const std::string& engine : engines) {
    const Score& score = total[engine];
    std::printf(" **%.2f / %.3f** |", score.psnr / score.count, score.ssim / score.count);
  }
  std::printf("\n\nmean time per hole on these small photos:");
  for (const std::string& engine : engines) {
    const Score& score = total[engine];
    std::printf(" %s %.3f s;", engine.c_str(), score.time / score.count);
  }

}

void times(const std::vector<std::string>& engines, const std::string& folder) {
  // Time on a 12-megapixel photo (the street photo enlarged to 4000 x 3000): the tallest person
  // whose hole fsr-or-navier-stokes still gives to FSR, one 450 pixels tall (a region of about
  // 1200 pixels), one 1400 tall and a lump of litter 1400 wide (regions of 3000 pixels, scaled
  // to 2048).
  cv::Mat street = cv::imread(folder + "subjects/leuven.jpg", cv::IMREAD_COLOR);
  cv::Mat big;
  cv::resize(street, big, cv::Size(4000, 3000), 0, 0, cv::INTER_LANCZOS4);
  auto regionOf = [&](Shape shape, int height) {
    std::mt19937 fixed(7);
    return cutRegion(big, drawShape(big.size(), shape, {2000, 1500}, height, fixed));
  };
  int inBudget = 400;
  while (cv::countNonZero(regionOf(Shape::person, inBudget).hole) >
         lumetto::vision_helper::kFsrFastBudget) {
    inBudget -= 5;
  }
  struct Case {
    Shape shape;
    int height;
  };
  std::printf("\n\n| 12 MP photo: thing | region | hole |");
  for (const std::string& engine : engines) std::printf(" %s s |", engine.c_str());
  std::printf("\n|---|---|---|");
  for (std::size_t i = 0; i < engines.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Case& c : {Case{Shape::person, inBudget}, Case{Shape::person, 450},
                        Case{Shape::person, 1400}, Case{Shape::litter, 1400}}) {
    Region region = regionOf(c.shape, c.height);
    std::printf("| %s %d px | %dx%d | %d px, %.1f%% |", nameOf(c.shape), c.height,
                region.picture.cols, region.picture.rows, cv::countNonZero(region.hole),
                region.share * 100);
    std::fflush(stdout);
    const cv::Mat picture = withThing(region);
    std::vector<uchar> imageFile, maskFile, filledFile;
    cv::imencode(".png", picture, imageFile);
    cv::imencode(".png", region.hole, maskFile);
    for (const std::string& engine : engines) {
      // The median of three runs; a run over a minute is not repeated.
      std::vector<double> runs;
      while (runs.size() < 3 && (runs.empty() || runs.back() < 60)) {
        const auto start = Clock::now();
        cv::Mat image = cv::imdecode(imageFile, cv::IMREAD_COLOR);
        cv::Mat hole = cv::imdecode(maskFile, cv::IMREAD_GRAYSCALE) > 127;
        cv::imencode(".png", fillHole(engine, image, hole), filledFile);
        runs.push_back(seconds(start));
      }
      std::sort(runs.begin(), runs.end());
      std::printf(" %.2f |", runs[runs.size() / 2]);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // fsr-best only when asked for: it takes a minute for a hole of a few thousand pixels.
  std::vector<std::string> engines;
  for (std::string_view engine : lumetto::vision_helper::kFillEngines) {
    if (engine != lumetto::vision_helper::kFsrBest) engines.emplace_back(engine);
  }
  const bool timesOnly = argc > 1 && std::string_view(argv[1]) == "--time";
  if (argc > 1 + timesOnly) engines.assign(argv + 1 + timesOnly, argv + argc);
  const std::string folder = lumetto::checkout::source_dir() + "/helpers/vision/testdata/";
  if (!timesOnly) qualities(engines, folder);
  times(engines, folder);
  return 0;
}
