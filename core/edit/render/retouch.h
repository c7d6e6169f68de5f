// Face retouch: guided smoothing, even tone and brightening over the skin window, then eyes.
#pragma once

#include <cstdint>

#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::render {

// Smoothing radius in pixels of the picture being rendered.
std::uint32_t retouch_radius(float scale, float face_width);

// Rows of the skin window the stage makes at a time.
inline constexpr std::uint32_t kRetouchStripRows = 64;

// Skin and eye masks in any size (brought to the picture's); only the window around the
// skin's non-zero pixels is computed and changed, the eye pass runs over the whole picture.
// The window is made in strips of `strip_rows` rows; any count gives the same bytes.
void retouch_stage(RgbImage& picture, const edit::EditOp::Retouch& op, const Mask& skin,
                   const Mask& eyes, float face_width, float scale,
                   std::uint32_t strip_rows = kRetouchStripRows);

}  // namespace lumetto::render
