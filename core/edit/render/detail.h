// Stages that work on neighbourhoods or positions of pixels: detail (denoise and sharpen),
// and glow.
#pragma once

#include <cstdint>

#include "core/edit/render/fold.h"
#include "core/edit/render/gaussian.h"
#include "core/edit/render/picture.h"

namespace lumetto::spatial {

// Soft threshold against the blur: differences up to e vanish, larger ones shrink by e^2 / d.
// The blur is made in the memory of `room` (when given), which holds it afterwards.
void denoise_plane(Plane& plane, std::uint32_t width, std::uint32_t height, float sigma, float e,
                   Plane* room = nullptr);

// plane += k x (plane - blurred).
void unsharp_plane(Plane& plane, const Plane& blurred, float k);

// The change between `luma` and each pixel's own luma added to all three channels.
void add_luma_change(render::RgbImage& picture, const Plane& luma);

// The picture rebuilt from luma, blue difference and red difference.
void recombine_planes(render::RgbImage& picture, const Plane& luma, const Plane& blue_diff,
                      const Plane& red_diff);

}  // namespace lumetto::spatial

namespace lumetto::render {

// Denoise and sharpen from the folded values; radii follow `scale`.
void detail_stage(RgbImage& picture, const FoldedOps& folded, float scale);

// How many pixels on each side of a pixel detail_stage reads to make it.
std::uint32_t detail_reach(const FoldedOps& folded, float scale);

// Screen blend of a box-blurred copy; `glow` in 0..1. The blur's radius follows the shorter
// side of the whole frame, which may be larger than the picture when it is a part of one.
void glow_blend(RgbImage& picture, float glow, std::uint32_t short_side);

// How many pixels on each side of a pixel glow_blend reads to make it.
std::uint32_t glow_reach(std::uint32_t short_side);

}  // namespace lumetto::render
