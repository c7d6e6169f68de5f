// Reading back an asset's saved versions: one version's recipe, and the history of changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/database.h"

namespace lumetto::library {

struct HistoryEntry {
  std::uint32_t version = 0;
  std::string note;
  std::string created_at;
  std::vector<edit::EditOp> set;      // operations with no equal one in the previous version
  std::vector<edit::EditOp> removed;  // the previous version's operations whose slot emptied
  bool current = false;               // the last version
};

// Version 0 is the untouched original with the empty recipe.
CoreResult<edit::Recipe> recipe_at_version(Library& library, std::string_view asset_id,
                                           std::uint32_t version);
// Oldest first; empty for an asset that was never edited.
CoreResult<std::vector<HistoryEntry>> edit_history(Library& library, std::string_view asset_id);
// The items of the first text operation of the current recipe.
CoreResult<std::vector<edit::TextItem>> current_text_items(Library& library,
                                                           std::string_view asset_id);

// Compact JSON text of one entry: version, note, created_at, set, removed, current.
std::string history_entry_json(const HistoryEntry& entry);

}  // namespace lumetto::library
