// Internal: the running-sum pass behind the box blurs and mask feathering.
#pragma once

#include <cstdint>

namespace lumetto::overlay {

// One pass of radius r (any size: samples beyond the ends repeat the end value) over
// interleaved bytes with `channels` values per pixel, in place, lines in parallel.
void box_lines(std::uint8_t* bytes, std::uint32_t width, std::uint32_t height, int channels,
               std::uint32_t r, bool horizontal);

}  // namespace lumetto::overlay
