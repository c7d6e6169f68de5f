// The editor's picking commands: part targets from clicks, lassos and brush strokes on the
// edited picture, their overlay, faces and subjects, depth, crop and level suggestions, and
// erased spots.
#pragma once

#include <cstdint>
#include <vector>

#include "app/commands/registry.h"
#include "base/json/value.h"
#include "core/edit/edit_op.h"
#include "core/edit/recipe_reader.h"
#include "core/edit/render/picture.h"

namespace lumetto::commands {

// target_overlay, area_target, brush_target, depth_source, faces, subjects, suggest_crop,
// suggest_straighten and erase_patch.
void register_targets(Registry& registry);

// A list of [x, y] pairs of 32-bit floats (a lasso, one brush stroke); the first misfit
// gives the JSON reader's message for it.
ReadResult<std::vector<edit::Point2>> point_pairs_arg(::lumetto::json::BufferedValue&& value);

// The overlay of a mask in the edited frame, fitted inside size x size: the picking colour
// everywhere, alpha 255 on the outline band just inside the part and 0.3 of the mask value
// elsewhere. `mask` is not empty.
struct Overlay {
  render::RgbImage color;
  render::Mask alpha;
};
Overlay target_overlay_picture(const render::Mask& mask, std::uint32_t size);

}  // namespace lumetto::commands
