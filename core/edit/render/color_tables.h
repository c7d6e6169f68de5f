// The two sRGB conversion tables, built once per process in single precision.
#pragma once

#include <array>

namespace lumetto::color {

// Entry i: the linear value of the 8-bit sRGB code i.
const std::array<float, 256>& srgb_to_linear_table();

// Entry i: the sRGB-coded value (0..1) of the linear value i/4096. Entry 4096 is 0.99999994.
const std::array<float, 4097>& linear_to_srgb_table();

}  // namespace lumetto::color
