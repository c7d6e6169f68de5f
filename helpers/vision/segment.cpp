// Point-prompt segmentation: the three-part network, or the seeded GrabCut engine.
#include "helpers/vision/segment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "helpers/vision/network.h"
#include "helpers/vision/subcommands.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

// Turns up to 16 labelled points on a picture into one mask file and a score. segment reads the
// picture, the prompt and the three model parts, then lets the parts' engine field pick the path:
// grabCutMask when all three name an engine, networkMask when none does. Either path gives a small
// 8-bit grid, which segment stretches to the picture's size, scales to 0..1 and writes. Failures
// travel back as values, and the first one ends the run.
constexpr const char* kPromptMessage =
    "the prompt must be {\"points\":[[x, y, label], ...]} with 1 to 16 points";
constexpr int kSide = 1024;  // the image encoder's square
constexpr int kEngineSide = 512;

// The order matters: segment loads the parts in it, and networkMask reaches them by index 0, 1 and
// 2.
const std::array<std::string, 3> kParts = {"ImageEncoder", "PromptEncoder", "MaskDecoder"};

std::string partFolder(const std::string& folder, const std::string& part) {
  return (std::filesystem::path(folder) / ("SAM2_1Tiny" + part + "FLOAT16.mlmodelc")).string();
}

// The copy is flat and unchecked, so the values must be in row order and no more than the product
// of the shape.
cv::Mat blobOf(std::initializer_list<int> shape, const std::vector<float>& values) {
  std::vector<int> sizes(shape);
  cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
  std::copy(values.begin(), values.end(), blob.ptr<float>());
  return blob;
}

// Encoder, prompt encoder and decoder; gives the chosen mask as an S × S gray grid.
Outcome<std::pair<cv::Mat, double>> networkMask(std::vector<Model>& parts, const cv::Mat& picture,
                                                const std::vector<PromptPoint>& points) {
  cv::Mat square;
  // The picture is squeezed into the square without keeping its proportions, so a fraction of the
  // picture is the same fraction of the square; stretching the mask back to the picture's size
  // undoes it.
  cv::resize(picture, square, {kSide, kSide}, 0, 0, cv::INTER_AREA);
  cv::Mat image = cv::dnn::blobFromImage(square, 1.0 / 255, {}, {}, true, false, CV_32F);
  auto encoded = predict(parts[0], {{"image", image}}, {"image_embedding", "feats_s0", "feats_s1"});
  if (!encoded.ok()) return encoded.failure();

  std::vector<float> coordinates, labels;
  for (const PromptPoint& point : points) {
    double label = std::trunc(point.label);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too;
    // casting such a value to int32_t would be undefined.
    if (!(label >= std::numeric_limits<int32_t>::min() &&
          label <= std::numeric_limits<int32_t>::max())) {
      return Failure{"failed", "a point label does not fit a 32-bit integer"};
    }
    // x and y alternate to match the 1 × count × 2 blob below; 0.25 becomes 256, and anything
    // beyond the picture lands on the square's edge.
    coordinates.push_back(static_cast<float>(clamped(point.x) * kSide));
    coordinates.push_back(static_cast<float>(clamped(point.y) * kSide));
    // OpenCV's networks take float inputs; whole numbers pass unchanged.
    labels.push_back(static_cast<float>(static_cast<int32_t>(label)));
  }
  int count = static_cast<int>(points.size());
  auto prompt = predict(
      parts[1],
      {{"points", blobOf({1, count, 2}, coordinates)}, {"labels", blobOf({1, count}, labels)}},
      {"sparse_embeddings", "dense_embeddings"});
  if (!prompt.ok()) return prompt.failure();

  if (!hasOutput(parts[2], "scores") || !hasOutput(parts[2], "low_res_masks")) {
    return Failure{"failed", "the model gave no mask"};
  }
  auto decoded = predict(parts[2],
                         {{"image_embedding", encoded.value()[0]},
                          {"feats_s0", encoded.value()[1]},
                          {"feats_s1", encoded.value()[2]},
                          {"sparse_embedding", prompt.value()[0]},
                          {"dense_embedding", prompt.value()[1]}},
                         {"scores", "low_res_masks"});
  if (!decoded.ok()) return decoded.failure();
  const cv::Mat& scores = decoded.value()[0];
  const cv::Mat& masks = decoded.value()[1];
  // The code below reads through raw float pointers, so type and dimensions are checked first. The
  // masks' axes are batch, candidate, row and column.
  if (scores.type() != CV_32F || scores.dims < 2 || masks.type() != CV_32F || masks.dims != 4) {
    return Failure{"failed", "the model gave no mask"};
  }
  // The smaller count keeps the chosen index valid in both outputs.
  int candidates = std::min(scores.size[1], masks.size[1]);
  std::vector<float> values(scores.ptr<float>(), scores.ptr<float>() + candidates);
  int chosen = chosenMask(values);
  if (chosen < 0) return Failure{"failed", "the model gave no candidate mask"};

  cv::Mat grid(masks.size[2], masks.size[3], CV_8UC1);
  // Points at the first logit of the chosen candidate's plane, which the loop then indexes row by
  // row.
  const float* logits = masks.ptr<float>(0, chosen);
  for (int row = 0; row < grid.rows; ++row) {
    for (int column = 0; column < grid.cols; ++column) {
      grid.at<uint8_t>(row, column) = logitGray(logits[row * grid.cols + column]);
    }
  }
  return std::pair{grid, static_cast<double>(values[chosen])};
}

// The mean over the mask of the share of the pixels of its colour (8 levels a channel)
// that lie inside it: near 1 when the part's colours are its own, lower when the rest of
// the picture has them too.
double colourScore(const cv::Mat& picture, const cv::Mat& mask) {
  std::vector<double> inside(512), all(512);
  std::size_t count = 0;
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec3b& p = picture.at<cv::Vec3b>(y, x);
      // The top three bits of each channel form a 9-bit index below 512: a pixel of (200, 40, 100)
      // gives levels 6, 1 and 3, so bin 6 × 64 + 1 × 8 + 3 = 395.
      const int bin = (p[0] >> 5) << 6 | (p[1] >> 5) << 3 | p[2] >> 5;
      all[bin] += 1;
      if (mask.at<uint8_t>(y, x) != 0) inside[bin] += 1, ++count;
    }
  }
  if (count == 0) return 0;
  double sum = 0;
  for (int k = 0; k < 512; ++k) {
    // Each of the inside[k] pixels adds the share inside[k] / all[k], hence the square. With 80 of
    // 100 pixels of one colour and 20 of 40 of another in the mask, the score is (64 + 10) / 100 =
    // 0.74.
    if (inside[k] > 0) sum += inside[k] * inside[k] / all[k];
  }
  return sum / static_cast<double>(count);
}

void drawSeeds(cv::Mat& seeds, const std::vector<cv::Point>& at, int radius, int label) {
  for (const cv::Point& point : at) cv::circle(seeds, point, radius, label, cv::FILLED);
}

}  // namespace

std::optional<std::vector<PromptPoint>> parsePrompt(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below turns away.
  nlohmann::json prompt = nlohmann::json::parse(text, nullptr, false);
  if (!prompt.is_object()) return std::nullopt;
  auto found = prompt.find("points");
  if (found == prompt.end() || !found->is_array() || found->empty() || found->size() > 16) {
    return std::nullopt;
  }
  std::vector<PromptPoint> points;
  for (const nlohmann::json& point : *found) {
    if (!point.is_array() || point.size() != 3) return std::nullopt;
    for (const nlohmann::json& number : point) {
      if (!number.is_number()) return std::nullopt;
    }
    points.push_back({point[0].get<double>(), point[1].get<double>(), point[2].get<double>()});
  }
  return points;
}

int chosenMask(const std::vector<float>& scores) {
  int chosen = scores.empty() ? -1 : 0;
  for (std::size_t k = 1; k < scores.size(); ++k) {
    // The strict comparison keeps the earlier index on a tie: 0.4, 0.9, 0.9 gives 1.
    if (scores[k] > scores[chosen]) chosen = static_cast<int>(k);
  }
  return chosen;
}

uint8_t logitGray(float logit) {
  float gray = logit * 40 + 128;
  // NaN would pass through the clamp, and its cast to an integer is undefined.
  if (std::isnan(gray)) return 255;
  return static_cast<uint8_t>(std::clamp(gray, 0.0f, 255.0f));
}

Outcome<EngineMask> grabCutMask(const cv::Mat& picture, const std::vector<PromptPoint>& points) {
  cv::Mat work = reducedCopy(picture, kEngineSide);
  auto at = [&](const PromptPoint& point) {
    // A fraction of 1 would give the column or row just past the last, so it is pulled back by
    // one.
    return cv::Point(std::min(static_cast<int>(clamped(point.x) * work.cols), work.cols - 1),
                     std::min(static_cast<int>(clamped(point.y) * work.rows), work.rows - 1));
  };
  std::vector<cv::Point> inside, outside;
  std::optional<cv::Point> corner2, corner3;
  for (const PromptPoint& point : points) {
    // Fractions drop toward zero, so 1.9 counts as 1. Larger and smaller labels end at 4 and -1,
    // which no branch below uses.
    int label = static_cast<int>(std::clamp(std::trunc(point.label), -1.0, 4.0));
    if (label == 1) inside.push_back(at(point));
    if (label == 0) outside.push_back(at(point));
    if (label == 2 && !corner2) corner2 = at(point);
    if (label == 3 && !corner3) corner3 = at(point);
  }
  EngineMask result{cv::Mat::zeros(work.size(), CV_8UC1), 0};
  bool boxed = corner2 && corner3;
  // One corner alone makes no box. Without a box or a positive point the empty mask with score 0
  // is a normal result, not a failure.
  if (inside.empty() && !boxed) return result;

  int side = std::min(work.cols, work.rows);
  cv::Mat seeds(work.size(), CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
  if (boxed) {
    seeds.setTo(cv::GC_BGD);
    // Everything outside the box is now sure background, which GrabCut cannot change. The added
    // pixel takes in the third label's corner when it is the lower right one, since a Rect leaves
    // out its far edge.
    seeds(cv::Rect(*corner2, *corner3 + cv::Point(1, 1))).setTo(cv::GC_PR_FGD);
  }
  // Around a positive point the area is probably inside; the point itself surely is.
  drawSeeds(seeds, inside, std::max(2, side / 10), cv::GC_PR_FGD);
  // The frame stays probable background so both colour models have samples.
  cv::Mat frame = seeds.clone();
  cv::rectangle(frame, {0, 0, work.cols, work.rows}, cv::GC_PR_BGD, 1);
  // Only probable foreground on the one-pixel frame is lowered; sure background outside a box
  // stays as it is.
  frame.copyTo(seeds, seeds == cv::GC_PR_FGD);
  drawSeeds(seeds, inside, std::max(1, side / 100), cv::GC_FGD);
  // The small sure discs come after the frame so that a point at the border keeps its label, and
  // negative points come last, so they win where discs overlap. At a short side of 512 these discs
  // have radius 5, against 51 for the probable area.
  drawSeeds(seeds, outside, std::max(1, side / 100), cv::GC_BGD);

  cv::Mat background, foreground;
  try {
    // The labels are refined in place over 5 rounds, so seeds holds the result afterwards; the
    // empty rectangle is ignored in this mode.
    cv::grabCut(work, seeds, {}, background, foreground, 5, cv::GC_INIT_WITH_MASK);
  } catch (const cv::Exception&) {
    // Its colour models need a few pixels on each side.
    return Failure{"failed", "the picture is too small to segment"};
  }
  result.mask = (seeds == cv::GC_FGD) | (seeds == cv::GC_PR_FGD);
  result.score = colourScore(work, result.mask);
  return result;
}

Reply segment(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  std::optional<std::vector<PromptPoint>> points = parsePrompt(args[3]);
  if (!points) return Failure{"usage", kPromptMessage};

  std::vector<Model> parts;
  for (const std::string& part : kParts) {
    Outcome<Model> model = loadModel(partFolder(args[1], part), {kGrabCut});
    if (!model.ok()) {
      return Failure{"file",
                     "the " + part + " model could not be loaded: " + model.failure().message};
    }
    parts.push_back(std::move(model.value()));
  }
  int engines = static_cast<int>(std::count_if(
      parts.begin(), parts.end(), [](const Model& part) { return !part.engine.empty(); }));
  // One or two parts naming an engine is a mixed folder, which neither path can run.
  if (engines != 0 && engines != 3) {
    return Failure{"failed", "the parts of the segmentation model do not fit together"};
  }

  cv::Mat grid;
  double score = 0;
  if (engines == 3) {
    Outcome<EngineMask> found = grabCutMask(picture.value(), *points);
    if (!found.ok()) return found.failure();
    grid = found.value().mask;
    score = found.value().score;
  } else {
    auto found = networkMask(parts, picture.value(), *points);
    if (!found.ok()) return found.failure();
    std::tie(grid, score) = found.value();
  }
  // cv::resize throws on an empty source.
  if (grid.empty()) return Failure{"failed", "the mask could not be made"};
  // Stretched back to the picture's own size and shape.
  cv::Mat stretched, mask;
  // Interpolating between grid pixels gives even the hard 0 or 255 GrabCut mask soft edges when it
  // is enlarged.
  cv::resize(grid, stretched, picture.value().size(), 0, 0, cv::INTER_LINEAR);
  stretched.convertTo(mask, CV_32F, 1.0 / 255);
  Outcome<cv::Mat> written = writeMask(mask, args[2]);
  if (!written.ok()) return written.failure();
  Answer answer;
  answer["done"] = true;
  // The score is the decoder's own value on the network path and the colour share on the GrabCut
  // path, so the two do not compare.
  answer["score"] = rounded(score);
  return answer;
}

}  // namespace lumetto::vision_helper
