// Measures of a picture as it looks now, with short English findings for the AI model.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::analyze {

// Percentages and means over max(width x height, 1) pixels; brightness on 0..100.
struct PhotoAnalysis {
  struct ColorCast {
    float warm_cool = 0;      // positive: warm/orange, negative: cool/blue
    float magenta_green = 0;  // positive: magenta, negative: green
  };

  std::array<float, 16> histogram{};  // percent per band of 16 levels
  float clipped_highlights_pct = 0;
  float clipped_shadows_pct = 0;
  float mean_brightness = 0;
  float dark_point = 0;
  float bright_point = 0;
  float mean_saturation = 0;
  std::optional<ColorCast> color_cast;
  std::vector<std::string> findings;  // never empty
};

PhotoAnalysis analyze_image(const render::RgbImage& picture);

}  // namespace lumetto::analyze
