// Each recorded stream read by our client and by the service's official SDK,
// both from the fake; what they assembled must agree.
#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "vesk/anthropic.h"
#include "vesk/factory.h"
#include "vesk/gemini.h"
#include "vesk/openai.h"
#include "vesk/runner.h"
#include "vesk/testkit/fake_llm.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;

std::string source(const std::string& path) { return lumetto::checkout::source_dir() + "/vesk/testkit/" + path; }

// The fake is asked for 7-byte chunks, so lines and events arrive split and both readers have to
// join them.
JsonValue file_reply(const char* fixture) {
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"file", fixture}, {"chunk_bytes", 7}};
}

TEST(SDKOracle, OurStreamsMatchTheOfficialSDKs) {
  // One service: `kind` and `fixture` go to the SDK script, `routes` to the fake, and `make`
  // builds our client against the fake's address.
  struct Row {
    const char* kind;
    const char* fixture;
    JsonValue routes;
    std::function<std::unique_ptr<Client>(const std::string& base)> make;
  };
  ClientConfig config;
  config.HTTPTimeout = 30s;
  config.MaxTokens = 1024;
  // The lambdas hold `config` by reference, so it has to be declared before the rows and outlive
  // them.
  const Row rows[] = {
      {"anthropic", "fixtures/anthropic_tools.sse",
       JsonValue{{"POST /v1/messages", JsonValue::array({file_reply("fixtures/anthropic_tools.sse")})}},
       [&](const std::string& base) { return newAnthropicClientWithConfig(base, "k", "claude-haiku-4-5", config); }},
      {"openai", "fixtures/openai_tools.sse",
       JsonValue{{"POST /v1/chat/completions", JsonValue::array({file_reply("fixtures/openai_tools.sse")})}},
       [&](const std::string& base) { return *newOpenAICompatibleClientWithConfig("openai", base + "/v1", "k", "m", config); }},
      {"gemini", "fixtures/gemini_tools.sse",
       JsonValue{{"GET /v1beta/models/gemini-3.8-flash", JsonValue::array({{{"body", JsonValue::object()}}})},
                 {"POST /v1beta/models/gemini-3.8-flash:streamGenerateContent",
                  JsonValue::array({file_reply("fixtures/gemini_tools.sse")})}},
       [&](const std::string& base) { return *newGeminiNativeClientWithConfig(base, "k", "gemini-3.8-flash", config); }},
  };
  // Node runs the SDK script; without it the test fails rather than being skipped.
  auto node = lookPathOrUserBin("node");
  ASSERT_TRUE(node);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    // A new fake for each row, used by the SDK script first and by our client after it.
    testkit::FakeLLM fake(row.routes);
    auto oracle = RunProgram(Context().with_timeout(60s),
                             {*node, {source("sdk_oracle.mjs"), row.kind, source(row.fixture), fake.base_url()}, "",
                              {"HOME=/nonexistent"}, std::nullopt});
    // Two separate failures: the script could not be run, or it ran and exited badly, in which
    // case its standard error is shown.
    ASSERT_TRUE(oracle) << oracle.error().text();
    ASSERT_FALSE(oracle->ExitError) << oracle->StderrTail;
    const JsonValue sdk = *parse_json(oracle->Stdout);

    std::string streamed;
    ChatOptions options;
    // Collects the deltas to prove that the pieces add up to the same text as the final message.
    options.OnDelta = [&](const std::string& d) { streamed += d; };
    auto ours = row.make(fake.base_url())->Chat(Context(), {ChatMessage{.Role = "user", .Content = "hi"}}, options);
    ASSERT_TRUE(ours) << ours.error().text();

    EXPECT_EQ(ours->Message.Content, sdk["text"]);
    EXPECT_EQ(streamed, sdk["text"]);
    // Asserted rather than expected, because the loop indexes both lists by the same position.
    ASSERT_EQ(ours->Message.ToolCalls.size(), sdk["tool_calls"].size());
    for (std::size_t i = 0; i < ours->Message.ToolCalls.size(); ++i) {
      const ToolCall& call = ours->Message.ToolCalls[i];
      const JsonValue& theirs = sdk["tool_calls"][i];
      // The SDK may report no id for a call, and then there is nothing to compare ours with.
      if (!theirs["id"].get<std::string>().empty()) {
        EXPECT_EQ(call.ID, theirs["id"]);
      }
      EXPECT_EQ(call.Name, theirs["name"]);
      // Compared as parsed JSON, so spacing and key order in the argument text do not matter.
      EXPECT_EQ(*parse_json(call.Arguments), theirs["arguments"]);
      // A signature the script leaves out must be empty on our side as well.
      EXPECT_EQ(call.ThoughtSignature, theirs.value("signature", ""));
    }
    // Order matters here too: blocks are matched by position, text and signature both.
    ASSERT_EQ(ours->Message.ReasoningBlocks.size(), sdk["reasoning"].size());
    for (std::size_t i = 0; i < ours->Message.ReasoningBlocks.size(); ++i) {
      EXPECT_EQ(ours->Message.ReasoningBlocks[i].Text, sdk["reasoning"][i]["text"]);
      EXPECT_EQ(ours->Message.ReasoningBlocks[i].Signature, sdk["reasoning"][i]["signature"]);
    }
    const JsonValue& usage = sdk["usage"];
    // Input and output counts are read without a default, so the script has to print them; the
    // cache counts below are taken as 0 when missing.
    EXPECT_EQ(ours->Usage.InputTokens, usage["input_tokens"]);
    EXPECT_EQ(ours->Usage.OutputTokens, usage["output_tokens"]);
    EXPECT_EQ(ours->Usage.CachedTokens, usage.value("cached_tokens", 0));
    EXPECT_EQ(ours->Usage.CacheReadTokens, usage.value("cache_read_tokens", 0));
    EXPECT_EQ(ours->Usage.CacheWriteTokens, usage.value("cache_write_tokens", 0));
    // Gemini reports a turn that calls tools as "STOP"; the engine is told "tool_calls".
    const std::string stop = sdk["stop_reason"];
    // Other reasons are compared in lower case: a Gemini "STOP" without tool calls must reach us
    // as "stop".
    EXPECT_EQ(ours->StopReason, std::string_view(row.kind) == "gemini" && !ours->Message.ToolCalls.empty()
                                    ? "tool_calls"
                                    : trim_lower(stop)) << stop;
  }
}

}  // namespace
}  // namespace lumetto::vesk::llm
