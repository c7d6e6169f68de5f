// Moving-average blurs whose cost does not depend on the radius.
#pragma once

#include <cstdint>

#include "core/edit/render/picture.h"

namespace lumetto::overlay {

// One in-place pass along rows (horizontal) or columns, radius capped at the line length - 1,
// edge pixels repeated; each value is (window sum + r) / (2r + 1).
void box_blur_pass(render::RgbImage& picture, std::uint32_t radius, bool horizontal);

// Two rounds of a horizontal then a vertical pass; radius 0 gives a copy.
render::Mask blur_mask(const render::Mask& mask, std::uint32_t radius);

}  // namespace lumetto::overlay
