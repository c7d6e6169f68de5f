// Pictures fitted to the fixed shape and largest size of a post: cut around a focus point, or
// padded with a colour or with a blurred, darkened copy of themselves.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::library {

// How a post's picture fills its shape.
struct CropFit {
  std::array<float, 2> focus{0.5f, 0.5f};  // fractions of the edited picture from its top left
};
struct PadFit {
  std::array<std::uint8_t, 3> color{0, 0, 0};
};
struct BlurFit {
  float amount = 0;  // 0 to 100
};
using Fit = std::variant<CropFit, PadFit, BlurFit>;

struct FrameGeometry {
  std::uint32_t source_width = 0, source_height = 0;    // the part of the picture used
  std::uint32_t content_width = 0, content_height = 0;  // that part's size in the frame
  std::uint32_t frame_width = 0, frame_height = 0;
  friend bool operator==(const FrameGeometry&, const FrameGeometry&) = default;
};

// The frame of a width x height picture (sides at least 1) in the shape, scaled down (never
// up) into largest_width x largest_height. `padded` for PadFit and BlurFit.
FrameGeometry fit_to_aspect(std::uint32_t width, std::uint32_t height, edit::AspectRatio aspect,
                            bool padded, std::uint32_t largest_width,
                            std::uint32_t largest_height);

// The picture in its frame. A picture with a zero side is the Image error.
CoreResult<render::RgbImage> fit_image(const render::RgbImage& picture, edit::AspectRatio aspect,
                                       const Fit& fit, std::uint32_t largest_width,
                                       std::uint32_t largest_height);

}  // namespace lumetto::library
