// Tests only: pictures the render tests share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>

#include "core/edit/render/picture.h"

namespace lumetto::render::testing {

// Every byte random: the hardest picture for anything that could differ pixel by pixel.
inline RgbImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  RgbImage p(w, h);
  std::mt19937 rng(seed);
  for (std::uint8_t& b : p.pixels) b = static_cast<std::uint8_t>(rng());
  return p;
}

// 64-bit FNV-1a of the bytes, going on from `h` (the usual start when left out).
inline std::uint64_t fnv1a(std::span<const std::uint8_t> bytes,
                           std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Every byte v.
inline RgbImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  RgbImage p(w, h);
  std::fill(p.pixels.begin(), p.pixels.end(), v);
  return p;
}

}  // namespace lumetto::render::testing
