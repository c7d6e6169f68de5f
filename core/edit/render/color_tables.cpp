/*
 * Builds each lookup table on the first call to its function; the function-local static makes
 * concurrent first callers wait for a single build, and later calls just return the same
 * reference.
 */
#include "core/edit/render/color_tables.h"

#include <cmath>

namespace lumetto::color {

const std::array<float, 256>& srgb_to_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      float v = static_cast<float>(i) / 255.0f;
      t[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

const std::array<float, 4097>& linear_to_srgb_table() {
  static const std::array<float, 4097> table = [] {
    std::array<float, 4097> t{};
    // The inclusive bound gives linear 1.0 its own entry.
    for (int i = 0; i <= 4096; ++i) {
      float v = static_cast<float>(i) / 4096.0f;
      t[i] = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    }
    return t;
  }();
  return table;
}

}  // namespace lumetto::color
