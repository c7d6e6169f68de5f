// Tool results as clients receive them: content blocks and an error flag that is always set.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumetto::tools {

struct TextBlock {
  std::string text;
};
// Picture bytes; written as standard base64 with padding.
struct ImageBlock {
  std::string bytes;
  std::string mime_type = "image/jpeg";
};
using ContentBlock = std::variant<TextBlock, ImageBlock>;

struct ToolResult {
  std::vector<ContentBlock> content;
  bool is_error = false;
};

// A success with one text block (prose or a compact JSON reply).
ToolResult success_result(std::string text);
// The failed-call result: one text block holding the message.
ToolResult text_result(std::string message);

// {"content": [...], "isError": ...}, with "resultType": "complete" in the new protocol form.
nlohmann::json result_value(const ToolResult& result, bool new_form);

}  // namespace lumetto::tools
