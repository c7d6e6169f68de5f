// Every mask a render of a photo needs, in the frame of the edited picture.
#pragma once

#include <cstdint>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/render_recipe.h"
#include "core/library/assets.h"
#include "core/library/database.h"

namespace lumetto::library {

// The cut-out, part-edit, retouch, depth and person masks of the recipe, each brought to the
// mask size and through the recipe's geometry. A video gets the empty value. Parts no longer
// found, unmatched retouch faces and a photo without people leave their member absent.
CoreResult<render::RenderMasks> resolve_masks(Library& library, const Asset& asset,
                                              const edit::Recipe& recipe,
                                              std::uint32_t mask_width, std::uint32_t mask_height);

}  // namespace lumetto::library
