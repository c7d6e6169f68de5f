// Rounding rules shared by every stage that writes floats back into bytes.
#pragma once

#include <cmath>
#include <cstdint>

namespace lumetto::render {

// Nearest integer, halves away from zero.
inline double round_half_away(double v) { return std::round(v); }

// A value already known to lie in 0..255, rounded to the nearest byte with halves going up
// (away from zero). Truncation and an exact fraction test keep it cheap in pixel loops.
inline std::uint8_t round_to_byte(float v) {
  int i = static_cast<int>(v);
  if (v - static_cast<float>(i) >= 0.5f) ++i;
  return static_cast<std::uint8_t>(i);
}

// A value in 0..255 after clamping, rounded as above.
inline std::uint8_t clamp_to_byte(float v) {
  v = v > 0.0f ? v : 0.0f;  // also maps NaN to 0
  v = v > 255.0f ? 255.0f : v;
  return round_to_byte(v);
}

// Float work written back: clamp to 0..1, scale by 255, round halves away from zero.
inline std::uint8_t unit_to_byte(float v) {
  v = v > 0.0f ? v : 0.0f;  // also maps NaN to 0
  v = v > 1.0f ? 1.0f : v;
  return round_to_byte(v * 255.0f);
}

}  // namespace lumetto::render
