// Stages that depend on where a pixel is in the frame: vignette and film grain.
#pragma once

#include <cstdint>

#include "core/edit/render/picture.h"

namespace lumetto::render {

// Darkens (amount < 0) or lightens towards the corners, from `midpoint` x 0.9 of the half
// diagonal outwards.
void vignette_rows(RgbImage& picture, float amount, float midpoint);

// Hashed lattice noise of cell max(scale x size, 1), strongest in the mid-tones.
void grain_rows(RgbImage& picture, float amount, float size, float scale, std::uint32_t seed);

}  // namespace lumetto::render
