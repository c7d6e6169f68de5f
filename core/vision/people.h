// Masks of the people in a picture file.
#pragma once

#include <filesystem>
#include <optional>

#include "core/edit/render/picture.h"

namespace lumetto::vision {

// The people at the file's pixel size (all zero when there is nobody), from the helper's own
// person and face detectors refined by GrabCut; none on any failure.
std::optional<render::Mask> people_mask(const std::filesystem::path& picture);

}  // namespace lumetto::vision
