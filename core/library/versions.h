// Edit versions: every saved change of an asset is a new numbered row of `edits`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/assets.h"
#include "core/library/database.h"

namespace lumetto::library {

// Unreferenced patch images younger than this stay, so an open editor draft keeps them.
inline constexpr std::chrono::hours kPatchKeepTime{24};

// A stored recipe text read back; a text that is no recipe is a JsonError.
CoreResult<edit::Recipe> parse_recipe(std::string_view text);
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

// Makes an asset's next recipe from the live asset and its current recipe; a failure
// stores nothing.
using RecipeChange =
    std::function<CoreResult<edit::Recipe>(const Asset& asset, edit::Recipe current)>;

// The one way to change an asset's recipe: reads the live asset and its latest recipe,
// makes the next recipe with `change` and saves it, all under the asset's edit lock, so
// two edits of one asset never drop one another. A missing or trashed asset is
// AssetNotFound.
CoreResult<SavedVersion> edit_recipe(Library& library, std::string_view asset_id,
                                     const RecipeChange& change, std::string_view note);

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
