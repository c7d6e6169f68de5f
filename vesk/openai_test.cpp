#include <gtest/gtest.h>

#include "vesk/openai.h"

namespace lumetto::vesk::llm {
namespace {

toolschema::Schema tool(std::string name) { return {"function", {std::move(name), "", ""}}; }

TEST(OpenAICompatible, ToolChoice) {
  using M = ToolChoiceMode;
  const std::vector<toolschema::Schema> one{tool(" look ")};
  const std::vector<toolschema::Schema> two{tool("look"), tool("edit")};
  const std::vector<toolschema::Schema> one_named{tool("look"), tool(" ")};
  struct Row {
    std::optional<ToolChoice> choice;
    const char* label;
    std::vector<toolschema::Schema> tools;
    const char* want;  // "" for no value
  };
  const Row rows[] = {
      {std::nullopt, "openai", one, ""},
      {ToolChoice{M::Auto, ""}, "kimi", one, R"("auto")"},
      {ToolChoice{M::None, ""}, "openai", one, R"("none")"},
      {ToolChoice{M::Required, ""}, "openai", one, R"("required")"},
      {ToolChoice{M::Required, ""}, " KIMI ", one, R"({"type":"function","function":{"name":"look"}})"},
      {ToolChoice{M::Required, ""}, "kimi", one_named, R"({"type":"function","function":{"name":"look"}})"},
      {ToolChoice{M::Required, ""}, "kimi", two, R"("auto")"},
      {ToolChoice{M::Required, ""}, "kimi", {}, R"("required")"},
      {ToolChoice{M::Specific, " edit "}, "openai", two, R"({"type":"function","function":{"name":"edit"}})"},
      {ToolChoice{M::Specific, " "}, "openai", two, ""},
  };
  for (const Row& row : rows) {
    auto got = toOpenAICompatibleToolChoice(row.choice, row.label, row.tools);
    EXPECT_EQ(got ? encode_json(*got) : "", row.want) << to_string(row.choice) << " " << row.label;
  }
}

TEST(OpenAICompatible, OrderedToolCalls) {
  std::map<std::int64_t, ToolCall> calls{{2, {"b", "second", "{}", ""}}, {0, {"a", "first", "", ""}},
                                         {1, {"x", " ", "{}", ""}}};
  auto ordered = orderedToolCalls(calls);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].Name, "first");
  EXPECT_EQ(ordered[1].Name, "second");
}

}  // namespace
}  // namespace lumetto::vesk::llm
