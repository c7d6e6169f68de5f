// Portrait-lens blur: the farther a pixel's depth from the focus depth, the stronger the blur.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::render {

// The sizes a depth blur of a W x H picture works with.
struct DepthBlurPlan {
  float max_radius = 0;  // R, full-size pixels; below 1 the stage does nothing
  float divisor = 1;     // f
  std::uint32_t small_width = 1, small_height = 1;
  std::uint32_t edge_radius = 0;               // e, small pixels
  std::uint32_t min_radius = 2;                // k, small pixels
  std::array<std::uint32_t, 4> level_radii{};  // small pixels
};
DepthBlurPlan depth_blur_plan(std::uint32_t width, std::uint32_t height, float amount, float edge);

// Three rounds of a horizontal then a vertical box pass of radius r over an interleaved float
// image of 1..3 channels, in place; samples beyond a line's ends repeat the end value.
void repeated_box_blur(std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                       int channels, std::uint32_t r);

// Focus depth of a small depth plane: the 90th percentile, or the mean where the small focus
// mask (0..1) is above half (255 when nowhere).
float focus_depth(const std::vector<float>& depth, const std::vector<float>* focus);

// Changes the picture in place; where the focus mask is 255 the colours stay exactly.
void depth_blur(RgbImage& picture, float amount, float edge, const Mask& depth,
                const std::optional<Mask>& focus);

}  // namespace lumetto::render
