/*
 * Pins the exact JSON text of the conversation records and the text form of a tool choice. Records
 * are built in memory, encoded and compared as whole strings, so a change in member order,
 * escaping or omission fails here. Decoding goes from text through parse_json into a record, with
 * both accepted and rejected input. The tests share no state.
 */
#include <gtest/gtest.h>

#include "vesk/types.h"

namespace lumetto::vesk::llm {
namespace {

TEST(Records, EncodeWithTheirOmitRules) {
  // Role and content are written even when empty; the other members vanish.
  EXPECT_EQ(encode_json(to_json(ChatMessage{.Role = "user"})), R"({"role":"user","content":""})");
  ChatMessage full;
  full.Role = "assistant";
  full.Content = "hi";
  full.ContentBlocks = {{.Type = "image", .MediaType = "image/png", .Data = "AA=="}};
  // Arguments stays a string in the output, so its inner quotes come out escaped, unlike a
  // schema's Parameters below.
  full.ToolCalls = {{.ID = "c1", .Name = "look", .Arguments = R"({"x":1})", .ThoughtSignature = "sig"}};
  full.ToolCallID = "";
  full.ReasoningBlocks = {{.Type = "redacted_thinking", .Data = "opaque"}};
  full.ReasoningContent = "because";
  EXPECT_EQ(encode_json(to_json(full)),
            R"({"role":"assistant","content":"hi","content_blocks":[{"type":"image","media_type":"image/png","data":"AA=="}],)"
            R"("tool_calls":[{"id":"c1","name":"look","arguments":"{\"x\":1}","thought_signature":"sig"}],)"
            R"("reasoning_blocks":[{"type":"redacted_thinking","data":"opaque"}],"reasoning_content":"because"})");

  EXPECT_EQ(encode_json(to_json(Usage{.InputTokens = 3, .OutputTokens = 4})),
            R"({"input_tokens":3,"output_tokens":4})");
  // Input and output counts appear even at zero, while a zero cached_tokens or cache_write_tokens
  // is dropped.
  EXPECT_EQ(encode_json(to_json(Usage{.CacheReadTokens = 2, .CostUSD = 0.25})),
            R"({"input_tokens":0,"output_tokens":0,"cache_read_tokens":2,"cost_usd":0.25})");
  EXPECT_TRUE(Usage{}.empty());
  EXPECT_FALSE(Usage{.CostUSD = 0.01}.empty());

  toolschema::Schema schema{"function", {"edit", "Edits <a> photo", R"({"type": "object"})"}};
  EXPECT_EQ(encode_json(toolschema::to_json(schema)),
            R"({"type":"function","function":{"name":"edit","description":"Edits \u003ca\u003e photo","parameters":{"type":"object"}}})");
  schema.Function = {"x", "", ""};
  EXPECT_EQ(encode_json(toolschema::to_json(schema)),
            R"({"type":"function","function":{"name":"x","description":""}})");
}

TEST(Records, DecodeBack) {
  // "ROLE" and "Name" must match despite their case, and "extra" must not cause an error.
  auto value = parse_json(
      R"({"ROLE":"assistant","content":"a","tool_calls":[{"id":"1","Name":"n","arguments":"{}"}],"extra":5})");
  ASSERT_TRUE(value);
  auto message = chat_message_from_json(*value);
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->Role, "assistant");
  ASSERT_EQ(message->ToolCalls.size(), 1u);
  EXPECT_EQ(message->ToolCalls[0].Name, "n");
  auto wrong = chat_message_from_json(*parse_json(R"({"role":1})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), R"(json: cannot unmarshal number into field "role" of type string)");
  auto usage = usage_from_json(*parse_json(R"({"input_tokens":5,"cost_usd":1.5})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (Usage{.InputTokens = 5, .CostUSD = 1.5}));
  // 1.5 is a valid JSON number, but token counts are integers, so decoding fails rather than
  // rounding.
  EXPECT_FALSE(usage_from_json(*parse_json(R"({"input_tokens":1.5})")));
}

TEST(Records, ToolChoiceText) {
  EXPECT_EQ(to_string(std::optional<ToolChoice>()), "");
  EXPECT_EQ(to_string(std::optional<ToolChoice>(ToolChoice{ToolChoiceMode::Auto, ""})), "auto");
  EXPECT_EQ(to_string(std::optional<ToolChoice>(ToolChoice{ToolChoiceMode::Required, ""})), "required");
  // Only this mode's expected text carries the name, after a colon.
  EXPECT_EQ(to_string(std::optional<ToolChoice>(ToolChoice{ToolChoiceMode::Specific, "apply_edits"})),
            "specific:apply_edits");
}

}  // namespace
}  // namespace lumetto::vesk::llm
