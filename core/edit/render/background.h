// Late stages: the backdrop behind the subject, and blurred or pixelated regions.
#pragma once

#include <optional>

#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"

namespace lumetto::render {

// Everything outside `subject` (255 = subject, any size) becomes the op's colour or a blurred
// copy; style `original` leaves the picture alone.
void background_stage(RgbImage& picture, const edit::EditOp::Background& op, const Mask& subject);

// The first background op whose style is not `original`, if any.
void background_stage(RgbImage& picture, const edit::Recipe& recipe, const Mask& subject);

// Every region of every blur op in recipe order; with a time, only those with
// start <= time < end.
void blur_regions_stage(RgbImage& picture, const edit::Recipe& recipe, std::optional<float> time);

// One region blurred or pixelated with a soft edge; only the region's pixels change.
void blur_region(RgbImage& picture, const edit::BlurRegion& region);

}  // namespace lumetto::render
