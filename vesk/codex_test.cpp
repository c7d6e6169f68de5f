/*
 * Drives the Codex client over real HTTP against a fake server and checks both ends: what Chat
 * returns or streams to its callbacks, and the requests that the fake recorded. Replies are queued
 * per route and used in order, and the last one is repeated once the queue is empty, so one queued
 * reply can serve several calls. Tables of cases cover request bodies, stream folding, token
 * refresh and retries, while the rate-limit and address tests are written out by hand. Two further
 * tests compare results with outside programs: the openai SDK on recorded streams, and the Codex
 * CLI on a sign-in file that our refresh rewrote.
 */
#include "vesk/codex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/checkout.h"
#include "vesk/factory.h"
#include "vesk/files.h"
#include "vesk/provider_error.h"
#include "vesk/runner.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using testing::jwt_with_account;

// Key of the reply queue in the fake. It must match the path the client derives from its base
// address: "/backend-api/" plus "codex/responses".
constexpr const char* kCodexRoute = "POST /backend-api/codex/responses";

using testing::json;

// Server-sent events, one "data:" line each.
std::string data_stream(std::initializer_list<std::string_view> events) {
  // The blank line after each payload is what ends a server-sent event. A payload must stay on one
  // line, since a raw line break inside it would cut the event in two. Payloads are not checked,
  // so "[DONE]" or broken JSON can be passed as well.
  std::string out;
  for (std::string_view e : events) out += "data: " + std::string(e) + "\n\n";
  return out;
}

// The headers are taken by value, so adding the content type leaves the caller's object as it was.
// The whole body goes out as a single chunk.
JsonValue codex_reply(const std::string& body, JsonValue headers = JsonValue::object()) {
  headers["content-type"] = "text/event-stream";
  return {{"status", 200}, {"headers", headers}, {"chunks", JsonValue::array({{{"data", body}}})}};
}

// The shortest successful answer: one delta, "hi", then the completed event. Tests that only need
// a call to succeed use it and expect the content "hi".
const std::string kHello = data_stream({R"({"type":"response.output_text.delta","delta":"hi"})",
                                R"({"type":"response.completed","response":{"status":"completed"}})"});

// The blanks around the description are deliberate: RequestBodies expects "does it", which shows
// that the client trims it. With empty params the tool is sent without a "parameters" member.
toolschema::Schema described_tool(std::string name, std::string params = "") {
  return {"function", {std::move(name), " does it ", std::move(params)}};
}

ChatMessage msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The account id is left empty, so an account header in a request can only have come from the
// token itself. The default empty refresh token means that a refused call is not refreshed.
auth::CodexCredential credential(std::string access, std::string refresh = "") {
  return {.AccessToken = std::move(access), .RefreshToken = std::move(refresh), .AccountID = "",
          .Source = auth::CodexCredentialSource::Env, .SourcePath = ""};
}

// Builds a client on the fake. The slash at the end of the base address and the blanks around the
// model are there to be trimmed; the bodies are expected to say "gpt-5.6-sol". The credential
// source keeps returning the same copy, so a newer token seen in a later request must have been
// kept by the client.
std::unique_ptr<OpenAICodexClient> client_for(const testkit::FakeLLM& fake, auth::CodexCredential cred,
                                              codexCredentialRefresher refresher = {}, std::string mode = "") {
  ClientConfig config;
  config.HTTPTimeout = 30s;
  auto client = newOpenAICodexClientWithAuthConfig(
      fake.base_url() + "/backend-api/", " gpt-5.6-sol ", "", mode, "", "", "",
      [cred] { return Expected<auth::CodexCredential>(cred); }, std::move(refresher), config);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one. A failure therefore gives null, and callers must assert on the
  // pointer before using it.
  EXPECT_TRUE(client) << client.error().text();
  return client ? std::move(*client) : nullptr;
}

TEST(Codex, ResponsesURL) {
  // Blanks and closing slashes go first. Then an address ending in "codex/responses" is kept, one
  // ending in "codex" gets "/responses", and anything else gets "/codex/responses". The last case
  // shows that "/responses" alone is not taken for a finished address: it becomes
  // "/responses/codex/responses".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://chatgpt.com/backend-api", "https://chatgpt.com/backend-api/codex/responses"},
      {" https://x/backend-api/codex/responses/ ", "https://x/backend-api/codex/responses"},
      {"https://x/codex//", "https://x/codex/responses"},
      {"https://x/responses", "https://x/responses/codex/responses"},
  };
  for (auto [base, want] : cases) EXPECT_EQ(resolveOpenAICodexResponsesURL(base), want) << base;
}

TEST(Codex, CreationNeedsACredential) {
  ClientConfig config;
  // Creation already asks the source for a credential, so a missing sign-in shows up here and not
  // at the first Chat. The source's error text comes through unchanged, without the "openai-codex
  // auth:" prefix that a failed refresh gets.
  auto none = newOpenAICodexClientWithAuthConfig(
      "http://127.0.0.1:1", "m", "", "", "", "", "", [] { return Expected<auth::CodexCredential>(fail(Error::make("not signed in"))); },
      {}, config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not signed in");
  // A model of blanks counts as missing. This call and the next pass an empty source, yet the
  // error is about the model or the mode, not about a credential.
  auto blank_model = newOpenAICodexClientWithAuthConfig("http://127.0.0.1:1", " ", "", "", "", "", "", {}, {}, config);
  EXPECT_EQ(blank_model.error().text(), "openai-codex model is required");
  auto bad_mode = newOpenAICodexClientWithAuthConfig("http://127.0.0.1:1", "m", "", "cli", "", "", "", {}, {}, config);
  EXPECT_EQ(bad_mode.error().text(), "openai-codex unsupported auth mode: cli");
}

TEST(Codex, RequestBodies) {
  // A single queued reply answers every call in this test, since only the requests matter here.
  testkit::FakeLLM fake(JsonValue{{kCodexRoute, JsonValue::array({codex_reply(kHello)})}});
  auto client = client_for(fake, credential(jwt_with_account("acct-7")));
  ASSERT_TRUE(client);

  // Call ids are made up from one counter for the whole history. The first call has none and gets
  // call_1, " c9 " is trimmed and uses no number, "gone" gets call_2, and the call with a blank
  // name is dropped without using a number. The call in the later message therefore gets call_3.
  // Empty arguments are sent as "{}".
  ChatMessage calls = msg("assistant", " thinking ");
  calls.ToolCalls = {{"", "look photo", "", ""}, {" c9 ", "edit?", " {\"a\":1} ", ""}, {"", "gone", "", ""},
                     {"", "  ", "", ""}};
  ChatMessage later = msg("assistant", "");
  later.ToolCalls = {{"", "look?photo", "", ""}};
  // A tool result with blank content is sent as "(no output)", tied to its call by the trimmed id.
  // The orphan below has no call id, so it is left out of the input.
  ChatMessage result = msg("tool", "  ");
  result.ToolCallID = " c9 ";
  ChatMessage orphan = msg("tool", "lost");
  ChatMessage picture = msg("user", " ");
  // The blank message content and the blank text block both vanish, which leaves the image as a
  // data URL followed by "and this", in the order of the blocks.
  picture.ContentBlocks = {{"image", "", "image/png", "AAAA"}, {"text", " ", "", ""}, {"text", "and this", "", ""}};

  // Expected bodies are partial: a case lists only the members it is about, and others in the
  // request are not looked at unless they are named in absent.
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    ChatOptions options;
    JsonValue want;                     // members that must be equal
    std::vector<std::string> absent;   // members that must be missing
  };
  ChatOptions with_tools;
  // Names are made safe in list order. "look photo" becomes look_photo; "look?photo" would become
  // the same, so it gets look_photo_2. A name with no usable character becomes "tool", "edit?"
  // loses its tail, and the blank name is dropped. Calls in the history go through the same
  // mapping, so the old "look?photo" call is also sent as look_photo_2.
  with_tools.Tools = {described_tool("look photo", R"({ "type" : "object" })"), described_tool("look?photo"), described_tool("한글"),
                      described_tool("edit?"), described_tool(" ")};
  ChatOptions json_object;
  json_object.ResponseFormat = ResponseFormat{ResponseFormatType::JsonObject, "", "", false};
  ChatOptions schema;
  // The blank schema name is replaced by "response", and the effort "HIGH" is sent in lower case.
  // The cache key is not sent as given but as promptCacheKey makes it, which is checked apart from
  // the table below.
  schema.ResponseFormat = ResponseFormat{ResponseFormatType::JsonSchema, " ", R"({"type":"object"})", true};
  schema.ReasoningEffort = "HIGH";
  schema.CacheKey = "chat-1";
  schema.ToolChoice = ToolChoice{ToolChoiceMode::Specific, " look photo "};
  schema.Tools = {described_tool("look photo")};

  // System messages leave the input and are joined with an empty line as the instructions; a blank
  // one adds no separator. That is why the "json hint" case gets its extra user message even
  // though the system text says JSON: the word is in the instructions and not in the input. When a
  // user message holds it, nothing is added.
  const Case cases[] = {
      {"plain",
       {msg("system", " be kind "), msg("user", "hi"), msg("system", "short"), msg(" SYSTEM ", "  ")},
       {},
       json(R"({"model":"gpt-5.6-sol","store":false,"stream":true,"include":["reasoning.encrypted_content"],
               "instructions":"be kind\n\nshort",
               "input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}]})"),
       {"tools", "tool_choice", "parallel_tool_calls", "text", "reasoning", "service_tier", "prompt_cache_key"}},
      {"history with generated call ids, names made safe and blank output",
       {calls, later, result, orphan, picture, msg("robot", "x")},
       with_tools,
       json(R"j({"input":[
          {"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":" thinking "}]},
          {"type":"function_call","call_id":"call_1","name":"look_photo","arguments":"{}"},
          {"type":"function_call","call_id":"c9","name":"edit","arguments":"{\"a\":1}"},
          {"type":"function_call","call_id":"call_2","name":"gone","arguments":"{}"},
          {"type":"function_call","call_id":"call_3","name":"look_photo_2","arguments":"{}"},
          {"type":"function_call_output","call_id":"c9","output":"(no output)"},
          {"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"},
                                    {"type":"input_text","text":"and this"}]}],
        "tools":[{"type":"function","name":"look_photo","description":"does it","parameters":{"type":"object"}},
                 {"type":"function","name":"look_photo_2","description":"does it"},
                 {"type":"function","name":"tool","description":"does it"},
                 {"type":"function","name":"edit","description":"does it"}],
        "tool_choice":"auto","parallel_tool_calls":true})j"),
       {"instructions"}},
      {"json hint", {msg("system", "answer in JSON"), msg("user", "list")}, json_object,
       json(R"({"input":[{"role":"user","content":[{"type":"input_text","text":"list"}]},
                         {"role":"user","content":[{"type":"input_text","text":"Respond with a JSON object."}]}],
                "text":{"format":{"type":"json_object"}}})"),
       {}},
      {"no hint when a message names json", {msg("user", "give JSON")}, json_object,
       json(R"({"input":[{"role":"user","content":[{"type":"input_text","text":"give JSON"}]}]})"), {}},
      {"schema, effort, cache key and a named tool", {msg("user", "")}, schema,
       json(R"({"text":{"format":{"type":"json_schema","name":"response","schema":{"type":"object"},"strict":true}},
                "reasoning":{"effort":"high"},
                "tool_choice":{"type":"function","function":{"name":"look photo"}},
                "input":[{"role":"user","content":[{"type":"input_text","text":""}]}]})"),
       {}},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->Chat(Context(), c.messages, c.options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Message.Content, "hi");
    const auto requests = fake.requests();
    // Each Chat must lead to exactly one request. The running count is used again at the end, to
    // show that the two refused calls sent nothing.
    ASSERT_EQ(requests.size(), ++sent);
    const JsonValue body = json(requests.back().body);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(body[key], value) << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(body.contains(key)) << key;
    if (std::string(c.name) == "schema, effort, cache key and a named tool") {
      EXPECT_EQ(body["prompt_cache_key"], promptCacheKey("chat-1"));
    }
  }
  const JsonValue headers = fake.requests()[0].headers;
  // Headers are checked on the first request only, since all the calls above use the same client
  // and credential.
  EXPECT_EQ(headers["authorization"], "Bearer " + jwt_with_account("acct-7"));
  EXPECT_EQ(headers["chatgpt-account-id"], "acct-7");  // from the token's claims
  EXPECT_EQ(headers["openai-beta"], "responses=experimental");
  EXPECT_EQ(headers["originator"], "vesk");
  EXPECT_EQ(headers["accept"], "text/event-stream");

  // Turning messages and tools into a request can fail before anything is sent. Such errors carry
  // the operation "parse", both for a document the provider cannot take and for tool parameters
  // that are not JSON.
  ChatMessage pdf = msg("user", "read");
  pdf.ContentBlocks = {{"Document", "", "application/pdf", "JVBE"}};
  auto refused = client->Chat(Context(), {pdf}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find<ProviderError>()->Operation, "parse");
  EXPECT_NE(refused.error().text().find("pdf_unsupported_by_provider"), std::string::npos);
  ChatOptions broken;
  broken.Tools = {described_tool("t", "{nope")};
  auto bad = client->Chat(Context(), {msg("user", "x")}, broken);
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(bad.error().text().starts_with("openai-codex parse: decode tool parameters for t: ")) << bad.error().text();
  EXPECT_EQ(fake.requests().size(), sent);  // neither was sent
}

TEST(Codex, StreamFolding) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;
    std::vector<std::string> deltas;
    std::vector<std::string> calls;  // "id name args"
    std::vector<std::string> started;
    Usage usage;
    std::string stop;
    std::string reasoning;
    std::string error;
  };
  // In the first case the empty delta is not passed on, the finished item's "Hello" is not added
  // to the deltas, and 4.7 output tokens are cut to 4. In the second no delta came, so the item
  // supplies "A" and "B" but not the refusal, and the later item is ignored. With no completed
  // event the stop reason is "stop", or "tool_calls" when there are calls. A call without a
  // call_id falls back to the item's id; one lacking both ids, or a name, is dropped.
  const Case cases[] = {
      {"deltas, then the item's text is not added again",
       data_stream({R"({"type":"response.output_text.delta","delta":"Hel"})", R"({"type":"response.output_text.delta","delta":""})",
            R"({"type":"response.output_text.delta","delta":"lo"})",
            R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"Hello"}]}})",
            R"({"type":"response.reasoning_summary_text.delta","delta":"hm"})",
            R"({"type":"response.completed","response":{"status":" completed ","usage":{"input_tokens":10,"output_tokens":4.7,"input_tokens_details":{"cached_tokens":6}}}})"}),
       "Hello", {"Hel", "lo"}, {}, {}, {.InputTokens = 10, .OutputTokens = 4, .CachedTokens = 6}, "completed", "hm", ""},
      {"text only in the finished item, given once",
       data_stream({R"({"type":"response.content_part.added"})",
            R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"A"},{"type":"text","text":"B"},{"type":"refusal","text":"C"}]}})",
            R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"again"}]}})"}),
       "AB", {"AB"}, {}, {}, {}, "stop", "", ""},
      {"tool calls: two done events for one id, the later arguments win; names mapped back",
       data_stream({R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_a","name":"look_photo_2","arguments":""}})",
            R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"call_a","arguments":"{\"x\":"}})",
            R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"call_a","arguments":"{\"x\":2}"}})",
            R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_2","name":"other"}})",
            R"({"type":"response.output_item.done","item":{"type":"function_call","name":"no id"}})",
            R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"call_b"}})",
            "[DONE]", R"({"type":"response.output_text.delta","delta":"after done"})"}),
       "", {}, {"call_a look?photo {\"x\":2}", "fc_2 other "}, {"look?photo", "other"}, {}, "tool_calls", "", ""},
      {"a failed response",
       data_stream({R"({"type":"response.output_text.delta","delta":"par"})",
            R"({"type":"response.failed","response":{"error":{"message":" quota exhausted "}}})"}),
       "", {"par"}, {}, {}, {}, "", "", "openai-codex request: quota exhausted"},
      {"an error event with only a type and an odd field",
       data_stream({R"({"type":"error","param":null})"}), "", {}, {}, {}, {}, "", "",
       R"(openai-codex request: {"param":null,"type":"error"})"},
      {"an event that is not JSON", "data: {oops\n\n", "", {}, {}, {}, {}, "", "", "openai-codex parse: decode stream event: "},
  };
  JsonValue replies = JsonValue::array();
  // One reply is queued for each case, in table order, and the loop below relies on each Chat
  // using up exactly one. A case that made the client retry would shift the replies of all cases
  // after it.
  for (const Case& c : cases) replies.push_back(codex_reply(c.stream));
  testkit::FakeLLM fake(JsonValue{{kCodexRoute, replies}});
  // "tok" is not a JWT and so has no claims to read an account from; the client must work with it
  // all the same.
  auto client = client_for(fake, credential("tok"));
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> deltas, started;
    ChatOptions options;
    options.OnDelta = [&](const std::string& d) { deltas.push_back(d); };
    options.OnToolCallStart = [&](const std::string& name) { started.push_back(name); };
    // The order matters: look_photo keeps its name, so look?photo is sent as look_photo_2. The
    // stream's call to look_photo_2 must then be reported under the caller's own name, in the
    // result and in OnToolCallStart.
    options.Tools = {described_tool("look_photo"), described_tool("look?photo")};
    auto r = client->Chat(Context(), {msg("user", "go")}, options);
    // Checked before the error branch, because text already streamed stays with the caller when
    // the call then fails: the failed response has given out "par" by then.
    EXPECT_EQ(deltas, c.deltas);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Message.Content, c.content);
    std::vector<std::string> calls;
    // The arguments come last, so a call without any leaves a blank at the end, as in "fc_2 other
    // ".
    for (const ToolCall& call : r->Message.ToolCalls) calls.push_back(call.ID + " " + call.Name + " " + call.Arguments);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(r->Usage, c.usage);
    EXPECT_EQ(r->StopReason, c.stop);
    EXPECT_EQ(r->Message.ReasoningContent, c.reasoning);
  }
}

// Each recorded stream, read by our client from the fake and by the openai SDK.
TEST(Codex, FixturesAgreeWithTheSDK) {
  auto node = lookPathOrUserBin("node");
  ASSERT_TRUE(node);
  // The fixtures and the script are read from the source tree, so this test needs the checkout and
  // not just the built program.
  const std::string kit = lumetto::checkout::source_dir() + "/vesk/testkit/";
  for (const char* name : {"text_and_tool.sse", "item_text_only.sse"}) {
    SCOPED_TRACE(name);
    const std::string fixture = kit + "fixtures/codex/" + name;
    // Node is started by the path found above. The script reads the same fixture through the SDK
    // and prints its result as JSON, which is then the expected value; no expected text is kept in
    // this test.
    auto oracle = RunProgram(Context().with_timeout(30s),
                             {*node, {kit + "sdk_oracle.mjs", "codex", fixture}, "", {"PATH=/usr/bin:/bin"}, std::nullopt});
    ASSERT_TRUE(oracle) << oracle.error().text();
    ASSERT_FALSE(oracle->ExitError) << oracle->StderrTail;
    const JsonValue want = json(oracle->Stdout);

    // The fixture file is streamed in small pieces whose ends need not fall between events, so the
    // client has to hold an unfinished line until the next piece arrives.
    const JsonValue reply{{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}},
                          {"file", fixture}, {"chunk_bytes", 97}};
    testkit::FakeLLM fake(JsonValue{{kCodexRoute, JsonValue::array({reply})}});
    auto client = client_for(fake, credential("tok"));
    ASSERT_TRUE(client);
    std::string shown;
    ChatOptions options;
    options.OnDelta = [&](const std::string& d) { shown += d; };
    options.Tools = {described_tool("edit_photo")};
    auto r = client->Chat(Context(), {msg("user", "go")}, options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Message.Content, want["text"]);
    // The joined deltas must equal the final text, which catches text that is shown twice as well
    // as text that is never shown.
    EXPECT_EQ(shown, want["text"]);
    JsonValue calls = JsonValue::array();
    // Arguments are compared as parsed JSON, so spacing and member order do not count.
    for (const ToolCall& c : r->Message.ToolCalls) calls.push_back({{"id", c.ID}, {"name", c.Name}, {"arguments", json(c.Arguments)}});
    EXPECT_EQ(calls, want["tool_calls"]);
    EXPECT_EQ(r->Usage.InputTokens, want["usage"]["input_tokens"]);
    EXPECT_EQ(r->Usage.OutputTokens, want["usage"]["output_tokens"]);
    EXPECT_EQ(r->Usage.CachedTokens, want["usage"]["cached_tokens"]);
    EXPECT_EQ(r->StopReason, want["stop_reason"]);
  }
}

// The body turns up in the client's error: a 401 with the default body reads "openai-codex status
// 401: denied".
JsonValue status_reply(int status, const std::string& body = "denied") { return {{"status", status}, {"body", body}}; }

TEST(Codex, RefreshOnceOnARefusedToken) {
  struct Case {
    const char* name;
    std::vector<JsonValue> replies;
    std::string refresh_token;
    std::string mode;
    bool refresh_fails;
    std::string error;               // empty: the call succeeds
    std::vector<std::string> bearers;  // of the requests, in order
  };
  // If a case wrongly sent a second request it would succeed, so the cases that must not refresh
  // would be noticed.
  const std::vector<JsonValue> refused_then_ok{status_reply(401), codex_reply(kHello)};
  // A 401 or 403 is refreshed once and the request sent again. The second refusal queues one 401
  // that answers both requests, so its error comes after the new token was tried. A refresh token
  // of blanks counts as none, api-key mode does not refresh, and a failed refresh is reported in
  // place of the 401.
  const Case cases[] = {
      {"refreshed and resent", refused_then_ok, "r1", "", false, "", {"old", "new"}},
      {"403 too", {status_reply(403), codex_reply(kHello)}, "r1", "oauth", false, "", {"old", "new"}},
      {"a second refusal is reported", {status_reply(401, "still no")}, "r1", "", false,
       "openai-codex status 401: still no", {"old", "new"}},
      {"no refresh token", refused_then_ok, " ", "", false, "openai-codex status 401: denied", {"old"}},
      {"api-key mode", refused_then_ok, "r1", "api-key", false, "openai-codex status 401: denied", {"old"}},
      {"the refresh fails", refused_then_ok, "r1", "", true, "openai-codex auth: token endpoint down", {"old"}},
      {"other failures are not refreshed", {status_reply(500, "busy")}, "r1", "", false,
       "openai-codex status 500: busy", {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeLLM fake(JsonValue{{kCodexRoute, c.replies}});
    int refreshes = 0;
    // The refresher holds references to locals of this round. They are declared before the client,
    // so they outlive it.
    auto refresher = [&](const Context&, const auth::CodexCredential& current) -> Expected<auth::CodexCredential> {
      ++refreshes;
      EXPECT_EQ(current.AccessToken, "old");
      if (c.refresh_fails) return fail(Error::make("token endpoint down"));
      return credential("new", "r2");
    };
    auto client = client_for(fake, credential("old", c.refresh_token), refresher, c.mode);
    ASSERT_TRUE(client);
    auto r = client->Chat(Context(), {msg("user", "hi")}, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    std::vector<std::string> bearers;
    // Drops the 7 characters of "Bearer " to leave the bare token.
    for (const auto& request : fake.requests()) bearers.push_back(std::string(request.headers["authorization"]).substr(7));
    EXPECT_EQ(bearers, c.bearers);
    EXPECT_LE(refreshes, 1);
    if (c.error.empty()) {  // the renewed credential stays for the next call
      ASSERT_TRUE(client->Chat(Context(), {msg("user", "again")}, {}));
      EXPECT_EQ(std::string(fake.requests().back().headers["authorization"]), "Bearer new");
    }
  }
}

TEST(Codex, OneRetryOfASilentStreamFailure) {
  // The event has a code but no message, so the code becomes the error text. In the next reply the
  // message is used, and it also names internal_error; what stops a retry there is the delta
  // "half" that was already given out. A retry would have shown the caller "halfhi".
  const JsonValue internal = codex_reply(data_stream({R"({"type":"error","code":"internal_error"})"}));
  const JsonValue spoke = codex_reply(data_stream({R"({"type":"response.output_text.delta","delta":"half"})",
                                         R"({"type":"error","message":"internal_error: reset"})"}));
  struct Case {
    const char* name;
    std::vector<JsonValue> replies;
    std::string error;
    std::size_t requests;
  };
  // Where a call must fail, a good reply is still waiting in the queue, so one attempt too many
  // would turn the error into a success. Refresh and retry are counted apart: the 401, the resend
  // with the new token and one retry make three requests.
  const Case cases[] = {
      {"retried once", {internal, codex_reply(kHello)}, "", 2},
      {"not twice", {internal, internal, codex_reply(kHello)}, "openai-codex request: internal_error", 2},
      {"not after text reached the caller", {spoke, codex_reply(kHello)}, "openai-codex request: internal_error: reset", 1},
      {"a refresh, then a retry: three requests at most", {status_reply(401), internal, internal, codex_reply(kHello)},
       "openai-codex request: internal_error", 3},
      {"other failures are not retried", {codex_reply(data_stream({R"({"type":"error","code":"rate_limit"})"})), codex_reply(kHello)},
       "openai-codex request: rate_limit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeLLM fake(JsonValue{{kCodexRoute, c.replies}});
    auto client = client_for(fake, credential("old", "r1"), [](const Context&, const auth::CodexCredential&) {
      return Expected<auth::CodexCredential>(credential("new", "r2"));
    });
    ASSERT_TRUE(client);
    std::string shown;
    ChatOptions options;
    options.OnDelta = [&](const std::string& d) { shown += d; };
    auto r = client->Chat(Context(), {msg("user", "hi")}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // The caller sees the text of the second attempt only, once.
      EXPECT_EQ(shown, "hi");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

TEST(Codex, RateLimitSnapshots) {
  // Header names are matched without regard to case and values are trimmed. "soon" is not a number
  // and the secondary window has no used percentage; both are read as 0 and the rest of the window
  // is kept.
  const JsonValue both{{"X-Codex-Primary-Used-Percent", " 42.5 "}, {"x-codex-primary-window-minutes", "300"},
                       {"x-codex-primary-reset-after-seconds", "soon"}, {"x-codex-secondary-window-minutes", "10080"},
                       {"x-codex-plan", "plus"}};
  const JsonValue only_used{{"x-codex-primary-used-percent", "7"}};
  testkit::FakeLLM fake(JsonValue{{kCodexRoute, JsonValue::array({codex_reply(kHello, both), codex_reply(kHello),
                                                             {{"status", 429}, {"headers", only_used}, {"body", "slow"}}})}});
  auto client = client_for(fake, credential("tok"));
  ASSERT_TRUE(client);
  std::vector<CodexRateLimitSnapshot> observed;
  // The observer calls back into the client, which would hang if the client still held its lock.
  // The snapshot must also be stored before the observer runs, or lastRateLimit would be empty on
  // the first call.
  client->setRateLimitObserver([&](const CodexRateLimitSnapshot& s) {
    EXPECT_TRUE(client->lastRateLimit());  // called outside the lock
    observed.push_back(s);
  });
  ASSERT_TRUE(client->Chat(Context(), {msg("user", "1")}, {}));
  auto first = client->lastRateLimit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Primary, (CodexRateLimitWindow{42.5, 300, 0}));
  EXPECT_EQ(first->Secondary, (CodexRateLimitWindow{0, 10080, 0}));
  // The raw headers keep the x-codex ones that have no field of their own, under lower-case names
  // and with trimmed values.
  EXPECT_EQ(first->RawHeaders.at("x-codex-plan"), "plus");
  EXPECT_EQ(first->RawHeaders.at("x-codex-primary-used-percent"), "42.5");
  const JsonValue written = json(encode_json(to_json(*first)));
  // A reset time of 0 is left out of the JSON, while a used percentage of 0 is written.
  EXPECT_EQ(written["primary"], json(R"({"used_percent":42.5,"window_minutes":300})"));
  EXPECT_EQ(written["secondary"], json(R"({"used_percent":0,"window_minutes":10080})"));
  EXPECT_EQ(std::string(written["captured_at"]).back(), 'Z');

  ASSERT_TRUE(client->Chat(Context(), {msg("user", "2")}, {}));  // no x-codex headers: kept
  EXPECT_EQ(client->lastRateLimit()->RawHeaders, first->RawHeaders);
  EXPECT_FALSE(client->Chat(Context(), {msg("user", "3")}, {}));  // taken from a failure too
  auto last = client->lastRateLimit();
  EXPECT_EQ(last->Primary, (CodexRateLimitWindow{7, 0, 0}));
  // A new snapshot replaces the old one whole: the secondary window from the first call is not
  // carried over.
  EXPECT_FALSE(last->Secondary);
  // Three calls but two snapshots, because the second reply had no rate-limit headers and so did
  // not reach the observer.
  EXPECT_EQ(observed.size(), 2u);
}

}  // namespace
}  // namespace lumetto::vesk::llm

namespace lumetto::vesk::llm {
namespace {

// The real Codex CLI, on the sign-in file our renewal rewrote. Runs only inside a
// network namespace that has nothing but loopback (the vesk_codex_cli test), so
// the CLI cannot reach any other host.
TEST(CodexCLI, AnswersWithTheTokenOurRefreshWroteBack) {
  if (env("VESK_LOOPBACK_ONLY") != "1") GTEST_SKIP() << "runs as vesk_codex_cli in a loopback-only namespace";
  const std::string codex = lumetto::checkout::source_dir() + "/node_modules/.bin/codex";
  auto node = lookPathOrUserBin("node");
  ASSERT_TRUE(node);
  // The directories are declared before the environment changes, so the old variables are back
  // before the directories are removed.
  testing::TempDir home, codex_home;
  testing::ScopedEnv h("HOME", home.path().c_str()), c("CODEX_HOME", codex_home.path().c_str());
  // The CLI reads its refresh token from auth.json alone.
  testing::ScopedEnv storage("VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE", "file");
  const std::string old_token = jwt_with_account("acct-1");
  // Adding to the end changes only the signature part of the JWT. The two tokens can be told
  // apart, yet both still carry the account acct-1.
  const std::string new_token = old_token + "2";
  const std::string auth_path = codex_home.path() + "/auth.json";
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // client reads it.
  std::ofstream(auth_path) << R"({"tokens":{"access_token":")" << old_token << R"(","refresh_token":"r-1","id_token":")"
                           << old_token << R"(","account_id":"acct-1"},"last_refresh":"2026-01-01T00:00:00Z"})";

  // This one answer serves our client and, as the repeated last reply, the CLI. It therefore has
  // the created event, item ids and token total that our client's other tests do without.
  const std::string answer =
      data_stream({R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})",
           R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"in_progress","content":[]}})",
           R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"hello from the fake"})",
           R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hello from the fake","annotations":[]}]}})",
           R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8}}})"});
  JsonValue token_reply{{"status", 200},
                        {"body", {{"access_token", new_token}, {"refresh_token", "r-2"}, {"expires_in", 3600}}}};
  testkit::FakeLLM fake(JsonValue{{kCodexRoute, JsonValue::array({status_reply(401, "expired"), codex_reply(answer)})},
                                  {"POST /oauth/token", JsonValue::array({token_reply})},
                                  {"GET /backend-api/codex/models", JsonValue::array({{{"status", 200}, {"body", {{"models", JsonValue::array()}}}}})}});
  const Settings saved = settings();
  Settings s = saved;
  // The refresh goes to an address from the process-wide settings and not to the provider's base
  // URL, so it has to be pointed at the fake as well.
  s.token_endpoint = fake.base_url() + "/oauth/token";
  set_settings(s);

  ProviderOptions options;
  options.Provider = "openai-codex";
  options.BaseURL = fake.base_url() + "/backend-api";
  auto client = NewProvider(options);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->Chat(Context(), {msg("user", "hi")}, {});
  // Put back before the next assertion, which would leave the test on failure with the changed
  // endpoint still set for later tests.
  set_settings(saved);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "hello from the fake");

  auto written = read_file(auth_path);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->starts_with("{\n  \"last_refresh\": ")) << *written;  // sorted, two blanks
  const JsonValue file = json(*written);
  EXPECT_EQ(file["tokens"]["access_token"], new_token);
  // The refresh token changes with the access token, and both must be written: the CLI run below
  // depends on this file alone for its sign-in.
  EXPECT_EQ(file["tokens"]["refresh_token"], "r-2");
  // The file holds tokens, so after the rewrite only its owner may read or write it (mode 0600).
  EXPECT_EQ(std::filesystem::status(auth_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Sends the CLI to the fake. It adds "/responses" to base_url itself, and requires_openai_auth
  // makes it use the token from auth.json.
  std::ofstream(codex_home.path() + "/config.toml")
      << "model = \"gpt-5.6-sol\"\nmodel_provider = \"fake\"\n[model_providers.fake]\nname = \"fake\"\n"
      << "base_url = \"" << fake.base_url() << "/backend-api/codex\"\nwire_api = \"responses\"\n"
      << "requires_openai_auth = true\n";
  // The codex launcher is a Node script, so the directory of the node found above has to be on the
  // child's PATH.
  const std::string path = "PATH=" + std::filesystem::path(*node).parent_path().string() + ":/usr/bin:/bin";
  // The child is given just these variables. The working directory is an empty temporary one,
  // hence the flag that skips the CLI's check for a git repository.
  auto run = RunProgram(Context().with_timeout(90s),
                        {codex, {"exec", "--skip-git-repo-check", "say hi"}, home.path(),
                         {"HOME=" + home.path(), "CODEX_HOME=" + codex_home.path(), path}, std::nullopt});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_FALSE(run->ExitError) << run->ExitError.text() << run->StderrTail;
  EXPECT_NE(run->Stdout.find("hello from the fake"), std::string::npos) << run->Stdout << run->StderrTail;
  const auto requests = fake.requests();
  // Our client makes three requests: the refused call, the token refresh and the resend. The CLI
  // adds at least one; it may also ask for the model list, so the count is a lower bound and only
  // the last request is examined.
  ASSERT_GE(requests.size(), 4u);
  const auto& last = requests.back();
  EXPECT_EQ(last.path, "/backend-api/codex/responses");
  // The CLI can know the new token only from the rewritten file, so this header shows that it
  // could read what our refresh wrote.
  EXPECT_EQ(last.headers["authorization"], "Bearer " + new_token);
  EXPECT_EQ(last.headers["chatgpt-account-id"], "acct-1");
}

}  // namespace
}  // namespace lumetto::vesk::llm
