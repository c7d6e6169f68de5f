// Masks brought to a picture's size, softened, and used to blend an edited copy back.
#pragma once

#include <cstdint>

#include "core/edit/render/picture.h"

namespace lumetto::render {

// A copy when the size already matches, else a triangle-filter resize to width x height.
Mask mask_at_size(const Mask& mask, std::uint32_t width, std::uint32_t height);

// The mask softened for a local op's `feather` (percent): three box passes each way of a
// radius set by the feather and the mask's shorter side; unchanged when that radius is 0.
Mask feather_mask(const Mask& mask, float feather);

// base = base + mask / 255 x (edited - base), per channel; all three of the same size.
void blend_through_mask(RgbImage& base, const RgbImage& edited, const Mask& mask);

}  // namespace lumetto::render
