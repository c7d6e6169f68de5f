// Tool arguments to edit values. The arguments arrive as parsed JSON values; their errors carry
// no position. Top-level tags must be texts; nested tags may also be variant indices.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/value.h"
#include "core/edit/edit_op.h"
#include "core/edit/recipe_reader.h"

namespace lumetto::mcp_decode {

// The buffered form of a value, refused with "recursion limit exceeded" when arrays and
// objects nest deeper than the JSON reader allows, so no reader recurses without bound.
ReadResult<json::BufferedValue> content_from_value(nlohmann::json&& value);

// The `ops` argument of apply_edits and apply_edits_batch.
ReadResult<std::vector<edit::EditOp>> edit_ops_from_value(nlohmann::json&& value);
// The same, from its buffered form (a member of the arguments already buffered).
ReadResult<std::vector<edit::EditOp>> edit_ops_from_argument(json::BufferedValue&& value);
// The `ops` of a local op.
ReadResult<std::vector<edit::EditOp>> edit_ops_from_content(json::BufferedValue&& list);

// The `target` argument of erase and redraw.
ReadResult<edit::Target> target_from_value(nlohmann::json&& value);
ReadResult<edit::Target> target_from_argument(json::BufferedValue&& value);
// The `target` of a local op, the `keep` of background, the `focus` of depth_blur.
ReadResult<edit::Target> target_from_content(json::BufferedValue&& value);

}  // namespace lumetto::mcp_decode
