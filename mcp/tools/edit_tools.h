// The edit tools: apply_edits lays ops and a preset over an asset's recipe as its next
// version; list_presets lists the ready-made looks it takes by id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/database.h"
#include "core/vision/models.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// The refusals apply_edits and apply_edits_batch share.
inline constexpr std::string_view kEditNoteMissing =
    "note is required: explain what you changed and why for a beginner";
inline constexpr std::string_view kNothingToApply = "nothing to apply: give ops, a preset, or both";

// The preset's ops scaled to `strength` (100 when none), then `ops`, so an op given in `ops`
// replaces the preset's op of its slot. Without a preset, `ops` alone and strength unread.
CoreResult<std::vector<edit::EditOp>> ops_with_preset(const std::optional<std::string>& preset,
                                                      std::optional<float> strength,
                                                      std::vector<edit::EditOp> ops);

// Before a depth blur: nothing when the photo has depth of its own or the depth model is
// installed, else the model is made ready (tools::ensure_model). A video is refused, "only a
// photo has depth here". Takes the depth model's row so tests can give their own.
CoreResult<void> ensure_depth(library::Library& library, std::string_view asset_id,
                              const models::ModelSpec& depth_model);

// What the fonts cannot draw in the text ops' items, in op and item order.
std::vector<char32_t> undrawable_in_ops(const std::vector<edit::EditOp>& ops);

boost::asio::awaitable<CallAnswer> apply_edits(ToolCall call, ApplyEditsArgs args);
boost::asio::awaitable<CallAnswer> list_presets(ToolCall call);

}  // namespace lumetto::tools
