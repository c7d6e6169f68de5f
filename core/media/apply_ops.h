// Applying edit operations to assets: merged into the current recipe, checked against the
// kind of asset, subject and face numbers resolved against what the photo holds, and stored
// as the next version.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/versions.h"

namespace lumetto::library {

// A draft's operations merged into the empty recipe, checked and resolved; nothing stored.
CoreResult<std::vector<edit::EditOp>> check_recipe(Library& library, const Asset& asset,
                                                   const std::vector<edit::EditOp>& ops);

// The operations merged into the live asset's latest recipe, checked, resolved and saved as
// its next version, all under the asset's edit lock. A failure stores nothing.
CoreResult<SavedVersion> apply_ops(Library& library, std::string_view asset_id,
                                   const std::vector<edit::EditOp>& ops, std::string_view note);

// The same with the operations made from the latest recipe as read under the edit lock, so an
// edit that builds on that recipe (one more erased spot) never drops one saved meanwhile.
using OpsFromRecipe = std::function<std::vector<edit::EditOp>(const edit::Recipe& current)>;
CoreResult<SavedVersion> apply_ops_from(Library& library, std::string_view asset_id,
                                        const OpsFromRecipe& make_ops, std::string_view note);

// apply_ops on each asset in turn; one asset's failure is its entry and stops no other.
std::vector<BatchResult> apply_ops_to_many(Library& library, std::span<const std::string> asset_ids,
                                           const std::vector<edit::EditOp>& ops,
                                           std::string_view note);

// Refuses what the kind of asset cannot take: photo-only edits and trims that leave less than
// half a second of a video, video edits and unknown erased spots on a photo. On a photo it
// prepares the depth map and the cut-out the operations will need.
CoreResult<void> check_kind(Library& library, const Asset& asset,
                            std::span<const edit::EditOp> ops);

// Fills in the box and name of every face and subject reference without a box, in the
// top-level operations, and checks that the faces and people they need are there.
CoreResult<std::vector<edit::EditOp>> resolve_targets(Library& library, const Asset& asset,
                                                      std::vector<edit::EditOp> ops);

}  // namespace lumetto::library
