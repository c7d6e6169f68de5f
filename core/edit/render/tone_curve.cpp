/*
 * Turns a handful of curve points into a 1025-entry table: one tangent is worked out per point,
 * then the cubic between neighbouring points is sampled at each i/1024. The levels curve goes
 * through the same path with five fixed x positions, and may then be read through a rescaled input
 * to clip its ends.
 */
#include "core/edit/render/tone_curve.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lumetto::tone {

float sample_curve(std::span<const CurvePoint> points, std::span<const float> tangents, int i) {
  const std::size_t n = points.size();
  const float x = static_cast<float>(i) * (1.0f / 1024.0f);
  float value;
  if (x <= points[0].x) {
    value = points[0].y;
  } else if (x >= points[n - 1].x) {
    value = points[n - 1].y;
  } else {
    std::size_t k = 0;
    for (std::size_t p = n; p-- > 0;) {
      if (points[p].x <= x) {
        k = p;
        break;
      }
    }
    // Keeps k + 1 a valid index for the right-hand point.
    k = std::min(k, n - 2);
    const float x0 = points[k].x, y0 = points[k].y, m0 = tangents[k];
    const float x1 = points[k + 1].x, y1 = points[k + 1].y, m1 = tangents[k + 1];
    const float h = x1 - x0;
    const float t = (x - x0) / h;
    const float t2 = t * t;
    const float t3 = t * t2;
    // The four weights give 1, 0, 0, 0 at t = 0, so the curve meets its points.
    const float a = (t3 + t3 - t2 * 3.0f) + 1.0f;
    const float b = t + (t3 - (t2 + t2));
    const float c = t2 * 3.0f - (t3 + t3);
    const float d = t3 - t2;
    value = ((a * y0 + (h * b) * m0) + c * y1) + (h * d) * m1;
  }
  if (value < 0.0f) value = 0.0f;
  if (value > 1.0f) value = 1.0f;
  return value;
}

CurveTable build_curve_table(std::span<const CurvePoint> points) {
  const std::size_t n = points.size();
  auto slope = [&](std::size_t k) {
    return (points[k + 1].y - points[k].y) / (points[k + 1].x - points[k].x);
  };
  std::vector<float> tangents(n);
  tangents[0] = slope(0);
  tangents[n - 1] = slope(n - 2);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const float h0 = points[k].x - points[k - 1].x, d0 = slope(k - 1);
    const float h1 = points[k + 1].x - points[k].x, d1 = slope(k);
    // At a peak, valley or flat stretch a sloped tangent would overshoot the points.
    if (d0 * d1 <= 0.0f) {
      tangents[k] = 0.0f;
    } else {
      const float wa = (h0 + h0) + h1;
      const float wb = h0 + (h1 + h1);
      // A weighted harmonic mean, which leans towards the gentler slope: widths 0.25 and 0.5 with
      // slopes 0.8 and 1.2 give 2.25 / (1 / 1.2 + 1.25 / 0.8), about 0.94.
      tangents[k] = (wa + wb) / (wa / d1 + wb / d0);
    }
  }
  CurveTable table;
  for (int i = 0; i <= 1024; ++i) table[i] = sample_curve(points, tangents, i);
  return table;
}

CurveTable levels_table(float blacks, float shadows, float highlights, float whites) {
  const CurvePoint points[] = {
      {0.0f, std::max(0.1f * blacks, 0.0f)},
      {0.25f, 0.25f + 0.15f * shadows},
      {0.5f, 0.5f},
      {0.75f, 0.75f + 0.15f * highlights},
      {1.0f, std::min(1.0f + 0.1f * whites, 1.0f)},
  };
  CurveTable table = build_curve_table(points);
  // Positive blacks and negative whites have already moved the end points; the opposite signs
  // stretch the input instead. Blacks at -1 give lo = 0.1 and span = 0.9, so input 0.55 reads the
  // curve at 0.5.
  if (whites > 0.0f || blacks < 0.0f) {
    const float lo = 0.1f * std::max(-blacks, 0.0f);
    const float span = 1.0f - 0.1f * std::max(whites, 0.0f) - lo;
    // Reading from the table being written would pick up entries already replaced.
    const CurveTable copy = table;
    for (int i = 0; i <= 1024; ++i) {
      const float v = std::clamp((static_cast<float>(i) / 1024.0f - lo) / span, 0.0f, 1.0f);
      table[i] = read_table(copy, v);
    }
  }
  return table;
}

}  // namespace lumetto::tone
