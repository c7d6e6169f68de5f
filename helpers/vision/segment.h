// Pieces of `segment` that the tests check one by one.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helpers/vision/outcome.h"

namespace lumetto::vision_helper {

// A prompt point: fractions of the picture from its top-left corner and the label as given.
struct PromptPoint {
  double x = 0;
  double y = 0;
  double label = 0;
};

// {"points":[[x, y, label], ...]} with 1 to 16 points; nothing for anything else.
std::optional<std::vector<PromptPoint>> parsePrompt(const std::string& text);

// The first index of the highest score (-1 for none).
int chosenMask(const std::vector<float>& scores);

// A mask logit as gray: logit × 40 + 128, limited to 0..255, fraction dropped; NaN is 255.
uint8_t logitGray(float logit);

// The seeded GrabCut engine: a hard mask (0 or 255) of a reduced copy of the picture (the
// caller stretches it like a network mask) and its score, the mean over the mask of the
// share of the pixels of that colour that lie inside it (0 for an empty mask).
struct EngineMask {
  cv::Mat mask;
  double score = 0;
};
Outcome<EngineMask> grabCutMask(const cv::Mat& picture, const std::vector<PromptPoint>& points);

}  // namespace lumetto::vision_helper
