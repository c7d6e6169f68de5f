// Edit versions: every saved change of an asset is a new numbered row of `edits`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/edit/edit_op.h"
#include "core/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::library {

// Unreferenced patch images younger than this stay, so an open editor draft keeps them.
inline constexpr std::chrono::hours kPatchKeepTime{24};

// The recipe of the highest saved version, or the empty recipe; the asset is not checked.
CoreResult<edit::Recipe> latest_recipe(Library& library, std::string_view asset_id);
// The same for a live asset; a missing or trashed one is AssetNotFound.
CoreResult<edit::Recipe> live_recipe(Library& library, std::string_view asset_id);

struct SavedVersion {
  edit::Recipe recipe;  // as stored
  std::uint32_t version = 0;
};

// Stores the recipe as the next version (callers look the asset up and validate first),
// then deletes the previews the new version makes stale and the patch images no version
// refers to. Pruning never fails the save.
CoreResult<SavedVersion> save_version(Library& library, std::string_view asset_id,
                                      edit::Recipe recipe, std::string_view note);

// One asset's outcome in a batch edit.
struct BatchResult {
  std::string id;
  bool ok = false;
  std::uint32_t version = 0;         // 0 when not ok
  std::optional<std::string> error;  // the failure's display text
  friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

BatchResult batch_item_result(std::string_view asset_id, CoreResult<SavedVersion> outcome);

// The two prunings of a save, for asset `asset_id` at new version `version`.
void prune_renders(const Library& library, std::string_view asset_id, std::uint32_t version);
void prune_patches(Library& library, std::string_view asset_id);

}  // namespace lumetto::library
