// Tool replies: edit values as JSON trees with keys in byte order, every f32 widened exactly
// to a 64-bit number (0.06 reads 0.05999999865889549 once written), a non-finite number null.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/edit/edit_op.h"
#include "core/edit/schema.h"

namespace lumetto {

namespace mcp_encode {
nlohmann::json edit_ops_to_value(const std::vector<edit::EditOp>& ops);
nlohmann::json target_to_value(const edit::Target& target);
// The compact reply text of a tree.
std::string reply_text(const nlohmann::json& value);
// The JPEG quality of the pictures in tool replies.
inline constexpr int kReplyJpegQuality = 85;
}  // namespace mcp_encode

namespace mcp_schema {
// The `ops` property of a tool's input schema: an array of {"$ref": "#/$defs/EditOp"}, the
// definition added to the generator once.
schema::Json edit_ops_schema(schema::Generator& generator);
}  // namespace mcp_schema

}  // namespace lumetto
