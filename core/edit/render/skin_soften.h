// Skin softening: skin-coloured pixels inside the person mask pulled towards a blurred copy.
#pragma once

#include <cstdint>
#include <optional>

#include "core/edit/render/picture.h"

namespace lumetto::spatial {

// Per pixel of mask value > 0: smoothing a and lift b scaled by how skin-like the blurred
// pixel is (luma and Cb/Cr windows) and by an edge guard; dark, grey and edge pixels stay.
void soften_skin(render::RgbImage& picture, const render::RgbImage& blurred,
                 const render::Mask& mask, float a, float b);

}  // namespace lumetto::spatial

namespace lumetto::render {

// The whole stage for the folded skin_soften value s (percent / 100). Without a person mask
// every pixel counts as a person; a person mask of zeros leaves the stage out. The blur's
// radius follows the shorter side of the whole frame, which may be larger than the picture
// when it is a part of one.
void skin_soften_stage(RgbImage& picture, float s, const std::optional<Mask>& person,
                       std::uint32_t short_side);

// How many pixels on each side of a pixel skin_soften_stage reads to make it.
std::uint32_t skin_soften_reach(std::uint32_t short_side);

}  // namespace lumetto::render
