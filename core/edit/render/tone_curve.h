// Tone-curve lookup tables: 1025 single-precision entries, entry i the output for input i/1024.
#pragma once

#include <array>
#include <span>

namespace lumetto::tone {

struct CurvePoint {
  float x = 0;
  float y = 0;
};

using CurveTable = std::array<float, 1025>;

// The curve's value at i/1024 (i in 0..1024): flat outside the points, cubic Hermite between
// them with the given tangents (one per point), clamped to 0..1. Needs at least two points
// with strictly increasing x.
float sample_curve(std::span<const CurvePoint> points, std::span<const float> tangents, int i);

// The monotone cubic table of at least two points with strictly increasing x.
CurveTable build_curve_table(std::span<const CurvePoint> points);

// The levels curve of the folded blacks, shadows, highlights and whites (percent / 100).
CurveTable levels_table(float blacks, float shadows, float highlights, float whites);

// Linear interpolation in a table at t, clamped to 0..1 first.
inline float read_table(const CurveTable& table, float t) {
  t = t > 0.0f ? t : 0.0f;
  t = t < 1.0f ? t : 1.0f;
  float p = 1024.0f * t;
  int j = static_cast<int>(p);
  j = j < 1023 ? j : 1023;
  return table[j] + (p - static_cast<float>(j)) * (table[j + 1] - table[j]);
}

}  // namespace lumetto::tone
