#include "mcp/encode.h"

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "core/edit/edit_schemas.h"
#include "core/edit/op_value.h"

namespace lumetto {

namespace mcp_encode {

nlohmann::json edit_ops_to_value(const std::vector<edit::EditOp>& ops) {
  nlohmann::json list = nlohmann::json::array();
  for (const edit::EditOp& op : ops) list.push_back(recipe::op_to_json_value(op));
  return list;
}

nlohmann::json target_to_value(const edit::Target& target) {
  return local::target_to_json_value(target);
}

std::string reply_text(const nlohmann::json& value) {
  // Room for a whole tools/list or a preview up front: growing a reply of a few hundred KiB
  // by doubling costs more than writing it. Untouched room is never faulted in.
  std::string out;
  out.reserve(std::size_t{1} << 19);
  json::write_value(out, value);
  return out;
}

}  // namespace mcp_encode

namespace mcp_schema {

schema::Json edit_ops_schema(schema::Generator& generator) {
  return schema::array_schema(generator.reference("EditOp", recipe::edit_op_schema));
}

}  // namespace mcp_schema

}  // namespace lumetto
