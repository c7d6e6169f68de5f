// Fractions of points and boxes that the analysis code hands on: four decimals.
#pragma once

#include <cmath>

namespace lumetto::vision {

// round(v * 10000) / 10000 in f32, halves away from zero.
inline float round4(float v) { return std::round(v * 10000.0f) / 10000.0f; }

}  // namespace lumetto::vision
