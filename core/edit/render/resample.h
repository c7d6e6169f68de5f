// Picture and mask resampling: a triangle or a three-lobe Lanczos filter whose support widens
// with the reduction factor, so reductions average every source pixel.
#pragma once

#include <cstdint>

#include "core/edit/render/geometry.h"
#include "core/edit/render/picture.h"

namespace lumetto::render {

enum class Filter { triangle, lanczos3 };

// Resized exactly to width x height (proportions not kept); a same-size call gives a copy.
RgbImage resize(const RgbImage& picture, std::uint32_t width, std::uint32_t height, Filter filter);
// The bytes of resize(crop_picture(picture, window), ...), read in place: a large crop is
// never copied out first. The window lies inside the picture.
RgbImage resize(const RgbImage& picture, geometry::Window window, std::uint32_t width,
                std::uint32_t height, Filter filter);
Mask resize(const Mask& mask, std::uint32_t width, std::uint32_t height, Filter filter);

}  // namespace lumetto::render
