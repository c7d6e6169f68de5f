// The one JPEG writer of the application: baseline, 4:4:4, standard tables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/edit/render/picture.h"
#include "core/error/core_error.h"

namespace lumetto::library {

// A JPEG file in memory: SOI, APP0 (JFIF 1.02), APP1 "Exif\0\0" + the block when one
// is given and not empty, SOF0, DQT luminance, DQT chrominance, four DHT, SOS, EOI.
// Quality 0 counts as 1, above 100 as 100. Sides of 0 or beyond the codec's 65500,
// and a block too large for one APP1 segment, give an Image error.
CoreResult<std::vector<std::uint8_t>> encode_jpeg(
    const render::RgbImage& picture, int quality,
    std::optional<std::vector<std::uint8_t>> exif = std::nullopt);

}  // namespace lumetto::library
