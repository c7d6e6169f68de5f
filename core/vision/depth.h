// Depth maps: the photo's own portrait depth, else the depth model run on the proxy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/core_error.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/mask_cache.h"
#include "core/vision/models.h"

namespace lumetto::vision {

// InvalidEdit "this photo has no portrait depth and the depth model is not here yet (49 MB);
// fetch it first".
CoreError depth_model_missing();

// Where a photo's depth comes from: the photo itself, the depth model (installed, whether or
// not it has run yet), or nowhere yet.
enum class DepthSource { portrait, model, missing };

// The name of the depth model in the model store.
inline constexpr std::string_view kDepthModel = "depth-anything-v2-small";

// Creates the file at the path, or empties it; written under a ".partial" name and renamed.
// Failures are Io.
CoreResult<void> write_marker(const std::filesystem::path& path);

// A picture file decoded (format from the content), one gray channel, resized to width x
// height with the triangle filter. Failures are Image.
CoreResult<render::Mask> load_resized_gray(const std::filesystem::path& path,
                                           std::uint32_t width, std::uint32_t height);

// The helper's `portrait` job on the original: true when the photo carried depth, which is
// then in the renders folder as depth.png (matte.png too when it has a matte) at the proxy's
// size, with the marker depth_from_portrait; false when it has none. The proxy must exist.
CoreResult<bool> portrait_depth(library::Library& library, const library::Asset& asset);

// The source of a live photo's depth: a depth.png already made (portrait with the marker,
// else model), else the portrait job, else whether the depth model is installed. Makes the
// proxy; a video is InvalidEdit before any helper runs. The second form takes the depth
// model's row, for a table other than the build's.
CoreResult<DepthSource> depth_source(library::Library& library, std::string_view asset_id);
CoreResult<DepthSource> depth_source(library::Library& library, std::string_view asset_id,
                                     const models::ModelSpec& depth_model);

}  // namespace lumetto::vision
