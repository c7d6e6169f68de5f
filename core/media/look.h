// What the AI assistant sees of an asset: the edited preview with a guide grid, and the
// measures of its light and colour.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/analysis.h"
#include "core/edit/render/picture.h"
#include "core/library/database.h"

namespace lumetto::library {

// The 1024-pixel edited preview with the thirds in white and the centre in yellow, each line
// with a black companion right of or below it; JPEG at quality 85 without EXIF.
CoreResult<std::vector<std::uint8_t>> look_image(Library& library, std::string_view asset_id);

// The grid of look_image drawn onto a picture.
void draw_guide_grid(render::RgbImage& picture);

// The analysis of the 1024-pixel edited preview, or of a video's edited frame halfway through.
CoreResult<analyze::PhotoAnalysis> analyze_photo(Library& library, std::string_view asset_id);

}  // namespace lumetto::library
