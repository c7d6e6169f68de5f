// The one JPEG writer of the application: baseline, 4:4:4, standard tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"

namespace lumetto::library {

// A JPEG file in memory: SOI, APP0 (JFIF 1.02), APP1 "Exif\0\0" + the block when one
// is given and not empty, SOF0, DQT luminance, DQT chrominance, four DHT, SOS, EOI.
// Quality 0 counts as 1, above 100 as 100. Sides of 0 or beyond the codec's 65500,
// and a block too large for one APP1 segment, give an Image error.
CoreResult<std::vector<std::uint8_t>> encode_jpeg(
    const render::RgbImage& picture, int quality,
    std::optional<std::vector<std::uint8_t>> exif = std::nullopt);

// Row y of a picture: 3 x width bytes of RGB, valid until the next row is asked for.
using JpegRows = std::function<const std::uint8_t*(std::uint32_t y)>;

// The same file, without EXIF, for a picture given row by row from the top, so a picture
// put together from parts needs no memory of its whole.
CoreResult<std::vector<std::uint8_t>> encode_jpeg_rows(std::uint32_t width, std::uint32_t height,
                                                       const JpegRows& row, int quality);

}  // namespace lumetto::library
