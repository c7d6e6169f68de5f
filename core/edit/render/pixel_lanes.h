// Internal: four floats at a time with exactly the rounding of pixel.h, for loops over pixels.
#pragma once

#include <cstdint>
#include <cstring>

namespace lumetto::render {

typedef float Float4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Three bytes of a pixel in the first three lanes.
inline Float4 rgb_lanes(const std::uint8_t* p) {
  return Float4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 0};
}

// clamp_to_byte on each lane, with the same operations.
inline Int4 clamp_to_bytes(Float4 v) {
  const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  v = v > zero ? v : zero;  // also maps NaN to 0
  v = v > top ? top : v;
  const Int4 i = __builtin_convertvector(v, Int4);
  return i - (v - __builtin_convertvector(i, Float4) >= half);  // a true lane is -1
}

}  // namespace lumetto::render
