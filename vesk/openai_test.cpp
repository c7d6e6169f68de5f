#include <gtest/gtest.h>

#include <thread>

#include "vesk/factory.h"
#include "vesk/openai.h"
#include "vesk/provider_error.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using testing::client_config;
using testing::message;

toolschema::Schema tool(std::string name) { return {"function", {std::move(name), "", ""}}; }



JsonValue sent_body(const Expected<Json>& body) {
  EXPECT_TRUE(body) << body.error().text();
  return body ? *parse_json(encode_json(*body)) : JsonValue();
}

using testing::json;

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

TEST(OpenAICompatible, RequestBody) {
  OpenAICompatibleClient client("openai", "http://x/v1//", "k", "gpt-4o-mini", client_config(500, "high", 0, "flex"));
  ChatMessage user = message("user", "look");
  user.ContentBlocks = {{"image", "", "image/png", "AAAA"}, {"text", " ", "", ""}, {"text", "more", "", ""}};
  ChatMessage odd_blocks = message("user", " ");
  odd_blocks.ContentBlocks = {{"text", " ", "", ""}, {"audio", "", "audio/wav", "AA"}};
  ChatMessage called = message("assistant", "");
  called.ToolCalls = {{"c1", " look ", "not json", ""}, {" ", "edit", "{}", ""}};
  called.ReasoningContent = "only kimi hears this";
  ChatOptions options;
  options.Tools = {{"function", {"look", "Looks", R"({"type":"object"})"}}};
  options.ToolChoice = ToolChoice{ToolChoiceMode::Required, ""};
  options.CacheKey = "conversation-1";
  options.ResponseFormat = ResponseFormat{ResponseFormatType::JsonSchema, " ", R"({"type":"object"})", true};
  JsonValue body = sent_body(client.buildChatRequest(
      {message("system", "A"), message("system", " "), message("system", "C"), user, odd_blocks, called, message("tool", "first", "c1"),
       message("tool", "lost", "ghost"), message("tool", "second", " c1 ")},
      options, true));
  EXPECT_EQ(body, json(R"({
    "model": "gpt-4o-mini", "max_tokens": 500, "reasoning_effort": "high", "service_tier": "flex",
    "prompt_cache_key": ")" + promptCacheKey("conversation-1") + R"(",
    "messages": [
      {"role": "system", "content": "A\n\nC"},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
                                   {"type": "text", "text": "more"}]},
      {"role": "user", "content": " "},
      {"role": "assistant", "content": "",
       "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "look", "arguments": "{}"}}]},
      {"role": "tool", "content": "second", "tool_call_id": "c1"},
      {"role": "tool", "content": "second", "tool_call_id": "c1"}],
    "tools": [{"type": "function", "function": {"name": "look", "description": "Looks", "parameters": {"type": "object"}}}],
    "tool_choice": "required",
    "response_format": {"type": "json_schema", "json_schema": {"name": "response", "schema": {"type": "object"}, "strict": true}},
    "stream": true, "stream_options": {"include_usage": true}})"));
}

TEST(OpenAICompatible, RulesByLabel) {
  struct Row {
    const char* label;
    bool tools;
    bool stream;
    const char* call_effort;
    std::vector<std::string> present;  // of the keys below
  };
  const std::vector<std::string> keys{"reasoning_effort", "service_tier", "prompt_cache_key", "stream_options", "stream"};
  const Row rows[] = {
      {"openai", false, true, "", {"reasoning_effort", "service_tier", "prompt_cache_key", "stream_options", "stream"}},
      {"openai", true, false, "none", {"service_tier", "prompt_cache_key"}},
      {"kimi", true, true, "", {"stream"}},
      {"kimi", false, false, "", {"reasoning_effort", "service_tier"}},
      {"gemini", false, true, "", {"stream_options", "stream"}},
  };
  for (const Row& row : rows) {
    OpenAICompatibleClient client(row.label, "http://x", "k", "m", client_config(0, "high", 0, "priority"));
    ChatOptions options;
    options.CacheKey = "key";
    options.ReasoningEffort = row.call_effort;
    if (row.tools) options.Tools = {tool("look")};
    JsonValue body = sent_body(client.buildChatRequest({message("user", "hi")}, options, row.stream));
    std::vector<std::string> present;
    for (const std::string& key : keys) {
      if (body.contains(key)) present.push_back(key);
    }
    EXPECT_EQ(present, row.present) << row.label << " tools " << row.tools << " stream " << row.stream;
  }
  // A choice without tools sends neither key.
  OpenAICompatibleClient client("openai", "http://x", "k", "m", client_config());
  ChatOptions options;
  options.ToolChoice = ToolChoice{ToolChoiceMode::Required, ""};
  JsonValue body = sent_body(client.buildChatRequest({message("user", "hi")}, options, false));
  EXPECT_FALSE(body.contains("tools") || body.contains("tool_choice") || body.contains("max_tokens"));
}

TEST(OpenAICompatible, ParametersThatAreNotJSONFailUnsent) {
  OpenAICompatibleClient client("openai", "http://127.0.0.1:1/v1", "k", "m", client_config());
  ChatOptions options;
  options.Tools = {{"function", {"look", "", "{broken"}}};
  auto r = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("openai parse: marshal request: invalid raw JSON: ")) << r.error().text();
}

TEST(OpenAICompatible, ResponseFormatsSystemRunsAndKimiReasoning) {
  using F = ResponseFormatType;
  const std::pair<std::optional<ResponseFormat>, const char*> formats[] = {
      {std::nullopt, ""},
      {ResponseFormat{F::Text, "", "", false}, R"({"type":"text"})"},
      {ResponseFormat{F::JsonObject, "", "", true}, R"({"type":"json_object"})"},
      {ResponseFormat{F::JsonSchema, "x", "", true}, ""},
      {ResponseFormat{F::JsonSchema, " shape ", R"({"type":"object"})", false},
       R"({"json_schema":{"name":"shape","schema":{"type":"object"}},"type":"json_schema"})"},
  };
  OpenAICompatibleClient client("openai", "http://x", "k", "m", client_config());
  for (const auto& [format, want] : formats) {
    ChatOptions options;
    options.ResponseFormat = format;
    JsonValue body = sent_body(client.buildChatRequest({message("user", "hi")}, options, false));
    EXPECT_EQ(body.contains("response_format") ? encode_json(body["response_format"]) : "", want);
  }

  ChatMessage with_blocks = message("system", "B");
  with_blocks.ContentBlocks = {{"text", "b", "", ""}};
  const std::pair<std::vector<ChatMessage>, std::vector<std::string>> runs[] = {
      {{message("system", " A "), message("user", "u")}, {" A ", "u"}},
      {{message("system", "A"), with_blocks, message("system", "C")}, {"A", "B", "C"}},
      {{message(" system ", "A"), message("system", "C"), with_blocks}, {"A\n\nC", "B"}},
  };
  for (const auto& [messages, contents] : runs) {
    JsonValue body = sent_body(client.buildChatRequest(messages, {}, false));
    std::vector<std::string> got;
    for (const JsonValue& m : body["messages"]) got.push_back(m["content"].is_string() ? m["content"] : m["content"][0]["text"]);
    EXPECT_EQ(got, contents);
  }

  ChatMessage called = message("assistant", "");
  called.ToolCalls = {{"c1", "look", "{}", ""}};
  called.ReasoningContent = "thought";
  ChatMessage plain = message("assistant", "answer");
  plain.ReasoningContent = "thought";
  for (const char* label : {"kimi", "openai"}) {
    OpenAICompatibleClient c(label, "http://x", "k", "m", client_config());
    JsonValue body = sent_body(c.buildChatRequest({message("user", "u"), called, message("tool", "r", "c1"), plain}, {}, false));
    EXPECT_EQ(body["messages"][1].contains("reasoning_content"), std::string_view(label) == "kimi") << label;
    EXPECT_FALSE(body["messages"][3].contains("reasoning_content"));
  }

  ChatMessage pdf = message("user", "read");
  pdf.ContentBlocks = {{"Document", "", "application/pdf", "JVBERi0="}};
  auto refused = client.buildChatRequest({pdf}, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "openai build_request: pdf_unsupported_by_provider: this provider does not support PDF document blocks; "
            "convert to text or images before sending");
  EXPECT_EQ(refused.error().find<ProviderError>()->Operation, "build_request");
}

JsonValue chat_routes(JsonValue replies, const char* path = "POST /v1/chat/completions") {
  JsonValue r = JsonValue::object();
  r[path] = std::move(replies);
  return r;
}

JsonValue stream_reply(std::string body) {
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}},
          {"chunks", JsonValue::array({{{"data", std::move(body)}}})}};
}

std::string data_lines(std::initializer_list<const char*> payloads) {
  std::string out;
  for (const char* p : payloads) out += std::string("data: ") + p + "\n\n";
  return out;
}

TEST(OpenAICompatible, StreamedReply) {
  // Fragments out of order, a name sent twice, an index that never gets a name,
  // the usage chunk last and no [DONE].
  const std::string stream = "event: message\n" + data_lines({
      R"({"choices":[{"delta":{"role":"assistant","content":"","reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"edit","arguments":"{\"v\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"look","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"look2","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"content":"Hel"}}]})",
      R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}}})",
  });
  testkit::FakeLLM fake(chat_routes(JsonValue::array({stream_reply(stream)})));
  OpenAICompatibleClient client("openai", fake.base_url() + "/v1", "k", "m", client_config());
  std::vector<std::string> events;
  ChatOptions options;
  options.OnDelta = [&](const std::string& d) { events.push_back("text:" + d); };
  options.OnReasoningDelta = [&](const std::string& d) { events.push_back("reasoning:" + d); };
  options.OnToolCallStart = [&](const std::string& n) { events.push_back("tool:" + n); };
  auto r = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"reasoning:think", "tool:edit", "tool:look", "text:Hel", "text:lo"}));
  EXPECT_EQ(r->Message.Content, "Hello");
  EXPECT_EQ(r->Message.ReasoningContent, "think");
  ASSERT_EQ(r->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"call_a", "look2", "{}", ""}));
  EXPECT_EQ(r->Message.ToolCalls[1], (ToolCall{"call_b", "edit", R"({"v":2})", ""}));
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 100, .OutputTokens = 20, .CachedTokens = 30}));
  EXPECT_EQ(r->StopReason, "tool_calls");
}

TEST(OpenAICompatible, StreamFailures) {
  struct Row {
    std::string stream;
    const char* error;  // the whole text, or its start when it ends with "*"
    const char* delivered;
  };
  const Row rows[] = {
      {data_lines({R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", "[DONE]", R"({"error":"after"})"}), "", "ok"},
      {data_lines({R"({"choices":[{"delta":{"content":"part"}}]})", R"({"error":{"message":"  boom \n"}})"}),
       "openai stream: boom", "part"},
      {data_lines({R"({"error":"  text error "})"}), "openai stream: text error", ""},
      {"event: error\ndata: not json\n\n", "openai stream: not json", ""},
      {"event: error\ndata: {\"message\":\" quota \"}\n\n", "openai stream: quota", ""},
      {"event: error\ndata: {\"code\":1}\n\n", R"(openai stream: {"code":1})", ""},
      {"event: error\n\n" + data_lines({R"({"choices":[{"delta":{"content":"fine"}}]})"}), "", "fine"},
      {data_lines({"{oops"}), "openai parse: decode stream response: *", ""},
      {data_lines({R"({"choices":[{"delta":{"content":7}}]})"}), "openai parse: decode stream response: *", ""},
      {"data: " + std::string((1 << 20) - 5, 'x') + "\n",
       "openai stream: read stream response: bufio.Scanner: token too long", ""},
  };
  JsonValue replies = JsonValue::array();
  for (const Row& row : rows) replies.push_back(stream_reply(row.stream));
  testkit::FakeLLM fake(chat_routes(replies));
  OpenAICompatibleClient client("openai", fake.base_url() + "/v1", "k", "m", client_config());
  for (const Row& row : rows) {
    std::string delivered;
    ChatOptions options;
    options.OnDelta = [&](const std::string& d) { delivered += d; };
    auto r = client.Chat(Context(), {message("user", "hi")}, options);
    const std::string_view want = row.error;
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else if (want.ends_with('*')) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(want.substr(0, want.size() - 1))) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), want);
    }
    EXPECT_EQ(delivered, row.delivered) << row.error;
  }
}

TEST(OpenAICompatible, PlainReplyThroughTheFactory) {
  testkit::FakeLLM fake(chat_routes(JsonValue::array({
      {{"status", 200}, {"body", json(R"({"choices":[{"message":{"content":"Hi","reasoning_content":"r",
          "tool_calls":[{"id":"c1","type":"function","function":{"name":"look","arguments":"{\"a\":1}"}},
                        {"id":"c2","function":{"name":" ","arguments":"{}"}}]},"finish_reason":"stop"}],
          "usage":{"prompt_tokens":10,"completion_tokens":4,"cached_tokens":3,"cache_read_tokens":2,"cache_write_tokens":1}})")}},
      {{"status", 200}, {"body", json(R"({"choices":[]})")}},
      {{"status", 429}, {"body", " slow down \n"}},
  })));
  ProviderOptions options;
  options.Provider = " OpenAI ";
  options.APIKey = "sk-openai-plain-0001";
  options.BaseURL = fake.base_url() + "/v1/";
  auto client = NewProvider(options);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->Chat(Context(), {message("user", "hi")}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "Hi");
  EXPECT_EQ(r->Message.ReasoningContent, "r");
  ASSERT_EQ(r->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"c1", "look", R"({"a":1})", ""}));
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 10, .OutputTokens = 4, .CachedTokens = 3, .CacheReadTokens = 2,
                             .CacheWriteTokens = 1}));
  EXPECT_EQ(r->StopReason, "stop");
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.headers["authorization"], "Bearer sk-openai-plain-0001");
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(json(sent.body), json(R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})"));

  auto empty = (*client)->Chat(Context(), {message("user", "hi")}, {});
  EXPECT_EQ(empty.error().text(), "openai parse: openai response has no choices");
  auto refused = (*client)->Chat(Context(), {message("user", "hi")}, {});
  EXPECT_EQ(refused.error().text(), "openai status 429: slow down");
  EXPECT_EQ(refused.error().find<ProviderError>()->StatusCode, 429);
}

TEST(OpenAICompatible, FactoryKindsAndConstructor) {
  testkit::FakeLLM fake(JsonValue{{"POST /v1/chat/completions", JsonValue::array({{{"status", 500}, {"body", "down"}}})},
                                  {"POST /v1beta/openai/chat/completions", JsonValue::array({{{"status", 500}, {"body", "down"}}})}});
  Settings s;
  s.openai_origin = s.kimi_origin = s.gemini_origin = fake.base_url();
  set_settings(s);
  const std::pair<const char*, const char*> kinds[] = {{"openai", "gpt-4o-mini"}, {"kimi", "gpt-4o-mini"},
                                                       {"gemini", "gemini-3.8-flash"}};
  for (const auto& [kind, model] : kinds) {
    ProviderOptions options;
    options.Provider = kind;
    options.APIKey = "key-for-the-kinds";
    auto client = NewProvider(options);
    ASSERT_TRUE(client) << client.error().text();
    auto r = (*client)->Chat(Context(), {message("user", "hi")}, {});
    EXPECT_EQ(r.error().text(), std::string(kind) + " status 500: down");
    EXPECT_EQ(json(fake.requests().back().body)["model"], model);
    EXPECT_EQ(fake.requests().back().path, std::string_view(kind) == "gemini" ? "/v1beta/openai/chat/completions"
                                                                               : "/v1/chat/completions");
  }
  set_settings(Settings{});

  const std::array<std::array<const char*, 4>, 3> missing{{{" ", "k", "m", "kimi base url is required"},
                                                          {"http://x", " ", "m", "kimi api key is required"},
                                                          {"http://x", "k", "", "kimi model is required"}}};
  for (const auto& [url, key, model, error] : missing) {
    auto made = newOpenAICompatibleClientWithConfig("kimi", url, key, model, client_config());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), error);
  }
}

TEST(OpenAICompatible, CancelMidStream) {
  JsonValue chunks = JsonValue::array({{{"data", data_lines({R"({"choices":[{"delta":{"content":"a"}}]})"})}},
                                       {{"data", "\n"}, {"delay_ms", 10000}}});
  testkit::FakeLLM fake(chat_routes(JsonValue::array({{{"status", 200}, {"chunks", chunks}}})));
  OpenAICompatibleClient client("openai", fake.base_url() + "/v1", "k", "m", client_config());
  Context ctx = Context().with_cancel();
  ChatOptions options;
  options.OnDelta = [&](const std::string&) { ctx.cancel(); };
  auto r = client.Chat(ctx, {message("user", "hi")}, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(context_canceled())) << r.error().text();
  EXPECT_EQ(r.error().find<ProviderError>()->Operation, "stream");
  for (int i = 0; i < 250 && fake.closed().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.closed(), (std::vector<std::string>{"/v1/chat/completions"}));
}

}  // namespace
}  // namespace lumetto::vesk::llm
