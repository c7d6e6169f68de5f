// Float planes and the separable Gaussian the detail stages blur them with.
#pragma once

#include <cstdint>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::spatial {

// One float per pixel, row-major.
using Plane = std::vector<float>;

// fn(r, g, b) of every pixel, channels / 255.
template <class Fn>
Plane pixel_plane(const render::RgbImage& picture, Fn fn) {
  Plane plane(std::size_t{picture.width} * picture.height);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    const std::uint8_t* p = picture.pixels.data() + i * 3;
    plane[i] = fn(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f);
  }
  return plane;
}

// Separable Gaussian of radius max(ceil(2.5 sigma), 1), borders clamped.
Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma);

}  // namespace lumetto::spatial
