// The built-in looks: short lists of tone, colour and detail operations that AI
// clients and the front-end pick by identifier and apply at a chosen strength.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"

namespace lumetto::presets {

struct Preset {
  std::string id;  // lower_snake_case, unique
  std::string name;
  std::string description;
  std::string best_for;
  std::vector<edit::EditOp> ops;
};

// The 27 presets in their listing order, built anew on each call.
std::vector<Preset> builtin_presets();

// The preset whose id is exactly `id`; otherwise an error that lists every id.
CoreResult<Preset> find_preset(std::string_view id);

// The ops weakened to `strength` (0 nothing .. 100 the preset's own values).
CoreResult<std::vector<edit::EditOp>> scale_preset(const std::vector<edit::EditOp>& ops,
                                                   float strength);

}  // namespace lumetto::presets
