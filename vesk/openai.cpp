#include "vesk/openai.h"

#include "vesk/text.h"

namespace lumetto::vesk::llm {

std::optional<Json> toOpenAICompatibleToolChoice(const std::optional<ToolChoice>& choice, std::string_view label,
                                                 const std::vector<toolschema::Schema>& tools) {
  if (!choice) return std::nullopt;
  auto function = [](std::string_view name) {
    return Json{{"type", "function"}, {"function", Json{{"name", std::string(name)}}}};
  };
  switch (choice->Mode) {
    case ToolChoiceMode::Auto: return Json("auto");
    case ToolChoiceMode::None: return Json("none");
    case ToolChoiceMode::Required: {
      if (trim_lower(label) != "kimi" || tools.empty()) return Json("required");
      const toolschema::Schema* only = nullptr;
      int named = 0;
      for (const toolschema::Schema& tool : tools) {
        if (blank(tool.Function.Name)) continue;
        only = &tool;
        ++named;
      }
      if (named == 1) return function(trim(only->Function.Name));
      return Json("auto");
    }
    case ToolChoiceMode::Specific:
      if (blank(choice->Name)) return std::nullopt;
      return function(trim(choice->Name));
  }
  return std::nullopt;
}

std::vector<ToolCall> orderedToolCalls(std::map<std::int64_t, ToolCall> calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (auto& [index, call] : calls) {
    if (!blank(call.Name)) out.push_back(std::move(call));
  }
  return out;
}

}  // namespace lumetto::vesk::llm
