/*
 * Sends chats to the Gemini generateContent API and turns its replies into ChatResponse values.
 * newGeminiNativeClientWithConfig checks the settings, splits the base URL and builds the client.
 * Chat then runs the model check, builds one JSON body and posts it, streaming when
 * options.OnDelta is set. decode_reply reads both a full reply and a single stream chunk, so the
 * two paths share their rules for parts, token counts and stop reasons. The outcome of the model
 * check is kept in the client under preflightMu_ and reused by later chats.
 */
#include "vesk/gemini.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "vesk/crypto.h"
#include "vesk/factory.h"
#include "vesk/log.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

namespace urls = boost::urls;

constexpr const char* kGemini = "gemini-native";
constexpr std::size_t kPreflightBody = 1 << 20;
constexpr std::size_t kStreamErrorBody = 1 << 20;

// Wraps a failure as a ProviderError of this provider. Transport and parse failures pass a cause
// and leave the status at 0; HTTP failures pass an empty cause with the status and the service's
// own message.
Error gemini_error(const char* operation, Error cause, int status = 0, std::string message = "") {
  return make_provider_error(ProviderError{kGemini, operation, status, std::move(message), std::move(cause)});
}

// The trimmed "error"."message" of a failure body, or empty.
std::string error_message(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return {};
  const JsonValue* error = member(*value, "error");
  const JsonValue* message = error ? member(*error, "message") : nullptr;
  return message && message->is_string() ? std::string(trim(message->get_ref<const std::string&>())) : std::string();
}

// Lets a range-for run zero times when a list is absent. It returns a reference to a static, so
// the conditional expressions that use it select between two lvalues and copy no array.
const JsonValue& empty_list() {
  static const JsonValue empty = JsonValue::array();
  return empty;
}

// Empty text gives {} without a "text" key. Whitespace is kept as it stands, so callers test for
// blank text themselves.
Json gemini_text_part(const std::string& text) {
  Json part = Json::object();
  if (!text.empty()) part["text"] = text;
  return part;
}

// Tool results go back as objects: JSON objects as they are, other JSON under
// "value", anything else under "text".
Json tool_response(const std::string& content) {
  // For example, {"a":1} stays as it is, [1,2] becomes {"value":[1,2]}, and the bare word done
  // becomes {"text":"done"}. Blank content gives {}.
  if (blank(content)) return Json::object();
  auto value = parse_json(content);
  if (!value) return Json{{"text", std::string(trim(content))}};
  // parse_json yields a JsonValue while request bodies are built as Json, so the value crosses
  // over through its encoded text.
  Json parsed = Json::parse(encode_json(*value));
  if (parsed.is_object()) return parsed;
  return Json{{"value", std::move(parsed)}};
}

// The decoded bytes of a thought signature, or none unless it decodes to at
// least one byte.
std::optional<std::string> decodeGeminiThoughtSignature(std::string_view text) {
  auto bytes = base64_decode(trim(text));
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Puts the plain content first and the blocks after it in their given order. Blank text blocks and
// block types other than text, image and document add nothing.
Json user_parts(const ChatMessage& m) {
  Json parts = Json::array();
  if (!blank(m.Content)) parts.push_back(gemini_text_part(m.Content));
  for (const ContentBlock& b : m.ContentBlocks) {
    if (b.Type == "text" && !blank(b.Text)) {
      parts.push_back(gemini_text_part(b.Text));
    } else if (b.Type == "image" || b.Type == "document") {
      parts.push_back(Json{{"inlineData", Json{{"mimeType", b.MediaType}, {"data", b.Data}}}});
    }
  }
  // Keeps the list from being empty when no block produced a part; with empty content the single
  // part is {}.
  if (parts.empty()) parts.push_back(gemini_text_part(m.Content));
  return parts;
}

// Walks the messages once, in order, because a tool result finds its tool's name through the
// assistant call that came before it. Roles are compared trimmed and lowered. Roles other than
// tool, user and assistant add nothing here; buildRequestBody gathers the system messages
// separately.
Json toGeminiNativeContents(const std::vector<ChatMessage>& messages) {
  Json contents = Json::array();
  std::map<std::string, std::string> names;  // tool-call id to tool name
  bool tool_group_open = false;
  for (const ChatMessage& m : messages) {
    const std::string role = trim_lower(m.Role);
    if (role == "tool") {
      const std::string id(trim(m.ToolCallID));
      Json response = Json::object();
      if (!id.empty()) response["id"] = id;
      // An empty or unknown id falls back to "tool_call". Stored ids are never empty, so a result
      // without an id cannot match one by chance.
      auto name = names.find(id);
      response["name"] = name != names.end() ? name->second : std::string("tool_call");
      response["response"] = tool_response(m.Content);
      Json part{{"functionResponse", std::move(response)}};
      // Consecutive tool results share one user entry: an assistant turn with two calls followed
      // by two results gives one entry with two functionResponse parts.
      if (tool_group_open) {
        contents.back()["parts"].push_back(std::move(part));
      } else {
        contents.push_back(Json{{"role", "user"}, {"parts", Json::array({std::move(part)})}});
        tool_group_open = true;
      }
      continue;
    }
    // A message with any other role ends the group, even one that adds no entry itself, so the
    // next tool result opens a new entry.
    tool_group_open = false;
    if (role == "user") {
      if (blank(m.Content) && m.ContentBlocks.empty()) continue;
      contents.push_back(Json{{"role", "user"}, {"parts", user_parts(m)}});
    } else if (role == "assistant") {
      Json parts = Json::array();
      if (!blank(m.Content)) parts.push_back(gemini_text_part(m.Content));
      for (std::size_t i = 0; i < m.ToolCalls.size(); ++i) {
        const ToolCall& call = m.ToolCalls[i];
        const std::string name(trim(call.Name));
        if (name.empty()) continue;
        std::string id(trim(call.ID));
        // The index counts skipped nameless calls too, so a second call without an id becomes
        // "tool_call_1" even when the first was dropped. Numbering restarts with each message, and
        // a later call overwrites the name stored under the same id.
        if (id.empty()) id = "tool_call_" + std::to_string(i);
        names[id] = name;
        Json args = Json::object();
        for (auto& [key, value] : parseToolArgumentsObject(call.Arguments)) args[key] = Json::parse(encode_json(value));
        Json part{{"functionCall", Json{{"id", id}, {"name", name}, {"args", std::move(args)}}}};
        // The signature is decoded and encoded again, so what is sent is base64 this code
        // produced. One that does not decode is left out and the call still goes through.
        if (auto signature = decodeGeminiThoughtSignature(call.ThoughtSignature)) {
          part["thoughtSignature"] = base64_encode(*signature);
        }
        parts.push_back(std::move(part));
      }
      // An assistant message with blank content and no named calls would give an empty parts list,
      // so it is dropped whole.
      if (!parts.empty()) contents.push_back(Json{{"role", "model"}, {"parts", std::move(parts)}});
    }
  }
  return contents;
}

// A positive token budget wins over the effort level, and the budget in the options wins over the
// one in the config. With 0 in the options and 2048 in the config the result is
// {"thinkingBudget":2048}, whatever the effort is.
std::optional<Json> buildGeminiThinkingConfig(const ClientConfig& config, const ChatOptions& options) {
  const std::string effort = effectiveReasoningEffort(config, options);
  const std::int64_t budget = options.ThinkingBudget > 0 ? options.ThinkingBudget
                              : config.ThinkingBudget > 0 ? config.ThinkingBudget
                                                          : 0;
  if (budget > 0) return Json{{"thinkingBudget", std::min<std::int64_t>(budget, INT32_MAX)}};
  if (effort.empty()) return std::nullopt;
  // Returns an empty object, not nullopt, so the request still carries a thinkingConfig key,
  // unlike the case of an unset effort.
  if (effort == "none") return Json::object();
  std::string level = effort;
  // The arithmetic is right only for the letters a to z: "high" becomes "HIGH".
  std::transform(level.begin(), level.end(), level.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  return Json{{"thinkingLevel", level}};
}

// No choice yields nullopt, which makes buildRequestBody leave toolConfig out.
std::optional<Json> toGeminiNativeToolConfig(const std::optional<ToolChoice>& choice) {
  if (!choice) return std::nullopt;
  auto mode = [](const char* m) { return Json{{"functionCallingConfig", Json{{"mode", m}}}}; };
  switch (choice->Mode) {
    case ToolChoiceMode::Auto: return mode("AUTO");
    case ToolChoiceMode::None: return mode("NONE");
    case ToolChoiceMode::Required: return mode("ANY");
    case ToolChoiceMode::Specific:
      // A specific choice is sent as mode ANY narrowed to one allowed name, so without a name
      // there is nothing to narrow to and no config is sent.
      if (blank(choice->Name)) return std::nullopt;
      return Json{{"functionCallingConfig",
                   Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({std::string(trim(choice->Name))})}}}};
  }
  return std::nullopt;
}

// What a reply (or one chunk of a stream) holds of the first candidate.
struct Reply {
  // True when the candidates array is not empty, even if its first entry is not an object. A full
  // reply without a candidate is an error, while a stream chunk may lack one.
  bool has_candidate = false;
  std::string finish_reason;
  struct Part {
    std::string text;
    // Marks text that is kept out of the answer's content and out of the streamed deltas.
    bool thought = false;
    bool call = false;
    std::string id, name, arguments, signature;
  };
  std::vector<Part> parts;
  std::int64_t prompt = 0, cached = 0, candidates = 0, thoughts = 0;
};

// Token counts must fit 32 bits: 3000000000 exceeds 2147483647 and sets `range`. The number is
// returned regardless, so the caller has to test `range` before using the reply.
std::int64_t count32(Decoder& d, const JsonValue& object, const char* name, Status& range) {
  const std::int64_t n = d.integer(object, name);
  if (n > INT32_MAX || n < INT32_MIN) range = errorf("json: cannot unmarshal number %d into field %q of type int32", n, name);
  return n;
}

// Reads the first candidate and ignores the others. A null value passes and gives an empty reply.
// Field errors collect in the Decoder and in `range`, and both are tested at the end, so a partly
// filled Reply never gets out.
Expected<Reply> decode_reply(const JsonValue& value) {
  if (!value.is_object() && !value.is_null()) return fail(Error::make("json: cannot unmarshal a non-object reply"));
  Decoder d;
  Status range;
  Reply reply;
  if (const JsonValue* usage = d.object(value, "usageMetadata")) {
    reply.prompt = count32(d, *usage, "promptTokenCount", range);
    reply.cached = count32(d, *usage, "cachedContentTokenCount", range);
    reply.candidates = count32(d, *usage, "candidatesTokenCount", range);
    reply.thoughts = count32(d, *usage, "thoughtsTokenCount", range);
  }
  const JsonValue* candidates = d.array(value, "candidates");
  if (candidates && !candidates->empty() && (*candidates)[0].is_object()) {
    const JsonValue& first = (*candidates)[0];
    reply.has_candidate = true;
    reply.finish_reason = d.text(first, "finishReason");
    const JsonValue* content = d.object(first, "content");
    const JsonValue* parts = content ? d.array(*content, "parts") : nullptr;
    for (const JsonValue& p : parts ? *parts : empty_list()) {
      Reply::Part part;
      part.text = d.text(p, "text");
      part.thought = d.flag(p, "thought");
      const std::string signature = d.text(p, "thoughtSignature");
      if (!signature.empty()) {
        // Unlike the outgoing direction, a signature that does not decode fails the whole reply
        // here. A valid one is stored re-encoded, so its spelling may differ from the received
        // text.
        auto bytes = base64_decode(signature);
        if (!bytes) return fail(Error::make("illegal base64 data in thoughtSignature"));
        part.signature = base64_encode(*bytes);
      }
      if (const JsonValue* call = d.object(p, "functionCall")) {
        part.call = true;
        part.id = std::string(trim(d.text(*call, "id")));
        part.name = std::string(trim(d.text(*call, "name")));
        const JsonValue* args = member(*call, "args");
        // Absent and null arguments both become "{}", so a decoded call has JSON text as its
        // arguments.
        part.arguments = args && !args->is_null() ? sanitizeToolArgumentsJSON(encode_json(*args)) : "{}";
      }
      reply.parts.push_back(std::move(part));
    }
  } else if (candidates && !candidates->empty()) {
    reply.has_candidate = true;
  }
  if (d.error()) return fail(d.error());
  if (range) return fail(range);
  return reply;
}

// `fallback` supplies the number of a call that came without an id. A full reply passes the part's
// index and a stream passes the count of calls gathered so far, so the two can number the same
// call differently.
ToolCall tool_call_of(const Reply::Part& part, std::size_t fallback) {
  return ToolCall{part.id.empty() ? "tool_call_" + std::to_string(fallback) : part.id, part.name, part.arguments,
                  part.signature};
}

// Tool calls override the service's reason, so the message must already hold its calls when this
// runs. Without calls, "STOP" becomes "stop".
std::string normalizeGeminiNativeStopReason(const ChatResponse& r, std::string_view finish_reason) {
  if (!r.Message.ToolCalls.empty()) return "tool_calls";
  return trim_lower(finish_reason);
}


// Accepts both spellings of a model, so a name that already starts with "models/" does not get the
// prefix twice.
std::string model_path(const std::string& model) {
  return model.starts_with("models/") ? model : "models/" + model;
}


void log_gemini_reply(const char* message, const ChatResponse& r) {
  log::debug(message, {{"provider", kGemini},
                       {"assistant_len", r.Message.Content.size()},
                       {"tool_call_count", r.Message.ToolCalls.size()},
                       {"input_tokens", r.Usage.InputTokens},
                       {"output_tokens", r.Usage.OutputTokens},
                       {"stop_reason", r.StopReason}});
}

// Thought tokens count as output: 120 candidate tokens and 30 thought tokens give 150 output
// tokens.
Usage usage_of(const Reply& reply) {
  Usage u;
  u.InputTokens = reply.prompt;
  u.OutputTokens = reply.candidates + reply.thoughts;
  u.CachedTokens = reply.cached;
  return u;
}

// The key travels in a header and not in the URL, which matters because Chat passes the URL to the
// request log.
http::Request post(const std::string& url, const std::string& api_key, const Json& body) {
  http::Request request;
  request.Method = "POST";
  request.URL = url;
  request.Header = {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", api_key}};
  request.Body = encode_json(body);
  return request;
}

}  // namespace

// Accepts a "v" followed by letters and digits with at least one digit, in either case. "v1" and
// "v1beta" pass; "v" and "version" have no digit, and "v1.5" fails on the dot.
bool isGeminiAPIVersion(std::string_view segment) {
  const std::string s = trim_lower(segment);
  if (s.size() < 2 || s[0] != 'v') return false;
  bool digit = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c < 'a' || c > 'z') {
      return false;
    }
  }
  return digit;
}

Expected<GeminiEndpoint> splitGeminiNativeEndpoint(std::string_view base_url) {
  auto parsed = urls::parse_uri_reference(trim(base_url));
  if (!parsed) {
    return fail(errorf("gemini-native base url is invalid: %w", Error::make(parsed.error().message())));
  }
  urls::url url(*parsed);
  if (!url.has_scheme() || url.encoded_host().empty()) return fail(Error::make("gemini-native base url is invalid"));
  // The segments are views into this string, so it has to outlive the loop that joins them again.
  const std::string decoded_path = url.path();
  std::string_view path = decoded_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; !path.empty();) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  GeminiEndpoint out{"", "v1beta"};
  // Only the last segment can be the version; one further up the path stays part of the base.
  if (!segments.empty() && isGeminiAPIVersion(segments.back())) {
    out.Version = std::string(segments.back());
    segments.pop_back();
  }
  std::string rest;
  for (std::string_view segment : segments) rest += "/" + std::string(segment);
  url.set_path(rest);
  url.remove_query();
  url.remove_fragment();
  std::string_view text = url.buffer();
  while (text.ends_with('/')) text.remove_suffix(1);
  out.APIBase = std::string(text);
  return out;
}

// httpClient_ takes its timeout from the member config_, since the argument has been moved from.
// This relies on config_ being declared before httpClient_ in the class.
GeminiNativeClient::GeminiNativeClient(GeminiEndpoint endpoint, std::string api_key, std::string model,
                                       ClientConfig config)
    : endpoint_(std::move(endpoint)), apiKey_(std::move(api_key)), model_(std::move(model)),
      config_(std::move(config)), httpClient_(config_.HTTPTimeout) {
  secrets::process_registry().Add(apiKey_);
}

// Checks the URL, the key and the model in that order and reports the first one missing. The
// endpoint is split from the trimmed URL, and no request is sent here.
Expected<std::unique_ptr<Client>> newGeminiNativeClientWithConfig(std::string_view base_url, std::string_view api_key,
                                                                  std::string_view model, ClientConfig config) {
  auto url = requireConfiguredValue(kGemini, "base url", base_url);
  if (!url) return fail(std::move(url).error());
  auto key = requireConfiguredValue(kGemini, "api key", api_key);
  if (!key) return fail(std::move(key).error());
  auto chosen = requireConfiguredValue(kGemini, "model", model);
  if (!chosen) return fail(std::move(chosen).error());
  auto endpoint = splitGeminiNativeEndpoint(*url);
  if (!endpoint) return fail(std::move(endpoint).error());
  return std::unique_ptr<Client>(std::make_unique<GeminiNativeClient>(std::move(*endpoint), std::move(*key),
                                                                      std::move(*chosen), std::move(config)));
}

// For the model "abc" on version v1beta, the address ends in "/v1beta/models/abc:generateContent".
// The streaming form adds alt=sse, which makes the service send the "data: " lines that
// chatStreamingResponse expects.
std::string GeminiNativeClient::requestURL(bool streaming) const {
  return endpoint_.APIBase + "/" + endpoint_.Version + "/" + model_path(model_) +
         (streaming ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

// Asks the service once whether the model can generate content and keeps the outcome, so later
// chats skip the request. A failure is kept as well and is returned again for the life of this
// client. An empty Status means the model may be used.
Status GeminiNativeClient::ensureModelSupportsGenerateContent(const Context& ctx) {
  {
    // The lock covers only the cached fields, not the request. First chats that run at the same
    // time can therefore each send the check, and the last to finish sets the stored outcome.
    std::lock_guard lock(preflightMu_);
    if (preflightChecked_) return preflightErr_;
  }
  const Context limited = config_.HTTPTimeout.count() > 0 ? ctx.with_timeout(config_.HTTPTimeout) : ctx;
  auto check = [&]() -> Status {
    http::Request request;
    request.URL = endpoint_.APIBase + "/" + endpoint_.Version + "/" + model_path(model_);
    request.Header = {{"X-Goog-Api-Key", apiKey_}};
    auto response = httpClient_.Do(limited, request, kPreflightBody);
    if (!response) return errorf("fetch model info: %w", response.error());
    if (response->StatusCode != 200) {
      return gemini_error("preflight", {}, response->StatusCode, error_message(response->Body));
    }
    auto info = parse_json(response->Body);
    if (info && !info->is_object() && !info->is_null()) info = fail(Error::make("json: cannot unmarshal a non-object"));
    if (!info) return errorf("parse model info: %w", info.error());
    Decoder d;
    const std::string name(trim(d.text(*info, "name")));
    std::vector<std::string> entries;
    // Both list names are read and their entries pooled, so a match in either one is enough.
    for (const char* list : {"supportedActions", "supportedGenerationMethods"}) {
      const JsonValue* items = d.array(*info, list);
      for (const JsonValue& item : items ? *items : empty_list()) {
        if (!item.is_string()) return errorf("parse model info: %w", Error::make("json: cannot unmarshal a non-text action"));
        entries.push_back(item.get<std::string>());
      }
    }
    if (d.error()) return errorf("parse model info: %w", d.error());
    // A description that lists no actions is no evidence against the model, so it is accepted.
    if (entries.empty()) return {};
    for (const std::string& entry : entries) {
      const std::string word = trim_lower(entry);
      // Compared in lower case, with an optional dotted prefix: "generateContent",
      // "generate_content" and "models.generateContent" all match, but "countTokens" does not.
      if (word == "generatecontent" || word == "generate_content" || word.ends_with(".generatecontent")) return {};
    }
    // Sorting makes the message the same whatever order the service listed the actions in.
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
    return errorf("model %q does not support generateContent (supported actions: %s)", name, joined);
  };
  Status failed = check();
  if (failed) failed = gemini_error("preflight", failed);
  std::lock_guard lock(preflightMu_);
  // The result and its flag are set under one lock, so a reader that sees the flag also sees the
  // matching result.
  preflightErr_ = failed;
  preflightChecked_ = true;
  return failed;
}

// Builds the body for both the streaming and the plain call. Optional sections are added only when
// they have content, so a chat without tools, system text or limits sends just "contents".
Json GeminiNativeClient::buildRequestBody(const std::vector<ChatMessage>& messages, const ChatOptions& options) const {
  Json body{{"contents", toGeminiNativeContents(messages)}};
  std::string instruction;
  for (const ChatMessage& m : messages) {
    // System messages are joined with newlines in message order, wherever they stand in the chat,
    // and go into systemInstruction.
    if (trim_lower(m.Role) != "system" || blank(m.Content)) continue;
    if (!instruction.empty()) instruction += "\n";
    instruction += trim(m.Content);
  }
  if (!instruction.empty()) body["systemInstruction"] = Json{{"parts", Json::array({gemini_text_part(instruction)})}};
  Json declarations = Json::array();
  for (const toolschema::Schema& tool : options.Tools) {
    const std::string name(trim(tool.Function.Name));
    if (name.empty()) continue;
    Json declaration{{"name", name}};
    if (const std::string_view description = trim(tool.Function.Description); !description.empty()) {
      declaration["description"] = std::string(description);
    }
    if (!tool.Function.Parameters.empty()) {
      // A schema that is not valid JSON is left out, and the tool is still declared by its name
      // and description.
      if (auto schema = parse_json(tool.Function.Parameters)) {
        declaration["parametersJsonSchema"] = Json::parse(encode_json(*schema));
      }
    }
    declarations.push_back(std::move(declaration));
  }
  // The tool choice goes out only along with at least one declaration, so a choice made without
  // usable tools has no effect.
  if (!declarations.empty()) {
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
    if (auto config = toGeminiNativeToolConfig(options.ToolChoice)) body["toolConfig"] = std::move(*config);
  }
  Json generation = Json::object();
  // The limit is capped at the largest 32-bit value; zero or less sends no limit at all.
  if (config_.MaxTokens > 0) generation["maxOutputTokens"] = std::min<std::int64_t>(config_.MaxTokens, INT32_MAX);
  if (auto thinking = buildGeminiThinkingConfig(config_, options)) generation["thinkingConfig"] = std::move(*thinking);
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

// Waits for the whole reply under the configured timeout. Errors are labelled "request" until a
// 200 arrives and "parse" after that.
Expected<ChatResponse> GeminiNativeClient::chatNonStreamingResponse(const Context& ctx, const std::string& url,
                                                                    const Json& body) const {
  const Context limited = config_.HTTPTimeout.count() > 0 ? ctx.with_timeout(config_.HTTPTimeout) : ctx;
  auto response = httpClient_.Do(limited, post(url, apiKey_, body));
  if (!response) return fail(gemini_error("request", response.error()));
  if (response->StatusCode != 200) {
    logLLMResponsePayload(kGemini, response->StatusCode, response->Body);
    return fail(gemini_error("request", {}, response->StatusCode, error_message(response->Body)));
  }
  logLLMResponsePayload(kGemini, 200, response->Body);
  auto value = parse_json(response->Body);
  Expected<Reply> reply = value ? decode_reply(*value) : fail(value.error());
  if (!reply) return fail(gemini_error("parse", errorf("unmarshal response: %w", reply.error())));
  if (!reply->has_candidate) return fail(gemini_error("parse", Error::make("gemini-native response has no candidates")));
  ChatResponse r;
  r.Message.Role = "assistant";
  for (std::size_t i = 0; i < reply->parts.size(); ++i) {
    const Reply::Part& part = reply->parts[i];
    if (!part.text.empty() && !part.thought) r.Message.Content += part.text;
    // A call without a name is dropped, yet its part still counts in i, which numbers calls that
    // lack an id.
    if (part.call && !part.name.empty()) r.Message.ToolCalls.push_back(tool_call_of(part, i));
  }
  r.StopReason = normalizeGeminiNativeStopReason(r, reply->finish_reason);
  r.Usage = usage_of(*reply);
  log_gemini_reply("llm response parsed", r);
  return r;
}

// Builds the answer while the stream runs: on_line decodes each data line, passes its text to
// OnDelta and adds it to r. On success the deltas joined together equal the returned content.
Expected<ChatResponse> GeminiNativeClient::chatStreamingResponse(const Context& ctx, const std::string& url,
                                                                 const Json& body, const ChatOptions& options) const {
  ChatResponse r;
  r.Message.Role = "assistant";
  // Holds the finish reason and token counts seen so far; text and calls go straight into r.
  Reply gathered;
  std::set<std::string> seen;
  Error failed;
  auto on_line = [&](std::string_view line) {
    // Other stream lines, such as blank ones, are skipped. Returning true keeps reading and false
    // stops.
    if (line.size() < 6 || !line.starts_with("data: ")) return true;
    const std::string_view payload = line.substr(6);
    auto value = parse_json(payload);
    if (!value) return true;
    // The service gave up mid-answer: what was streamed stays delivered, but the
    // answer is not whole.
    if (const JsonValue* error = member(*value, "error"); error && !error->is_null()) {
      logLLMStreamPayload(kGemini, payload);
      std::string message = error_message(payload);
      failed = gemini_error("stream", {}, 0, message.empty() ? encode_json(*error) : message);
      return false;
    }
    auto chunk = decode_reply(*value);
    // A chunk that does not decode is skipped as a whole, including its counts, and the stream
    // goes on.
    if (!chunk) return true;
    logLLMStreamPayload(kGemini, payload);
    for (auto [n, into] : {std::pair{chunk->prompt, &gathered.prompt}, {chunk->cached, &gathered.cached},
                           {chunk->candidates, &gathered.candidates}, {chunk->thoughts, &gathered.thoughts}}) {
      // Counts replace earlier ones and are not added up: 10 followed by 25 leaves 25. A chunk
      // without counts reads as zero and keeps the earlier value.
      if (n > 0) *into = n;
    }
    if (!chunk->finish_reason.empty()) gathered.finish_reason = chunk->finish_reason;
    for (const Reply::Part& part : chunk->parts) {
      if (!part.text.empty() && !part.thought) {
        r.Message.Content += part.text;
        logStreamDelta(kGemini, "llm stream delta", part.text);
        options.OnDelta(part.text);
      }
      if (!part.call || part.name.empty()) continue;
      // Only calls with an id can be recognised as repeats, and the first one received is kept.
      // Calls without an id are each added.
      if (!part.id.empty() && !seen.insert(part.id).second) continue;  // sent again
      r.Message.ToolCalls.push_back(tool_call_of(part, r.Message.ToolCalls.size()));
    }
    // Tested after each chunk against the totals so far, so an oversized reply ends the stream
    // early.
    failed = checkReplySize(kGemini, r.Message.Content.size() + r.Message.ReasoningContent.size(),
                            argumentBytes(r.Message.ToolCalls));
    return !failed;
  };
  // The client timeout would cut off a long answer, so streaming drops it and is bounded through
  // ctx.
  const http::Client streaming = httpClient_.WithoutTimeout();
  const http::Request request = post(url, apiKey_, body);
  auto response = readStreamLines(kGemini, 256 << 10, 1 << 20, on_line, [&](const http::BodyChunk& on_body) {
    return streaming.Stream(ctx, request, on_body);
  });
  // Tested before the response, because stopping from on_line may also surface as a read failure
  // and the recorded reason is the more precise one.
  if (failed) return fail(failed);
  if (!response) {
    // An error that already carries a ProviderError is passed on as it is, which avoids a second
    // wrapper.
    if (response.error().find<ProviderError>()) return fail(std::move(response).error());
    return fail(gemini_error("stream", response.error()));
  }
  if (response->StatusCode != 200) {
    logLLMResponsePayload(kGemini, response->StatusCode, response->Body);
    std::string_view capped(response->Body);
    return fail(gemini_error("stream", {}, response->StatusCode, error_message(capped.substr(0, kStreamErrorBody))));
  }
  r.StopReason = normalizeGeminiNativeStopReason(r, gathered.finish_reason);
  r.Usage = usage_of(gathered);
  log::debug("llm stream complete", {{"provider", kGemini},
                                     {"assistant_len", r.Message.Content.size()},
                                     {"tool_call_count", r.Message.ToolCalls.size()},
                                     {"stop_reason", r.StopReason}});
  return r;
}

// The model check comes first, so an unsuitable model fails before a body is built or any message
// is sent. A set OnDelta selects the streaming URL and the streaming reader together; the two must
// agree, since each reader expects its own reply format.
Expected<ChatResponse> GeminiNativeClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                                const ChatOptions& options) {
  if (Status failed = ensureModelSupportsGenerateContent(ctx)) return fail(failed);
  const bool stream = static_cast<bool>(options.OnDelta);
  const std::string url = requestURL(stream);
  logChatRequestStart(kGemini, model_, url, messages.size(), stream, options.Tools.size(),
                      to_string(options.ToolChoice));
  const Json body = buildRequestBody(messages, options);
  logLLMPayload(kGemini, "llm request payload", encode_json(body));
  return stream ? chatStreamingResponse(ctx, url, body, options) : chatNonStreamingResponse(ctx, url, body);
}

}  // namespace lumetto::vesk::llm
