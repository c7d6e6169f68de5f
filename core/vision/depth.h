// Depth maps: the photo's own portrait depth, else the depth model run on the proxy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/mask_cache.h"

namespace lumetto::vision {

// InvalidEdit "this photo has no portrait depth and the depth model is not here yet (49 MB);
// fetch it first".
CoreError depth_model_missing();

// A picture file decoded (format from the content), one gray channel, resized to width x
// height with the triangle filter. Failures are Image.
CoreResult<render::Mask> load_resized_gray(const std::filesystem::path& path,
                                           std::uint32_t width, std::uint32_t height);

// The helper's `portrait` job on the original: true when the photo carried depth, which is
// then in the renders folder as depth.png (matte.png too when it has a matte) at the proxy's
// size, with the marker depth_from_portrait; false when it has none. The proxy must exist.
CoreResult<bool> portrait_depth(library::Library& library, const library::Asset& asset);

}  // namespace lumetto::vision
