// Float planes and the separable Gaussian the detail stages blur them with.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/edit/render/buffers.h"
#include "core/edit/render/picture.h"

namespace lumetto::spatial {

// One float per pixel, row-major.
using Plane = std::vector<float>;

namespace internal {
// b / 255.0f of every byte b, so that pixel loops need not divide.
extern const std::array<float, 256> kByteUnits;
// rows(context, first, last) over bands of the rows 0..height on the shared pool.
void parallel_rows(std::uint32_t height,
                   void (*rows)(const void* context, std::uint32_t first, std::uint32_t last),
                   const void* context);
}  // namespace internal

// A plane of n floats of undefined value, in the memory of `room` when it has the capacity:
// reusing it spares mapping and faulting in fresh pages.
inline Plane plane_of_size(std::size_t n, Plane room) {
  if (room.capacity() < n) {
    room = Plane{};  // freed first, so the two are never held at once
    return render::zeroed_buffer<float>(n);
  }
  room.resize(n);
  return room;
}

// fn(r, g, b) of every pixel, channels / 255, in the memory of `room` where it fits. fn is
// called from several threads at once.
template <class Fn>
Plane pixel_plane(const render::RgbImage& picture, Fn fn, Plane room = {}) {
  Plane plane = plane_of_size(std::size_t{picture.width} * picture.height, std::move(room));
  const auto rows = [&](std::uint32_t first, std::uint32_t last) {
    const std::uint8_t* p = picture.row(first);
    float* out = plane.data() + std::size_t{first} * picture.width;
    for (std::size_t i = 0, n = std::size_t{last - first} * picture.width; i < n; ++i)
      out[i] = fn(internal::kByteUnits[p[3 * i]], internal::kByteUnits[p[3 * i + 1]],
                  internal::kByteUnits[p[3 * i + 2]]);
  };
  internal::parallel_rows(
      picture.height,
      [](const void* context, std::uint32_t first, std::uint32_t last) {
        (*static_cast<const decltype(rows)*>(context))(first, last);
      },
      &rows);
  return plane;
}

// Separable Gaussian of radius max(ceil(2.5 sigma), 1), borders clamped; the result in the
// memory of `room` where it fits.
Plane gaussian_blur(const Plane& plane, std::uint32_t width, std::uint32_t height, float sigma,
                    Plane room = {});

}  // namespace lumetto::spatial
