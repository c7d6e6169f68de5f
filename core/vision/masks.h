// Masks of part targets, the cut-out of what stays in front, depth maps and patch checks.
// Masks are in the unedited photo's frame at the analysis proxy's size.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/mask_cache.h"

namespace lumetto::subjects {

// The mask of a target of the live asset; none when the part is not in the photo. Masks that
// cost a helper run are cached in the renders folder (brush strokes are drawn every time).
CoreResult<std::optional<render::Mask>> target_mask(library::Library& library,
                                                    std::string_view asset_id,
                                                    const edit::Target& target);

}  // namespace lumetto::subjects

namespace lumetto::vision {

// What stays in front for the list's background operation: its keep target, else the
// helper's cut-out (cached as subject_mask.png), feathered by half the operation's edge.
CoreResult<render::Mask> cutout_mask(library::Library& library, const library::Asset& asset,
                                     std::span<const edit::EditOp> ops);

struct DepthMaps {
  library::SharedMask depth;
  std::optional<library::SharedMask> matte;
};
// depth.png of the renders folder, made once from the portrait data or the depth model.
CoreResult<DepthMaps> depth_map(library::Library& library, const library::Asset& asset);

}  // namespace lumetto::vision

namespace lumetto::erase {

// Every patch file of the list's first erase operation must be in the asset's patch folder.
CoreResult<void> check_patches(const std::filesystem::path& data_dir, std::string_view asset_id,
                               std::span<const edit::EditOp> ops);

}  // namespace lumetto::erase
