// The client of chat-completions services (kinds "openai", "gemini" and "kimi"),
// and the two pieces other clients share: the tool-choice mapping and the order
// of streamed tool calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/json.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

// The "tool_choice" value for a chat-completions or Responses request, or none
// (the key is then left out). Kimi refuses "required": it gets the one tool by
// name, or "auto".
std::optional<Json> toOpenAICompatibleToolChoice(const std::optional<ToolChoice>& choice, std::string_view label,
                                                 const std::vector<toolschema::Schema>& tools);

// The calls in ascending stream index, without those whose trimmed name is empty.
std::vector<ToolCall> orderedToolCalls(std::map<std::int64_t, ToolCall> calls);

}  // namespace lumetto::vesk::llm
