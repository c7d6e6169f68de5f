// Erased and redrawn spots pasted into a photo's starting picture before it is rendered.
#pragma once

#include <span>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/proxy_cache.h"

namespace lumetto::library {

// The patches of the first erase operation, each resized to its rectangle of the picture and
// blended by its alpha; only the part inside the picture is pasted. Videos and recipes without
// patches give the picture unchanged. A patch file that does not decode is the Image error.
CoreResult<render::RgbImage> paste_patches(Library& library, const Asset& asset,
                                           render::RgbImage picture,
                                           std::span<const edit::EditOp> ops);
// The same on a shared picture, which is copied only when a patch is pasted.
CoreResult<SharedPicture> paste_patches(Library& library, const Asset& asset,
                                        SharedPicture picture, std::span<const edit::EditOp> ops);

}  // namespace lumetto::library
