// Masks of the people in a picture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/edit/render/picture.h"

namespace lumetto::vision {

// The people at the file's pixel size (all zero when there is nobody): seeded by the vision
// helper's own face and body detectors, refined by GrabCut on a copy of at most 512 pixels
// and brought to the file's size with the triangle filter. None on any failure.
std::optional<render::Mask> people_mask(const std::filesystem::path& picture);

// The first width bytes of each of the height rows, bytes_per_row apart; none when a row is
// shorter than width or nothing is there.
std::optional<render::Mask> copy_pixel_rows(std::uint32_t width, std::uint32_t height,
                                            const std::uint8_t* base, std::size_t bytes_per_row);

}  // namespace lumetto::vision
