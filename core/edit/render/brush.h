// Masks painted from brush strokes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::local {

// Discs of radius max(radius x the shorter side, 1) pixels along every stroke, never more than
// half a radius apart; strokes are fractions of the picture.
render::Mask brush_mask(std::span<const std::vector<render::Point>> strokes, std::uint32_t width,
                        std::uint32_t height, float radius);

}  // namespace lumetto::local
