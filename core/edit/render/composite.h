// Masks brought to a picture's size, softened, and used to blend an edited copy back.
#pragma once

#include <cstdint>

#include "core/edit/render/geometry.h"
#include "core/edit/render/picture.h"

namespace lumetto::render {

// A copy when the size already matches, else a triangle-filter resize to width x height.
Mask mask_at_size(const Mask& mask, std::uint32_t width, std::uint32_t height);

// The mask softened for a local op's `feather` (percent): three box passes each way of a
// radius set by the feather and the mask's shorter side; unchanged when that radius is 0.
Mask feather_mask(Mask mask, float feather);

// The smallest window holding every non-zero value; 0 x 0 when there is none.
geometry::Window nonzero_window(const Mask& mask);

// The window grown by `margin` on every side, clipped to a width x height frame.
geometry::Window grow_window(geometry::Window window, std::uint32_t margin, std::uint32_t width,
                             std::uint32_t height);

// The pixels of a window of the picture or mask, and a piece written back at (x0, y0).
RgbImage crop_picture(const RgbImage& picture, geometry::Window part);
Mask crop_mask(const Mask& mask, geometry::Window part);
void paste_picture(RgbImage& picture, const RgbImage& piece, std::uint32_t x0, std::uint32_t y0);

// base = base + mask / 255 x (edited - base), per channel, where `edited` and the mask (of
// the same size) cover the part of base's frame whose top-left pixel is (x0, y0).
void blend_through_mask(RgbImage& base, const RgbImage& edited, const Mask& mask,
                        std::uint32_t x0 = 0, std::uint32_t y0 = 0);

}  // namespace lumetto::render
