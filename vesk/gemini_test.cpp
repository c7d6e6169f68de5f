/*
 * Checks the Gemini client from base URL to parsed reply. Endpoint and request body tests call the
 * client's builders directly and compare their output with expected JSON. The exchange tests
 * script an in-process fake server by method and path, run Chat against it, then inspect both the
 * results and the requests it recorded. Scripted replies for one path are used up in order, so the
 * sequence of Chat calls in a test must match the sequence of its replies. A client's first Chat
 * also sends a model lookup, which shifts the index of the recorded generate request to 1.
 */
#include <gtest/gtest.h>

#include "vesk/factory.h"
#include "vesk/gemini.h"
#include "vesk/provider_error.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using testing::client_config;
using testing::message;



using testing::json;
using testing::body_of;

// Skips the factory and its check for missing values. The split result is dereferenced unchecked,
// so `base` must be a URL that splits; a failing one belongs in the endpoint test instead.
GeminiNativeClient client_at(const std::string& base, ClientConfig config = client_config(),
                             std::string model = "gemini-3.8-flash") {
  return GeminiNativeClient(*splitGeminiNativeEndpoint(base), "k", std::move(model), std::move(config));
}

// Covers the split, the required values and the URLs put together from them.
TEST(GeminiNative, EndpointSplit) {
  struct Row {
    const char* base;
    // Holds the full error text, or its beginning when it ends in '*'.
    const char* api_base;  // or the error
    // An empty version marks a row that must fail, since a successful split gives at least the
    // default.
    const char* version;
  };
  // A last segment counts as a version only with a digit and nothing but letters and digits after
  // the "v": "V2alpha3" is taken off with its case kept, while "v-1" and "vbeta" stay in the base
  // and the version falls back to "v1beta". Outer spaces, a closing slash, query and fragment are
  // dropped.
  const Row rows[] = {
      {"https://g.example/v1beta", "https://g.example", "v1beta"},
      {" https://g.example/v1/ ", "https://g.example", "v1"},
      {"https://g.example/api", "https://g.example/api", "v1beta"},
      {"https://g.example", "https://g.example", "v1beta"},
      {"https://g.example/x/V2alpha3?key=1#top", "https://g.example/x", "V2alpha3"},
      {"https://g.example/v-1", "https://g.example/v-1", "v1beta"},
      {"https://g.example/vbeta", "https://g.example/vbeta", "v1beta"},
      {"g.example/v1", "gemini-native base url is invalid", ""},
      {"http://[::1/v1", "gemini-native base url is invalid: *", ""},
  };
  for (const Row& row : rows) {
    auto split = splitGeminiNativeEndpoint(row.base);
    if (!*row.version) {
      ASSERT_FALSE(split) << row.base;
      const std::string_view want = row.api_base;
      // The text after the colon is left open, so the test pins down only the part before the '*'.
      if (want.ends_with('*')) {
        EXPECT_TRUE(split.error().text().starts_with(want.substr(0, want.size() - 1))) << split.error().text();
      } else {
        EXPECT_EQ(split.error().text(), want);
      }
      continue;
    }
    ASSERT_TRUE(split) << row.base << ": " << split.error().text();
    EXPECT_EQ(split->APIBase, row.api_base) << row.base;
    EXPECT_EQ(split->Version, row.version) << row.base;
  }
  // Each row leaves out one value. A lone space counts as missing for the URL and the model.
  const std::array<std::array<const char*, 4>, 3> missing{{{" ", "k", "m", "gemini-native base url is required"},
                                                          {"http://x", "", "m", "gemini-native api key is required"},
                                                          {"http://x", "k", " ", "gemini-native model is required"}}};
  for (const auto& [url, key, model, error] : missing) {
    EXPECT_EQ(newGeminiNativeClientWithConfig(url, key, model, client_config()).error().text(), error);
  }
  // A bare model name gets the "models/" prefix; the name in the next check already has it and
  // must not get it twice. Streaming changes the method and adds the query that asks for
  // server-sent events.
  EXPECT_EQ(client_at("https://g.example/v1").requestURL(false),
            "https://g.example/v1/models/gemini-3.8-flash:generateContent");
  EXPECT_EQ(client_at("https://g.example", client_config(), "models/tuned").requestURL(true),
            "https://g.example/v1beta/models/tuned:streamGenerateContent?alt=sse");
}

TEST(GeminiNative, RequestBody) {
  // Image and document data become inlineData parts after the message's own text. The blank text
  // block and the audio block without data leave no part.
  ChatMessage user = message("user", "look");
  user.ContentBlocks = {{"image", "", "image/png", "AAAA"}, {"document", "", "application/pdf", "JVBE"},
                        {"text", " ", "", ""}, {"audio", "", "", ""}};
  ChatMessage called = message("assistant", "checking");
  // The first call has its name trimmed and its signature kept. The second has no ID and becomes
  // "tool_call_1" from its index 1, its unparsable arguments turn into {} and its malformed
  // signature is dropped. The third has a blank name and vanishes.
  called.ToolCalls = {{"c1", " look ", R"({"a":1})", "c2lnbmF0dXJl"}, {"", "edit", "not json", "%%%"},
                      {"c9", " ", "{}", ""}};
  called.ReasoningBlocks = {{"thinking", "never sent", "s", ""}};
  ChatOptions options;
  // Names and descriptions are trimmed. A broken schema costs the tool its schema but not its
  // declaration, whereas a blank name drops the whole tool.
  options.Tools = {{"function", {" look ", " Looks. ", R"({"type":"object"})"}},
                   {"function", {"edit", "", "{broken"}},
                   {"function", {" ", "dropped", ""}}};
  // A specific choice has no mode of its own in the request: it becomes "ANY" with a list of one
  // allowed name.
  options.ToolChoice = ToolChoice{ToolChoiceMode::Specific, " look "};
  // System messages are matched in either case, trimmed and joined by a line feed wherever they
  // stand. Adjacent tool results share one user turn, so "next" splits the last one off. Results
  // find their function name through the call ID, including the generated "tool_call_1"; the
  // unmatched "ghost" is named "tool_call".
  JsonValue body = body_of(client_at("https://g.example").buildRequestBody(
      {message("system", "  A  "), message("user", " "), user, message("SYSTEM", " B\n"), called, message("tool", "[1,2]", "c1"),
       message("tool", "plain words ", "tool_call_1"), message("tool", R"({"ok":true})", "ghost"), message("user", "next"),
       message("tool", "", "c1")},
      options));
  // A function response has to be an object: the array is wrapped under "value", plain words under
  // "text", an object goes in as it is and an empty result becomes {}. Comparing the whole body
  // also catches members that should have been left out.
  EXPECT_EQ(body, json(R"({
    "systemInstruction": {"parts": [{"text": "A\nB"}]},
    "contents": [
      {"role": "user", "parts": [{"text": "look"}, {"inlineData": {"mimeType": "image/png", "data": "AAAA"}},
                                 {"inlineData": {"mimeType": "application/pdf", "data": "JVBE"}}]},
      {"role": "model", "parts": [{"text": "checking"},
        {"functionCall": {"id": "c1", "name": "look", "args": {"a": 1}}, "thoughtSignature": "c2lnbmF0dXJl"},
        {"functionCall": {"id": "tool_call_1", "name": "edit", "args": {}}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"id": "c1", "name": "look", "response": {"value": [1, 2]}}},
        {"functionResponse": {"id": "tool_call_1", "name": "edit", "response": {"text": "plain words"}}},
        {"functionResponse": {"id": "ghost", "name": "tool_call", "response": {"ok": true}}}]},
      {"role": "user", "parts": [{"text": "next"}]},
      {"role": "user", "parts": [{"functionResponse": {"id": "c1", "name": "look", "response": {}}}]}],
    "tools": [{"functionDeclarations": [
      {"name": "look", "description": "Looks.", "parametersJsonSchema": {"type": "object"}},
      {"name": "edit"}]}],
    "toolConfig": {"functionCallingConfig": {"mode": "ANY", "allowedFunctionNames": ["look"]}}})"));
}

TEST(GeminiNative, ThinkingAndToolConfig) {
  struct Row {
    // Zero leaves maxOutputTokens out.
    std::int64_t max_tokens;
    const char* effort;
    std::int64_t budget;
    const char* generation;  // "" for none
  };
  // A positive budget wins over the effort: "high" with 2000 sends the budget and no level. "none"
  // still sends an empty thinkingConfig, unlike an empty effort, which sends nothing.
  const Row rows[] = {
      {0, "", 0, ""},
      {0, "high", 2000, R"({"thinkingConfig":{"thinkingBudget":2000}})"},
      {0, "none", 0, R"({"thinkingConfig":{}})"},
      {0, "min", 0, R"({"thinkingConfig":{"thinkingLevel":"MINIMAL"}})"},
      {512, "medium", 0, R"({"maxOutputTokens":512,"thinkingConfig":{"thinkingLevel":"MEDIUM"}})"},
      {512, "", 0, R"({"maxOutputTokens":512})"},
  };
  for (const Row& row : rows) {
    JsonValue body = body_of(client_at("https://g.example", client_config(row.max_tokens, row.effort, row.budget))
                                 .buildRequestBody({message("user", "hi")}, {}));
    // An absent generationConfig is read as "", so one comparison covers both the missing and the
    // present case.
    EXPECT_EQ(body.contains("generationConfig") ? encode_json(body["generationConfig"]) : "", row.generation)
        << row.effort << " " << row.budget;
  }
  using M = ToolChoiceMode;
  // "Required" maps to "ANY" without a name list. A specific choice with a blank name counts as no
  // choice at all.
  const std::pair<std::optional<ToolChoice>, const char*> choices[] = {
      {std::nullopt, ""},
      {ToolChoice{M::Auto, ""}, R"({"functionCallingConfig":{"mode":"AUTO"}})"},
      {ToolChoice{M::None, ""}, R"({"functionCallingConfig":{"mode":"NONE"}})"},
      {ToolChoice{M::Required, ""}, R"({"functionCallingConfig":{"mode":"ANY"}})"},
      {ToolChoice{M::Specific, " "}, ""},
  };
  for (const auto& [choice, want] : choices) {
    ChatOptions options;
    options.Tools = {{"function", {"look", "", ""}}};
    options.ToolChoice = choice;
    JsonValue body = body_of(client_at("https://g.example").buildRequestBody({message("user", "hi")}, options));
    EXPECT_EQ(body.contains("toolConfig") ? encode_json(body["toolConfig"]) : "", want);
  }
  // Without tools there is no tool configuration, whatever the choice.
  ChatOptions options;
  options.ToolChoice = ToolChoice{M::Required, ""};
  EXPECT_FALSE(body_of(client_at("https://g.example").buildRequestBody({message("user", "hi")}, options)).contains("toolConfig"));
}

// The fake's keys are method and path without the query, so the stream key lacks the "?alt=sse"
// that the client sends.
const char* kModelPath = "GET /v1beta/models/gemini-3.8-flash";
const char* kGenerate = "POST /v1beta/models/gemini-3.8-flash:generateContent";
const char* kStream = "POST /v1beta/models/gemini-3.8-flash:streamGenerateContent";

// Shows that a refusal is remembered as firmly as an approval, and that a failed lookup keeps the
// generate request from being sent.
TEST(GeminiNative, PreflightOnceForTheClientsLife) {
  // The refuser's two lists are merged and sorted in the error, and its name is taken trimmed from
  // the reply. The qualified model passes because the last dotted part of its action matches
  // generateContent regardless of case.
  testkit::FakeLLM fake(JsonValue{
      {"GET /v1beta/models/refuser", JsonValue::array({{{"body", json(R"({"name":" models/refuser ",
          "supportedActions":["embedContent"],"supportedGenerationMethods":["countTokens"]})")}}})},
      {"GET /v1beta/models/qualified", JsonValue::array({{{"body", json(R"({"supportedActions":["google.ai.Service.GenerateContent"]})")}}})},
      {"GET /v1beta/models/missing", JsonValue::array({{{"status", 404}, {"body", json(R"({"error":{"code":404,"message":" not found "}})")}}})},
      {kModelPath, JsonValue::array({{{"body", json(R"({"name":"models/gemini-3.8-flash"})")}}})},
      {"POST /v1beta/models/qualified:generateContent", JsonValue::array({{{"body", json(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})")}}})},
  });
  auto refuser = client_at(fake.base_url(), client_config(), "refuser");
  // The second round must give the same error from the stored answer; the path list below has one
  // lookup for this model.
  for (int i = 0; i < 2; ++i) {
    auto r = refuser.Chat(Context(), {message("user", "hi")}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "gemini-native preflight: model \"models/refuser\" does not support generateContent "
                                "(supported actions: countTokens, embedContent)");
  }
  auto missing = client_at(fake.base_url(), client_config(), "missing");
  auto r = missing.Chat(Context(), {message("user", "hi")}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gemini-native preflight: gemini-native status 404: not found");
  // Two errors are nested: the outer one carries the operation, and the status code has to be read
  // from its cause.
  EXPECT_EQ(r.error().find<ProviderError>()->Operation, "preflight");
  EXPECT_EQ(r.error().cause().find<ProviderError>()->StatusCode, 404);

  auto qualified = client_at(fake.base_url(), client_config(), "qualified");
  EXPECT_EQ(qualified.Chat(Context(), {message("user", "hi")}, {})->Message.Content, "ok");
  EXPECT_EQ(qualified.Chat(Context(), {message("user", "hi")}, {})->Message.Content, "ok");
  std::vector<std::string> paths;
  for (const auto& request : fake.requests()) paths.push_back(request.method + " " + request.path);
  // Two chats with the qualified model make one lookup and two posts, and neither failing client
  // posts anything.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /v1beta/models/refuser", "GET /v1beta/models/missing",
                                             "GET /v1beta/models/qualified",
                                             "POST /v1beta/models/qualified:generateContent",
                                             "POST /v1beta/models/qualified:generateContent"}));
  // The lookup itself is authenticated with the same key header.
  EXPECT_EQ(fake.requests().at(0).headers["x-goog-api-key"], "k");
}

TEST(GeminiNative, PlainExchangeThroughTheFactory) {
  // In the first reply the thought part stays out of the content, and "Hel" and "lo" are joined.
  // The call without an ID is named after its part index, 3, and the one with a blank name is
  // dropped.
  testkit::FakeLLM fake(JsonValue{
      {kModelPath, JsonValue::array({{{"body", json(R"({"supportedGenerationMethods":["generateContent"]})")}}})},
      {kGenerate, JsonValue::array({
          {{"body", json(R"({"candidates":[{"content":{"role":"model","parts":[
              {"text":"secret plan","thought":true},{"text":"Hel"},{"text":"lo"},
              {"functionCall":{"name":" look ","args":{"x":[1]}},"thoughtSignature":"AQID"},
              {"functionCall":{"id":" c7 ","name":"edit"}},{"functionCall":{"name":" "}}]},"finishReason":"STOP"}],
              "usageMetadata":{"promptTokenCount":11,"cachedContentTokenCount":4,"candidatesTokenCount":5,"thoughtsTokenCount":3}})")}},
          {{"body", json(R"({"candidates":[{"content":{"parts":[{"text":"no"}]},"finishReason":"SAFETY"}]})")}},
          {{"body", json(R"({"candidates":[]})")}},
          {{"status", 400}, {"body", json(R"({"error":{"code":400,"message":" bad request "}})")}},
          {{"body", "{cut"}},
      })},
  });
  // The fake's address reaches the client only through the settings, so they must be set before
  // NewProvider.
  Settings s;
  s.gemini_origin = fake.base_url();
  set_settings(s);
  ProviderOptions options;
  options.Provider = "gemini-native";
  options.APIKey = "gemini-key-0001";
  options.MaxTokens = 100;
  auto client = NewProvider(options);
  // Resetting here, ahead of the first ASSERT, keeps the fake's address from leaking into other
  // tests if that check returns early. The client has its endpoint by now and still reaches the
  // fake.
  set_settings(Settings{});
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->Chat(Context(), {message("system", "be brief"), message("user", "hi")}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "Hello");
  ASSERT_EQ(r->Message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"tool_call_3", "look", R"({"x":[1]})", "AQID"}));
  EXPECT_EQ(r->Message.ToolCalls[1], (ToolCall{"c7", "edit", "{}", ""}));
  // The tool calls override the reply's "STOP".
  EXPECT_EQ(r->StopReason, "tool_calls");
  // Output is 5 candidate tokens plus 3 thought tokens; the 4 cached ones are reported without
  // being taken off the 11 input tokens.
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 11, .OutputTokens = 8, .CachedTokens = 4}));
  auto sent = fake.requests().at(1);
  EXPECT_EQ(sent.headers["x-goog-api-key"], "gemini-key-0001");
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(json(sent.body), json(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],
      "systemInstruction":{"parts":[{"text":"be brief"}]},"generationConfig":{"maxOutputTokens":100}})"));

  // From here each call takes the next scripted reply. A finish reason with no mapping of its own
  // shows up in lower case.
  EXPECT_EQ((*client)->Chat(Context(), {message("user", "hi")}, {})->StopReason, "safety");
  EXPECT_EQ((*client)->Chat(Context(), {message("user", "hi")}, {}).error().text(),
            "gemini-native parse: gemini-native response has no candidates");
  auto refused = (*client)->Chat(Context(), {message("user", "hi")}, {});
  EXPECT_EQ(refused.error().text(), "gemini-native status 400: bad request");
  EXPECT_EQ(refused.error().find<ProviderError>()->Operation, "request");
  EXPECT_TRUE((*client)->Chat(Context(), {message("user", "hi")}, {}).error().text().starts_with(
      "gemini-native parse: unmarshal response: "));
}

// Each payload becomes one event closed by a blank line, with CRLF endings so that the reader has
// to cope with both kinds of line end.
std::string crlf_data_lines(std::initializer_list<const char*> payloads) {
  std::string out;
  for (const char* p : payloads) out += std::string("data: ") + p + "\r\n\r\n";
  return out;
}

TEST(GeminiNative, StreamedExchange) {
  // Two events must be passed over without ending the stream: one lacks the space after "data:",
  // the other is not JSON. The repeated call "a" tests duplicates, and the usage counts are spread
  // over several events.
  const std::string stream =
      crlf_data_lines({R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"Hi "}]}}],"usageMetadata":{"promptTokenCount":9}})"}) +
      "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"no space, skipped\"}]}}]}\n\n" +
      "data: {not json\n\n" +
      crlf_data_lines({R"({"candidates":[{"content":{"parts":[{"text":"there"},{"functionCall":{"id":"a","name":"look"}}]}}]})",
                  R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"a","name":"look","args":{"again":1}}}]}}]})",
                  R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"edit","args":{"v":2}}},{"functionCall":{"name":"edit"}}]}}],)"
                  R"("usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":6}})",
                  R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"thoughtsTokenCount":2}})"});
  // A model reply that lists no actions passes the lookup. The three stream replies are a full
  // exchange, an error event after some text, and a refusal before any event.
  testkit::FakeLLM fake(JsonValue{
      {kModelPath, JsonValue::array({{{"body", JsonValue::object()}}})},
      {kStream, JsonValue::array({
          {{"status", 200}, {"chunks", JsonValue::array({{{"data", stream}}})}},
          {{"status", 200}, {"chunks", JsonValue::array({{{"data", crlf_data_lines({R"({"candidates":[{"content":{"parts":[{"text":"part"}]}}]})",
                                                                                 R"({"error":{"code":503,"message":"overloaded"}})"})}}})}},
          {{"status", 429}, {"body", json(R"({"error":{"message":" quota "}})")}},
      })},
  });
  auto client = client_at(fake.base_url() + "/v1beta");
  std::string delivered;
  ChatOptions options;
  // Setting OnDelta is what selects the streaming method; the generate path is not scripted here.
  options.OnDelta = [&](const std::string& d) { delivered += d; };
  auto r = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(delivered, "Hi there");
  EXPECT_EQ(r->Message.Content, "Hi there");
  ASSERT_EQ(r->Message.ToolCalls.size(), 3u);
  // The first call with an ID wins: the later "a" with arguments is ignored, not merged.
  EXPECT_EQ(r->Message.ToolCalls[0], (ToolCall{"a", "look", "{}", ""}));
  // Calls without an ID are numbered by the calls already gathered, not by part index: this one is
  // part 0 of its event but follows one call. Numbering across events keeps the IDs distinct.
  EXPECT_EQ(r->Message.ToolCalls[1], (ToolCall{"tool_call_1", "edit", R"({"v":2})", ""}));
  EXPECT_EQ(r->Message.ToolCalls[2], (ToolCall{"tool_call_2", "edit", "{}", ""}));
  EXPECT_EQ(r->StopReason, "tool_calls");
  // The later prompt count of 0 does not overwrite 9, and output adds 6 and 2 from different
  // events.
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 9, .OutputTokens = 8}));
  EXPECT_EQ(fake.requests().at(1).query, "alt=sse");

  // The callback appends to this same string, so the first exchange's text has to go first.
  delivered.clear();
  auto broke = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "gemini-native stream: overloaded");
  // Text handed out before the error event stays delivered, although the call as a whole fails.
  EXPECT_EQ(delivered, "part");
  auto refused = client.Chat(Context(), {message("user", "hi")}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "gemini-native status 429: quota");
  // A refused stream is told apart from a refused plain call by its operation, "stream" instead of
  // "request".
  EXPECT_EQ(refused.error().find<ProviderError>()->Operation, "stream");
}

}  // namespace
}  // namespace lumetto::vesk::llm
