#include <gtest/gtest.h>

#include "vesk/anthropic.h"
#include "vesk/factory.h"
#include <fstream>
#include <iterator>

#include "base/testing/checkout.h"
#include "vesk/provider_error.h"
#include "vesk/runner.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using testing::client_config;
using testing::message;



using testing::body_of;

TEST(Anthropic, MaxTokensAndBetaHeader) {
  testing::CapturedLog log;
  EXPECT_EQ(resolveAnthropicMaxTokens("gpt-4o-mini", 0), 4096);
  EXPECT_EQ(log.entries().at(0)["max_tokens"], 4096);
  EXPECT_EQ(resolveAnthropicMaxTokens("claude-opus-4-8", 0), 16000);
  EXPECT_EQ(resolveAnthropicMaxTokens("claude-haiku-4-5", 100000), 100000);
  EXPECT_EQ(anthropicBetaHeader(std::vector<std::string>{" a ", "", "b"}), "a,b");
  EXPECT_EQ(anthropicBetaHeader(std::vector<std::string>{" "}), "");
}

TEST(Anthropic, ThinkingRules) {
  struct Row {
    const char* model;
    std::int64_t max_tokens;
    const char* effort;
    std::int64_t budget;
    const char* thinking;  // the "thinking" member, or "" for none
    const char* effort_level;
    bool warns;
  };
  const Row rows[] = {
      {"claude-haiku-4-5", 2047, "high", 0, "", "", true},
      {"claude-haiku-4-5", 4096, "high", 0, R"({"budget_tokens":3072,"type":"enabled"})", "", false},
      {"claude-haiku-4-5", 16000, "", 500, R"({"budget_tokens":1024,"type":"enabled"})", "", false},
      {"claude-haiku-4-5", 16000, "none", 3000, R"({"budget_tokens":3000,"type":"enabled"})", "", false},
      {"claude-haiku-4-5", 16000, "", 0, "", "", false},
      {"claude-opus-4-8", 16000, "", 3000, R"({"display":"summarized","type":"adaptive"})", "medium", true},
      {"claude-opus-4-8", 16000, "", 9000, R"({"display":"summarized","type":"adaptive"})", "high", true},
      {"claude-opus-4-8", 16000, "minimal", 0, R"({"display":"summarized","type":"adaptive"})", "low", false},
      {"claude-opus-4-8", 16000, "none", 0, R"({"type":"disabled"})", "", false},
      {"claude-sonnet-5-5", 16000, "none", 0, "", "", true},
  };
  for (const Row& row : rows) {
    testing::CapturedLog log;
    AnthropicClient client("http://x", "k", row.model, client_config(row.max_tokens, row.effort, row.budget));
    JsonValue body = body_of(client.buildChatRequest({message("user", "hi")}, {}, false));
    EXPECT_EQ(body.contains("thinking") ? encode_json(body["thinking"]) : "", row.thinking) << row.model << row.budget;
    EXPECT_EQ(body.contains("output_config") ? body["output_config"]["effort"].get<std::string>() : "",
              row.effort_level);
    bool warned = false;
    for (const auto& e : log.entries()) warned = warned || e["level"] == "WARN";
    EXPECT_EQ(warned, row.warns) << row.model << " " << row.effort << " " << row.budget;
  }
}

TEST(Anthropic, RequestBodyWithBreakpoints) {
  AnthropicClient client("http://x/", "k", "claude-haiku-4-5", client_config(4096));
  ChatOptions options;
  options.Tools = {{"function", {"look", "Looks", ""}}, {"function", {" ", "dropped", ""}},
                   {"function", {"edit", "", R"({"type":"object","properties":{}})"}}};
  options.ToolChoice = ToolChoice{ToolChoiceMode::Required, ""};
  JsonValue body = body_of(client.buildChatRequest(
      {message("system", " be kind "), message("user", "hello"), message("assistant", "hi there"), message("system", " "),
       message("user", "again")},
      options, true));
  EXPECT_EQ(encode_json(body),
            R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"hi there","type":"text"}],"role":"assistant"},)"
            R"({"content":"again","role":"user"}],"model":"claude-haiku-4-5","stream":true,)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"be kind","type":"text"}],)"
            R"("tool_choice":{"type":"any"},"tools":[{"description":"Looks","input_schema":{"type":"object"},"name":"look"},)"
            R"({"cache_control":{"type":"ephemeral"},"input_schema":{"properties":{},"type":"object"},"name":"edit"}]})");
}

TEST(Anthropic, ToolTurnsAndRollingMarks) {
  AnthropicClient client("http://x", "k", "claude-haiku-4-5", client_config(4096));
  ChatMessage called = message("assistant", "");
  called.ToolCalls = {{"", "look", "not json", ""}, {"c2", " ", "{}", ""}};
  called.ReasoningBlocks = {{"thinking", "t", "sig", ""}, {"thinking", "unsigned", "", ""}};
  ChatMessage answered = message("tool", "result");
  ChatMessage ended = message("assistant", "");  // ends with a tool use: cannot be marked
  ended.ToolCalls = {{"c3", "edit", R"({"a":1})", ""}};
  ChatMessage plain_turn = message("assistant", "plain");
  plain_turn.ReasoningBlocks = {{"thinking", "t", "sig", ""}};
  JsonValue body = body_of(client.buildChatRequest(
      {message("user", "u1"), plain_turn, message("user", "u2"), called, answered, message("user", "u3"), ended,
       message("tool", "r2")},
      {}, false));
  const JsonValue& m = body["messages"];
  EXPECT_EQ(encode_json(m[1]["content"]), R"("plain")");  // no tool calls: plain text, no reasoning
  EXPECT_EQ(encode_json(m[3]["content"]),
            R"([{"signature":"sig","thinking":"t","type":"thinking"},{"id":"tool_call_0","input":{},"name":"look","type":"tool_use"}])");
  EXPECT_EQ(m[4]["content"][0]["tool_use_id"], "tool_call_missing");
  EXPECT_EQ(m[7]["content"][0]["cache_control"]["type"], "ephemeral");  // the trailing tool result
  EXPECT_FALSE(m[6]["content"][0].contains("cache_control"));          // a tool-use end
  // Allowance 2 without system or tools: the tool result, then the newest markable turn end.
  EXPECT_EQ(m[4]["content"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ(m[1]["content"], "plain");
  EXPECT_EQ(m[6]["content"][0]["input"]["a"], 1);
}

JsonValue routes(JsonValue replies) {
  JsonValue r = JsonValue::object();
  r["POST /v1/messages"] = std::move(replies);
  return r;
}

TEST(Anthropic, PlainReplyThroughTheFactory) {
  testkit::FakeLLM fake(routes(JsonValue::array({{{"status", 200}, {"body", JsonValue{
      {"content", JsonValue::array({{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "s"}},
                                    {{"type", "text"}, {"text", "Hel"}}, {{"type", "text"}, {"text", "lo"}},
                                    {{"type", "tool_use"}, {"id", ""}, {"name", "look"}, {"input", {{"x", 1}}}},
                                    {{"type", "tool_use"}, {"name", " "}}})},
      {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 3}}},
      {"stop_reason", "tool_use"}}}}})));
  ProviderOptions options;
  options.APIKey = "sk-ant-plain-key-000";
  options.BaseURL = fake.base_url() + "/";
  options.BetaFeatures = std::vector<std::string>{"x-beta"};
  auto client = NewProvider(options);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->Chat(Context(), {message("user", "hi")}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "Hello");
  EXPECT_EQ(r->Message.ReasoningContent, "hm");
  ASSERT_EQ(r->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"tool_call_3", "look", R"({"x":1})", ""}));
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 10, .OutputTokens = 5, .CacheReadTokens = 3}));
  EXPECT_EQ(r->StopReason, "tool_use");
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.headers["x-api-key"], "sk-ant-plain-key-000");
  EXPECT_EQ(sent.headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(sent.headers["anthropic-beta"], "x-beta");
  EXPECT_EQ((*parse_json(sent.body))["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ((*parse_json(sent.body))["max_tokens"], 16000);
}

std::string event_stream(std::initializer_list<std::pair<const char*, const char*>> events) {
  std::string out;
  for (auto [name, data] : events) out += std::string("event: ") + name + "\ndata: " + data + "\n\n";
  return out;
}

TEST(Anthropic, StreamedReply) {
  const std::string stream = "data: {\"ignored\":true}\n\n" + event_stream({
      {"message_start", R"({"message":{"usage":{"input_tokens":7,"cache_creation_input_tokens":2}}})"},
      {"ping", R"({})"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"thinking","thinking":""}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"let me"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"SIG"}})"},
      {"content_block_delta", R"({"index":0,"delta":{"partial_json":"{\"no\":1}"}})"},
      {"content_block_start", R"({"index":1,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"Hi "}})"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"there"}})"},
      {"content_block_start", R"({"index":3,"content_block":{"type":"tool_use","id":"t3","name":"edit","input":{}}})"},
      {"content_block_delta", R"({"index":3,"delta":{"type":"input_json_delta","partial_json":"{\"op\":"}})"},
      {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"","name":"look","input":{}}})"},
      {"content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
      {"content_block_delta", R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"2}"}})"},
      {"content_block_start", R"({"index":4,"content_block":{"type":"tool_use","id":"t4"}})"},
      {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9,"cache_creation_input_tokens":0}})"},
      {"message_stop", R"({})"},
  });
  testkit::FakeLLM fake(routes(JsonValue::array({{{"status", 200}, {"chunks", JsonValue::array({{{"data", stream}}})}}})));
  AnthropicClient client(fake.base_url(), "k", "claude-haiku-4-5", client_config(4096));
  std::string text, thought;
  std::vector<std::string> started;
  ChatOptions options;
  options.OnDelta = [&](const std::string& d) { text += d; };
  options.OnReasoningDelta = [&](const std::string& d) { thought += d; };
  options.OnToolCallStart = [&](const std::string& n) { started.push_back(n); };
  auto r = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(text, "Hi there");
  EXPECT_EQ(r->Message.Content, "Hi there");
  EXPECT_EQ(thought, "let me");
  EXPECT_EQ(started, (std::vector<std::string>{"edit", "look"}));
  ASSERT_EQ(r->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"tool_call_2", "look", R"({"a":2})", ""}));
  EXPECT_EQ(r->Message.ToolCalls[1], (ToolCall{"t3", "edit", "{}", ""}));  // cut arguments
  ASSERT_EQ(r->Message.ReasoningBlocks.size(), 1u);
  EXPECT_EQ(r->Message.ReasoningBlocks[0], (ReasoningBlock{"thinking", "let me", "SIG", ""}));
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 7, .OutputTokens = 9, .CacheWriteTokens = 2}));
  EXPECT_EQ(r->StopReason, "tool_use");
  EXPECT_EQ((*parse_json(fake.requests().at(0).body))["stream"], true);
}

TEST(Anthropic, StreamFailures) {
  const std::string error_event = event_stream({{"content_block_delta", R"({"index":0,"delta":{"text":"part"}})"},
                                       {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}});
  const std::string bad_json = event_stream({{"message_start", "{oops"}});
  JsonValue slow = JsonValue::array({{{"data", event_stream({{"content_block_delta", R"({"index":0,"delta":{"text":"a"}})"}})}},
                                     {{"data", "\n"}, {"delay_ms", 10000}}});
  testkit::FakeLLM fake(routes(JsonValue::array({
      {{"status", 200}, {"chunks", JsonValue::array({{{"data", error_event}}})}},
      {{"status", 200}, {"chunks", JsonValue::array({{{"data", bad_json}}})}},
      {{"status", 200}, {"chunks", slow}},
  })));
  AnthropicClient client(fake.base_url(), "k", "claude-haiku-4-5", client_config(4096));
  std::string text;
  ChatOptions options;
  options.OnDelta = [&](const std::string& d) { text += d; };
  auto overloaded = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_FALSE(overloaded);
  EXPECT_EQ(overloaded.error().text(), "anthropic stream: Overloaded");
  EXPECT_EQ(text, "part");  // what was streamed stays delivered
  auto bad = client.Chat(Context(), {message("user", "hi")}, options);
  EXPECT_TRUE(bad.error().text().starts_with("anthropic parse: decode stream message start: ")) << bad.error().text();

  Context ctx = Context().with_cancel();
  options.OnDelta = [&](const std::string&) { ctx.cancel(); };
  auto cancelled = client.Chat(ctx, {message("user", "hi")}, options);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(context_canceled())) << cancelled.error().text();
  EXPECT_EQ(cancelled.error().find<ProviderError>()->Operation, "stream");
}

}  // namespace
}  // namespace lumetto::vesk::llm

namespace lumetto::vesk::llm {
namespace {

// Our reading of a recorded stream against the official SDK's reading of it.
TEST(Anthropic, StreamMatchesTheOfficialSDK) {
  const std::string fixture = lumetto::checkout::source_dir() + "/vesk/testkit/fixtures/anthropic_tools.sse";
  auto node = lookPathOrUserBin("node");
  ASSERT_TRUE(node);
  auto oracle = RunProgram(Context().with_timeout(60s),
                           {*node, {lumetto::checkout::source_dir() + "/vesk/testkit/sdk_oracle.mjs", "anthropic", fixture},
                            "", {"HOME=/nonexistent"}, std::nullopt});
  ASSERT_TRUE(oracle) << oracle.error().text();
  ASSERT_FALSE(oracle->ExitError) << oracle->StderrTail;
  const JsonValue sdk = *parse_json(oracle->Stdout);

  std::ifstream in(fixture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testkit::FakeLLM fake(routes(JsonValue::array({{{"status", 200}, {"chunks", JsonValue::array({{{"data", bytes}}})}}})));
  AnthropicClient client(fake.base_url(), "k", "claude-haiku-4-5", client_config(1024));
  ChatOptions options;
  options.OnDelta = [](const std::string&) {};
  auto ours = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_TRUE(ours) << ours.error().text();

  EXPECT_EQ(ours->Message.Content, sdk["text"]);
  ASSERT_EQ(ours->Message.ToolCalls.size(), sdk["tool_calls"].size());
  for (std::size_t i = 0; i < ours->Message.ToolCalls.size(); ++i) {
    EXPECT_EQ(ours->Message.ToolCalls[i].ID, sdk["tool_calls"][i]["id"]);
    EXPECT_EQ(ours->Message.ToolCalls[i].Name, sdk["tool_calls"][i]["name"]);
    EXPECT_EQ(*parse_json(ours->Message.ToolCalls[i].Arguments), sdk["tool_calls"][i]["arguments"]);
  }
  ASSERT_EQ(ours->Message.ReasoningBlocks.size(), sdk["reasoning"].size());
  for (std::size_t i = 0; i < ours->Message.ReasoningBlocks.size(); ++i) {
    EXPECT_EQ(ours->Message.ReasoningBlocks[i].Text, sdk["reasoning"][i]["text"]);
    EXPECT_EQ(ours->Message.ReasoningBlocks[i].Signature, sdk["reasoning"][i]["signature"]);
  }
  EXPECT_EQ(ours->Usage.InputTokens, sdk["usage"]["input_tokens"]);
  EXPECT_EQ(ours->Usage.OutputTokens, sdk["usage"]["output_tokens"]);
  EXPECT_EQ(ours->Usage.CacheReadTokens, sdk["usage"]["cache_read_tokens"]);
  EXPECT_EQ(ours->Usage.CacheWriteTokens, sdk["usage"]["cache_write_tokens"]);
  EXPECT_EQ(ours->StopReason, sdk["stop_reason"]);
}

}  // namespace
}  // namespace lumetto::vesk::llm

namespace lumetto::vesk::llm {
namespace {

TEST(Anthropic, StreamDeltasAreLoggedRedactedAndCut) {
  const std::string secret = "sk-ant-delta-secret-42";
  const std::string long_piece(5000, 'w');
  const std::string stream = event_stream({{"content_block_delta", (R"({"index":0,"delta":{"text":"key )" + secret + R"("}})").c_str()},
                                  {"content_block_delta", (R"({"index":0,"delta":{"text":")" + long_piece + R"("}})").c_str()}});
  testkit::FakeLLM fake(routes(JsonValue::array({{{"status", 200}, {"chunks", JsonValue::array({{{"data", stream}}})}}})));
  AnthropicClient client(fake.base_url(), secret, "claude-haiku-4-5", client_config(1024));
  testing::CapturedLog log;
  ChatOptions options;
  options.OnDelta = [](const std::string&) {};
  ASSERT_TRUE(client.Chat(Context(), {message("user", "hi")}, options));
  EXPECT_EQ(log.text().find(secret), std::string::npos);
  std::vector<JsonValue> deltas;
  for (const auto& e : log.entries()) {
    if (e["msg"] == "llm stream delta") deltas.push_back(e);
  }
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1]["delta_len"], 5000);
  EXPECT_EQ(deltas[1]["delta"], std::string(4000, 'w') + "...(truncated)");
}

}  // namespace
}  // namespace lumetto::vesk::llm
