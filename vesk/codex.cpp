/*
 * Sends a chat to the Codex Responses endpoint as a streaming POST and folds the server-sent
 * events into one ChatResponse. The factory checks the settings, finds a credential and stores it
 * in the client. Chat takes that credential, builds the body with tool names the service accepts,
 * and feeds the reply line by line to a CodexStream, which calls the caller's callbacks and maps
 * tool names back. A 401 or 403 can renew the credential once, and a broken stream can be retried
 * once if no callback has run. The stored credential, the last rate limit snapshot and its
 * observer are shared between threads under one shared mutex.
 */
#include "vesk/codex.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "vesk/factory.h"
#include "vesk/log.h"
#include "vesk/openai.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {

namespace {

constexpr std::string_view kCodex = "openai-codex";

// The operation is more than a label: chatWithCredential looks for "parse" to tell whether a build
// error is already in its final form.
Error codex_error(std::string_view operation, Error cause, std::string message = {}) {
  ProviderError e;
  e.Provider = kCodex;
  e.Operation = operation;
  e.Message = std::move(message);
  e.Cause = std::move(cause);
  return make_provider_error(std::move(e));
}

std::string string_at(const JsonValue& object, std::string_view name) {
  const JsonValue* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
std::string trimmed_at(const JsonValue& object, std::string_view name) {
  return std::string(trim(string_at(object, name)));
}

// A JSON number truncated toward zero; anything else 0.
std::int64_t getIntAny(const JsonValue* v) {
  if (!v || !v->is_number()) return 0;
  // An unsigned value above INT64_MAX is capped, since a plain cast would turn it negative.
  if (v->is_number_integer()) return v->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                   v->get<std::uint64_t>(), INT64_MAX))
                                                             : v->get<std::int64_t>();
  const double x = v->get<double>();
  if (!std::isfinite(x)) return 0;
  // Casting a double outside the int64 range is undefined behaviour, so values from 9.2e18 up, a
  // little below the true limit of about 9.223e18, saturate instead.
  if (std::fabs(x) >= 9.2e18) return x > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<std::int64_t>(x);
}

// Keeps letters, digits, "_" and "-", and puts one "_" in place of any other character, however
// many bytes it takes. Thus "files.read" becomes "files_read". A blank name gives an empty string,
// which callers take as a sign to skip the entry.
std::string sanitizeOpenAICodexToolName(std::string_view name) {
  name = trim(name);
  if (name.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    const std::size_t n = c < 0x80 ? 1 : decode_utf8(name, i).second;
    // Steps by at least one byte, so a sequence that decodes to length zero cannot stall the loop.
    i += n ? n : 1;
  }
  // Separators at both ends are cut, including ones the name had itself: "_run!" becomes "_run_"
  // and then "run". A name made of nothing else becomes "tool".
  const std::size_t b = out.find_first_not_of("_-");
  if (b == std::string::npos) return "tool";
  out = out.substr(b, out.find_last_not_of("_-") - b + 1);
  return out;
}

// A two-way table between the caller's tool names and the names sent to the service. It is needed
// because sanitizing loses information: the reply carries the sent name, and the caller must get
// its own name back.
class openAICodexToolNameMap {
 public:
  explicit openAICodexToolNameMap(const std::vector<toolschema::Schema>& tools) {
    for (const auto& tool : tools) {
      const std::string name(trim(tool.Function.Name));
      // A repeated name keeps its first mapping; mapping it again would give one tool two sent
      // names.
      if (name.empty() || sent_.contains(name)) continue;
      const std::string base = sanitizeOpenAICodexToolName(name);
      std::string candidate = base;
      // Different names may sanitize to the same text. With tools "a.b" and "a/b", the first takes
      // "a_b" and the second finds it taken and becomes "a_b_2". The result depends on the order
      // of the tools.
      for (int n = 2; original_.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
      sent_[name] = candidate;
      original_[candidate] = name;
    }
  }
  // A name that is not among the current tools, such as one from an earlier call in the history,
  // is sanitized directly and gets no numeric suffix.
  std::string outbound(std::string_view name) const {
    const std::string key(trim(name));
    if (key.empty()) return {};
    if (auto it = sent_.find(key); it != sent_.end() && !blank(it->second)) return it->second;
    return sanitizeOpenAICodexToolName(key);
  }
  // A name the table does not know comes back trimmed but otherwise unchanged, so a call to an
  // undeclared tool still reaches the caller.
  std::string original(std::string_view name) const {
    const std::string key(trim(name));
    if (key.empty()) return {};
    if (auto it = original_.find(key); it != original_.end() && !blank(it->second)) return it->second;
    return key;
  }

 private:
  std::map<std::string, std::string> sent_, original_;
};

// The message's own text goes first, then its blocks in order, with images written inline as data
// URLs. Blank text and blocks of other types are left out.
Json toCodexUserContent(const ChatMessage& m) {
  auto text_part = [](const std::string& text) { return Json{{"type", "input_text"}, {"text", text}}; };
  Json parts = Json::array();
  if (!m.ContentBlocks.empty()) {
    if (!blank(m.Content)) parts.push_back(text_part(m.Content));
    for (const ContentBlock& b : m.ContentBlocks) {
      if (b.Type == "text" && !blank(b.Text)) parts.push_back(text_part(b.Text));
      else if (b.Type == "image")
        parts.push_back(Json{{"type", "input_image"}, {"image_url", "data:" + b.MediaType + ";base64," + b.Data}});
    }
  }
  // The content array is never empty: when nothing qualified, the message text is sent as it is,
  // even if blank.
  if (parts.empty()) parts.push_back(text_part(m.Content));
  return parts;
}

// An empty result tells the body builder to leave the "text" field out, which happens when no
// format is set or when a schema format has no schema. A blank schema name is sent as "response".
std::optional<Json> toCodexTextFormat(const std::optional<ResponseFormat>& format) {
  if (!format) return std::nullopt;
  switch (format->Type) {
    case ResponseFormatType::Text: return Json{{"type", "text"}};
    case ResponseFormatType::JsonObject: return Json{{"type", "json_object"}};
    case ResponseFormatType::JsonSchema: {
      if (format->Schema.empty()) return std::nullopt;
      const std::string_view name = trim(format->Name);
      return Json{{"type", "json_schema"},
                  {"name", name.empty() ? "response" : std::string(name)},
                  {"schema", raw_json(format->Schema)},
                  {"strict", format->Strict}};
    }
  }
  return std::nullopt;
}

// The API refuses JSON object mode unless the input mentions JSON. System messages do not count
// here, because the builder moves them out of the input into the instructions. Content blocks are
// not searched, so a mention found just there still brings the hint.
bool needsCodexJSONHint(const std::vector<ChatMessage>& messages, const std::optional<ResponseFormat>& format) {
  if (!format || format->Type != ResponseFormatType::JsonObject) return false;
  for (const ChatMessage& m : messages) {
    if (trim_lower(m.Role) != "system" && lower(m.Content).find("json") != std::string::npos) return false;
  }
  return true;
}

// Maps the conversation to Responses input items in order, while system texts are collected apart.
// Messages with any other unknown role are dropped. It fails on a document block or on tool
// parameters that are not valid JSON, before anything is sent.
Expected<Json> buildOpenAICodexRequestBody(const std::vector<ChatMessage>& messages, const std::string& model,
                                           const openAICodexToolNameMap& names, const ChatOptions& options,
                                           const ClientConfig& config) {
  std::vector<std::string> instructions;
  Json input = Json::array();
  int generated = 0;
  for (const ChatMessage& m : messages) {
    for (const ContentBlock& b : m.ContentBlocks) {
      if (lower(b.Type) == "document") return fail(codex_error("build_request", {}, kPdfRefused));
    }
    const std::string role = trim_lower(m.Role);
    if (role == "system") {
      if (!blank(m.Content)) instructions.emplace_back(trim(m.Content));
    } else if (role == "user") {
      input.push_back(Json{{"role", "user"}, {"content", toCodexUserContent(m)}});
    } else if (role == "tool") {
      // A tool result is tied to its call by id, so one without an id has nothing to answer and is
      // skipped.
      if (blank(m.ToolCallID)) continue;
      input.push_back(Json{{"type", "function_call_output"},
                           {"call_id", std::string(trim(m.ToolCallID))},
                           {"output", blank(m.Content) ? std::string("(no output)") : m.Content}});
    } else if (role == "assistant") {
      // The assistant's text and its calls are separate items here, with the text placed before
      // the calls.
      if (!blank(m.Content)) {
        input.push_back(Json{{"type", "message"},
                             {"role", "assistant"},
                             {"status", "completed"},
                             {"content", Json::array({Json{{"type", "output_text"}, {"text", m.Content}}})}});
      }
      for (const ToolCall& call : m.ToolCalls) {
        const std::string name = names.outbound(call.Name);
        if (name.empty()) continue;
        std::string id(trim(call.ID));
        // The counter runs over the whole conversation, not per message, so two calls without ids
        // in different turns become "call_1" and "call_2".
        if (id.empty()) id = "call_" + std::to_string(++generated);
        const std::string_view args = trim(call.Arguments);
        input.push_back(Json{{"type", "function_call"},
                             {"call_id", id},
                             {"name", name},
                             {"arguments", args.empty() ? std::string("{}") : std::string(args)}});
      }
    }
  }
  if (needsCodexJSONHint(messages, options.ResponseFormat)) {
    input.push_back(Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "input_text"}, {"text", "Respond with a JSON object."}}})}});
  }
  // Streaming is fixed on because the reply is read solely as event lines; a plain JSON body would
  // yield no events.
  Json body{{"model", model}, {"store", false}, {"stream", true}, {"input", std::move(input)},
            {"include", Json::array({"reasoning.encrypted_content"})}};
  if (!instructions.empty()) {
    std::string joined;
    // Several system messages merge into one instructions text with a blank line between them.
    // Blank ones were dropped earlier, so no empty gaps appear.
    for (const std::string& text : instructions) joined += (joined.empty() ? "" : "\n\n") + text;
    body["instructions"] = std::move(joined);
  }
  if (std::string key = promptCacheKey(options.CacheKey); !key.empty()) body["prompt_cache_key"] = std::move(key);
  if (!options.Tools.empty()) {
    Json tools = Json::array();
    for (const toolschema::Schema& tool : options.Tools) {
      const std::string name = names.outbound(tool.Function.Name);
      if (name.empty()) continue;
      Json t{{"type", "function"}, {"name", name}, {"description", std::string(trim(tool.Function.Description))}};
      if (!tool.Function.Parameters.empty()) {
        auto params = parse_json(tool.Function.Parameters);
        // Parameters arrive as text and are decoded here so that a malformed schema fails locally,
        // with the tool's sent name in the error.
        if (!params) {
          return fail(codex_error("parse", errorf("decode tool parameters for %s: %w", name, params.error())));
        }
        t["parameters"] = raw_json(encode_json(*params));
      }
      tools.push_back(std::move(t));
    }
    body["tools"] = std::move(tools);
    const std::optional<ToolChoice> choice = options.ToolChoice ? options.ToolChoice : ToolChoice{};
    if (auto c = toOpenAICompatibleToolChoice(choice, kCodex, options.Tools)) body["tool_choice"] = std::move(*c);
    body["parallel_tool_calls"] = true;
  }
  if (auto format = toCodexTextFormat(options.ResponseFormat)) body["text"] = Json{{"format", std::move(*format)}};
  // An empty effort and "none" both leave the reasoning field out of the body.
  if (std::string effort = effectiveReasoningEffort(config, options); !effort.empty() && effort != "none") {
    body["reasoning"] = Json{{"effort", std::move(effort)}};
  }
  if (std::string tier = effectiveServiceTier(config, options); !tier.empty()) body["service_tier"] = std::move(tier);
  return body;
}

// Reads the three headers of one window, for example "x-codex-primary-used-percent". The keys must
// already be lowercase, which parseCodexRateLimitHeaders sees to. One header of the three is
// enough for a window; the missing fields stay 0.
std::optional<CodexRateLimitWindow> parseCodexWindow(const std::map<std::string, std::string>& headers,
                                                     const std::string& window) {
  const std::string prefix = "x-codex-" + window + "-";
  auto used = headers.find(prefix + "used-percent");
  auto minutes = headers.find(prefix + "window-minutes");
  auto reset = headers.find(prefix + "reset-after-seconds");
  if (used == headers.end() && minutes == headers.end() && reset == headers.end()) return std::nullopt;
  CodexRateLimitWindow w;
  auto number = [](auto it, auto end, auto& out) {
    if (it == end) return;
    const std::string& s = it->second;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole value must be a number. "12%" first parses as 12, but the leftover "%" resets it
    // to 0; likewise "300.5" minutes gives 0, since the integer parse stops at the point.
    if (ec != std::errc() || ptr != s.data() + s.size()) out = 0;
  };
  number(used, headers.end(), w.UsedPercent);
  number(minutes, headers.end(), w.WindowMinutes);
  number(reset, headers.end(), w.ResetAfterSeconds);
  return w;
}

std::optional<CodexRateLimitSnapshot> parseCodexRateLimitHeaders(const std::vector<lumetto::http::Header>& headers) {
  CodexRateLimitSnapshot s;
  for (const auto& h : headers) {
    const std::string name = lower(h.name);
    if (name.starts_with("x-codex-") && !s.RawHeaders.contains(name)) s.RawHeaders[name] = std::string(trim(h.value));
  }
  // With no such header there is no snapshot, so the caller keeps the previous one instead of
  // replacing it with an empty one.
  if (s.RawHeaders.empty()) return std::nullopt;
  s.CapturedAt = std::chrono::system_clock::now();
  s.Primary = parseCodexWindow(s.RawHeaders, "primary");
  s.Secondary = parseCodexWindow(s.RawHeaders, "secondary");
  return s;
}

// Counts are looked up under several names because they may stand at the top level or under
// "input_tokens_details". The top level wins when it is at least 1. If it has no cached count and
// the details say 800, the result is 800. A missing usage object gives a default Usage.
Usage parseOpenAICodexUsage(const JsonValue* usage) {
  Usage u;
  if (!usage || !usage->is_object()) return u;
  const JsonValue* details = member(*usage, "input_tokens_details");
  const bool has_details = details && details->is_object() && !details->empty();
  auto from_details = [&](std::string_view key) { return has_details ? getIntAny(member(*details, key)) : 0; };
  u.InputTokens = getIntAny(member(*usage, "input_tokens"));
  u.OutputTokens = getIntAny(member(*usage, "output_tokens"));
  u.CachedTokens = getIntAny(member(*usage, "cached_tokens"));
  if (u.CachedTokens < 1) u.CachedTokens = getIntAny(member(*usage, "input_cached_tokens"));
  if (u.CachedTokens < 1) u.CachedTokens = from_details("cached_tokens");
  u.CacheReadTokens = getIntAny(member(*usage, "cache_read_tokens"));
  if (u.CacheReadTokens < 1) u.CacheReadTokens = from_details("cache_read_tokens");
  u.CacheWriteTokens = getIntAny(member(*usage, "cache_write_tokens"));
  if (u.CacheWriteTokens < 1) u.CacheWriteTokens = from_details("cache_write_tokens");
  return u;
}

std::string extractOpenAICodexOutputText(const JsonValue& item) {
  if (trimmed_at(item, "type") != "message") return {};
  const JsonValue* content = member(item, "content");
  if (!content || !content->is_array()) return {};
  std::string out;
  for (const JsonValue& part : *content) {
    if (!part.is_object()) continue;
    const std::string type = trimmed_at(part, "type");
    // The text is taken untrimmed and joined without a separator, since spaces at the edges of a
    // part belong to the answer.
    if (type == "output_text" || type == "text") out += string_at(part, "text");
  }
  return out;
}

// Searches from the most direct place to the least: top-level "message", then "code", then the
// message inside "response.error". If all are blank, the whole event is returned as JSON so that
// the detail is not lost.
std::string extractOpenAICodexErrorMessage(const JsonValue& event) {
  for (std::string_view key : {"message", "code"}) {
    if (std::string v = trimmed_at(event, key); !v.empty()) return v;
  }
  if (const JsonValue* response = member(event, "response"); response && response->is_object()) {
    if (const JsonValue* error = member(*response, "error"); error && error->is_object()) {
      if (std::string v = trimmed_at(*error, "message"); !v.empty()) return v;
    }
  }
  if (event.is_object() && !event.empty()) return encode_json(event);
  return std::string(kCodex) + " request failed";
}

// The folding of one answer's event stream.
class CodexStream {
 public:
  // Both arguments are kept as references, so they must outlive the stream object.
  CodexStream(const ChatOptions& options, const openAICodexToolNameMap& names) : options_(options), names_(names) {}

  // Takes one raw line and returns whether to go on reading. False means either the normal end
  // marker or a failure, and the failed member tells the two apart.
  bool line(std::string_view raw) {
    const std::string_view l = trim(raw);
    // Other server-sent event lines, such as "event:" and blank separators, are skipped; the event
    // type is read from the JSON itself.
    if (!l.starts_with("data:")) return true;
    const std::string_view payload = trim(l.substr(5));
    if (payload.empty()) return true;
    if (payload == "[DONE]") return false;
    logLLMStreamPayload(kCodex, payload);
    auto event = parse_json(payload);
    // Valid JSON that is not an object, such as a number or an array, counts as a decoding
    // failure. A null is let through here and ignored below.
    if (event && !event->is_object() && !event->is_null()) {
      event = fail(Error::make(format("json: cannot unmarshal %s into an event object", event->type_name())));
    }
    if (!event) {
      failed = codex_error("parse", errorf("decode stream event: %w", event.error()));
      return false;
    }
    if (event->is_null()) return true;
    handle(*event);
    // The size is checked after the event is handled, so the piece that crosses the limit may
    // already have reached the callbacks. An error set by the event itself takes precedence.
    if (!failed) failed = checkReplySize(kCodex, text_.size() + reasoning_.size(), argumentBytes(calls_));
    return !failed;
  }

  // Moves the collected text and calls out of the stream, so call it once, after reading has ended
  // without failure.
  ChatResponse finish() {
    ChatResponse r;
    r.Message.Role = "assistant";
    r.Message.Content = std::move(text_);
    // The map is sorted by id, so the separate order list restores the order in which the calls
    // first appeared. A call that never got a name cannot be run and is left out.
    for (const std::string& id : order_) {
      if (!blank(calls_[id].Name)) r.Message.ToolCalls.push_back(std::move(calls_[id]));
    }
    r.Message.ReasoningContent = std::move(reasoning_);
    r.Usage = usage_;
    // The status reported by the service wins, even when there are tool calls. The two fixed words
    // serve when the stream brought no status.
    r.StopReason = !status_.empty() ? status_ : !r.Message.ToolCalls.empty() ? "tool_calls" : "stop";
    return r;
  }

  Error failed;
  bool delivered = false;  // something reached the caller's callbacks

 private:
  // Applies one event to the collected state. Event types without a branch here are ignored, so
  // unfamiliar ones do not break the stream.
  void handle(const JsonValue& event) {
    const std::string type = trimmed_at(event, "type");
    if (type == "response.output_text.delta") {
      add_text(string_at(event, "delta"));
    } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
      const std::string delta = string_at(event, "delta");
      if (delta.empty()) return;
      reasoning_ += delta;
      if (options_.OnReasoningDelta) {
        // Set before the callback runs, since from here on a retry could repeat output the caller
        // has seen.
        delivered = true;
        options_.OnReasoningDelta(delta);
      }
    } else if (type == "response.output_item.added" || type == "response.output_item.done") {
      const JsonValue* item = member(event, "item");
      if (!item || !item->is_object()) return;
      // Runs for both events: the first usually creates the call, and the second completes the
      // same entry.
      update_call(*item);
      if (type == "response.output_item.added") {
        const std::string name = trimmed_at(*item, "name");
        if (options_.OnToolCallStart && trimmed_at(*item, "type") == "function_call" && !name.empty()) {
          delivered = true;
          options_.OnToolCallStart(names_.original(name));
        }
      } else if (!text_seen_) {
        // Serves streams that send a finished message without deltas. Once any text has arrived
        // this is skipped, because the finished item would repeat what the deltas carried.
        add_text(extractOpenAICodexOutputText(*item));
      }
    } else if (type == "response.completed" || type == "response.done") {
      const JsonValue* response = member(event, "response");
      if (!response || !response->is_object()) return;
      usage_ = parseOpenAICodexUsage(member(*response, "usage"));
      if (std::string status = trimmed_at(*response, "status"); !status.empty()) status_ = std::move(status);
    } else if (type == "error" || type == "response.failed") {
      // Setting the error makes line return false, which ends the reading.
      failed = codex_error("request", Error::make(extractOpenAICodexErrorMessage(event)));
    }
  }

  void add_text(const std::string& piece) {
    if (piece.empty()) return;
    text_ += piece;
    text_seen_ = true;
    if (options_.OnDelta) {
      delivered = true;
      options_.OnDelta(piece);
    }
  }

  // Creates or updates a call under its "call_id", or under "id" when that is blank. An item with
  // neither is ignored, as a later tool result could not refer to it.
  void update_call(const JsonValue& item) {
    if (trimmed_at(item, "type") != "function_call") return;
    std::string id = trimmed_at(item, "call_id");
    if (id.empty()) id = trimmed_at(item, "id");
    if (id.empty()) return;
    auto [it, added] = calls_.try_emplace(id);
    if (added) {
      it->second.ID = id;
      order_.push_back(id);
    }
    if (std::string name = trimmed_at(item, "name"); !name.empty()) it->second.Name = names_.original(name);
    // Arguments replace the earlier value rather than extend it, because an item carries them
    // whole. An empty value leaves what is already there.
    if (std::string args = string_at(item, "arguments"); !args.empty()) it->second.Arguments = std::move(args);
  }

  const ChatOptions& options_;
  const openAICodexToolNameMap& names_;
  std::string text_, reasoning_, status_;
  bool text_seen_ = false;
  std::map<std::string, ToolCall> calls_;
  std::vector<std::string> order_;
  Usage usage_;
};

// Recognises a reset HTTP/2 stream by its wording, as there is no error code to test here. The
// text is lowercased first, so "INTERNAL_ERROR" matches the first pattern.
bool isOpenAICodexRetryableStreamError(const Error& error) {
  if (!error) return false;
  const std::string text = trim_lower(error.text());
  return !text.empty() && (text.find("internal_error") != std::string::npos ||
                           text.find("stream error: stream id") != std::string::npos ||
                           text.find("received from peer") != std::string::npos);
}

}  // namespace

// The settings fixed at construction. The client's methods read them without the mutex, so
// changing one later would need locking.
struct OpenAICodexClient::Fields {
  std::string baseURL, model, authMode, oauthProvider, apiKey;
  auth::ProviderAuthConfig authConfig;
  ClientConfig config;
  http::Client httpClient;
  codexCredentialResolver resolveCredential;
  codexCredentialRefresher refreshCredential;
};

OpenAICodexClient::OpenAICodexClient(Fields fields) : f_(std::make_unique<Fields>(std::move(fields))) {}
// Defined here because the header sees Fields as an incomplete type, which the unique_ptr could
// not delete there.
OpenAICodexClient::~OpenAICodexClient() = default;

// Adds just the part of the path that is missing: "/api/" and "/api/codex" both become
// "/api/codex/responses", and a complete URL is returned unchanged apart from trailing slashes.
std::string resolveOpenAICodexResponsesURL(std::string_view base_url) {
  std::string_view base = trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (url.ends_with("/codex/responses")) return url;
  if (url.ends_with("/codex")) return url + "/responses";
  return url + "/codex/responses";
}

Expected<std::unique_ptr<OpenAICodexClient>> newOpenAICodexClientWithAuthConfig(
    std::string_view base_url, std::string_view model, std::string_view provider, std::string_view auth_mode,
    std::string_view oauth_provider, std::string_view api_key, std::string_view codex_home,
    codexCredentialResolver resolver, codexCredentialRefresher refresher, ClientConfig config) {
  auto or_default = [](std::string_view v, std::string_view fallback) {
    std::string s = trim_lower(v);
    return s.empty() ? std::string(fallback) : s;
  };
  auth::ProviderAuthConfig ac{.Provider = or_default(provider, kCodex),
                              .AuthMode = or_default(auth_mode, "oauth"),
                              .OAuthProvider = or_default(oauth_provider, kCodex),
                              .APIKey = std::string(trim(api_key)),
                              .CodexHome = std::string(trim(codex_home))};
  auto url = requireConfiguredValue(kCodex, "base url", base_url);
  if (!url) return fail(std::move(url).error());
  auto chosen = requireConfiguredValue(kCodex, "model", model);
  if (!chosen) return fail(std::move(chosen).error());
  if (Status invalid = ValidateProviderAuthMode(kCodex, ac.AuthMode)) return fail(invalid);
  std::string_view base = *url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The key enters the process-wide registry of secrets before the resolver runs or a request is
  // made.
  secrets::process_registry().Add(ac.APIKey);
  OpenAICodexClient::Fields f{.baseURL = std::string(base),
           .model = *chosen,
           .authMode = ac.AuthMode,
           .oauthProvider = ac.OAuthProvider,
           .apiKey = ac.APIKey,
           .authConfig = ac,
           .config = config,
           .httpClient = http::Client(config.HTTPTimeout),
           .resolveCredential = std::move(resolver),
           .refreshCredential = std::move(refresher)};
  // The settings are captured by value, because the function lives on in the client after this
  // call has returned.
  if (!f.resolveCredential) f.resolveCredential = [ac] { return auth::ResolveProviderCredential(ac); };
  if (!f.refreshCredential) {
    f.refreshCredential = [ac](const Context& ctx, const auth::CodexCredential& current) {
      return auth::RefreshProviderCredential(ctx, ac, current, {.TokenURL = "", .HTTPClient = nullptr, .PersistSource = true});
    };
  }
  auto client = std::make_unique<OpenAICodexClient>(std::move(f));
  // Resolving now makes a missing sign-in fail at construction rather than in the first chat. Once
  // stored, the credential is what getCredential returns, so the resolver is not asked again.
  auto credential = client->getCredential();
  if (!credential) return fail(std::move(credential).error());
  client->setOverrideCredential(*credential);
  return client;
}

// Returns a copy, so a renewal on another thread cannot change a credential in use. The lock is
// released before the resolver runs, which keeps a slow lookup from blocking others.
Expected<auth::CodexCredential> OpenAICodexClient::getCredential() const {
  {
    std::shared_lock lock(mu_);
    if (overrideCred_) return *overrideCred_;
  }
  auto credential = f_->resolveCredential();
  if (!credential) return credential;
  // The account id is sent as a header with each request; when the source does not give one, it is
  // read from the access token.
  if (blank(credential->AccountID)) credential->AccountID = auth::ParseCodexAccountIDFromJWT(credential->AccessToken);
  return credential;
}

void OpenAICodexClient::setOverrideCredential(const auth::CodexCredential& credential) {
  secrets::process_registry().Add(credential.AccessToken);
  secrets::process_registry().Add(credential.RefreshToken);
  std::unique_lock lock(mu_);
  overrideCred_ = credential;
}

void OpenAICodexClient::setLastRateLimit(const CodexRateLimitSnapshot& snapshot) {
  std::function<void(const CodexRateLimitSnapshot&)> observer;
  {
    std::unique_lock lock(mu_);
    lastRateLimit_ = snapshot;
    // The observer is copied under the lock and called after it is released. It may therefore call
    // lastRateLimit or replace itself without deadlock, but a replaced observer can still receive
    // a call already under way.
    observer = rateLimitObserver_;
  }
  if (observer) observer(snapshot);
}

std::optional<CodexRateLimitSnapshot> OpenAICodexClient::lastRateLimit() const {
  std::shared_lock lock(mu_);
  return lastRateLimit_;
}

// The stored snapshot is not replayed to a new observer; it hears of the next one. An empty
// function turns the notices off.
void OpenAICodexClient::setRateLimitObserver(std::function<void(const CodexRateLimitSnapshot&)> observer) {
  std::unique_lock lock(mu_);
  rateLimitObserver_ = std::move(observer);
}

Expected<ChatResponse> OpenAICodexClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                               const ChatOptions& options) {
  auto credential = getCredential();
  if (!credential) return fail(codex_error("auth", std::move(credential).error()));
  return chatWithCredential(ctx, messages, options, std::move(*credential), true, true);
}

// The two flags are budgets for one chat: a single credential renewal and a single retry. The loop
// repeats after a renewal, and the retry is a recursive call with its budget spent.
Expected<ChatResponse> OpenAICodexClient::chatWithCredential(const Context& ctx,
                                                             const std::vector<ChatMessage>& messages,
                                                             const ChatOptions& options,
                                                             auth::CodexCredential credential, bool allow_refresh,
                                                             bool allow_retry) {
  const openAICodexToolNameMap names(options.Tools);
  auto body = buildOpenAICodexRequestBody(messages, f_->model, names, options, f_->config);
  if (!body) {
    const Error& e = body.error();
    // An error already marked "parse" passes as it is, so it is not wrapped twice. Others, such as
    // the refused document, are wrapped as the cause.
    if (const ProviderError* p = e.find<ProviderError>(); p && p->Operation == "parse") return fail(e);
    return fail(codex_error("parse", e));
  }
  const std::string encoded = encode_json(*body);
  logLLMPayload(kCodex, "llm request payload", encoded);
  const std::string url = resolveOpenAICodexResponsesURL(f_->baseURL);
  logChatRequestStart(kCodex, f_->model, url, messages.size(), true, options.Tools.size(),
                      to_string(options.ToolChoice));
  // A long answer may stream for longer than the configured timeout, so that limit is lifted for
  // this request.
  const http::Client stream_client = f_->httpClient.WithoutTimeout();
  bool refreshed = false;

  for (;;) {
    // A fresh stream for each pass, so nothing from a refused attempt leaks into the next answer.
    CodexStream stream(options, names);
    http::Request request;
    request.Method = "POST";
    request.URL = url;
    request.Body = encoded;
    request.Header = {{"Authorization", "Bearer " + credential.AccessToken},
                      {"Content-Type", "application/json"},
                      {"Openai-Beta", "responses=experimental"},
                      {"Originator", "vesk"}};
    if (!blank(credential.AccountID)) request.Header.emplace_back("Chatgpt-Account-Id", std::string(trim(credential.AccountID)));
    request.Header.emplace_back("Accept", "text/event-stream");
    auto response = readStreamLines(kCodex, 1024, 1 << 20, [&](std::string_view l) { return stream.line(l); },
                                    [&](const http::BodyChunk& on_body) {
                                      return doRawPreparedRequest(ctx, request, kCodex, &stream_client, &on_body);
                                    });
    if (response) {
      // Done before the status is checked, so refused requests update the rate limits too.
      if (auto snapshot = parseCodexRateLimitHeaders(response->Header)) setLastRateLimit(*snapshot);
      const int status = response->StatusCode;
      // Renewal needs OAuth mode and a refresh token, and happens once. A second refusal falls
      // through to the status check and is returned as an error.
      if ((status == 401 || status == 403) && allow_refresh && !refreshed && f_->authMode == "oauth" &&
          !blank(credential.RefreshToken)) {
        auto renewed = f_->refreshCredential(ctx, credential);
        if (!renewed) return fail(codex_error("auth", std::move(renewed).error()));
        if (blank(renewed->AccountID)) renewed->AccountID = auth::ParseCodexAccountIDFromJWT(renewed->AccessToken);
        setOverrideCredential(*renewed);
        // The Authorization header is built from this local copy, so it must be updated along with
        // the stored credential before the loop repeats.
        credential = std::move(*renewed);
        refreshed = true;
        continue;
      }
      if (Status bad = checkHTTPStatus(*response, kCodex)) return fail(bad);
    }
    // The stream's own error comes first: it holds the real cause, while the transport may report
    // success or just that reading stopped.
    Error failed = stream.failed ? stream.failed : response ? Error() : response.error();
    if (!failed) {
      ChatResponse r = stream.finish();
      log::debug("llm stream complete", {{"provider", kCodex},
                                         {"input_tokens", r.Usage.InputTokens},
                                         {"output_tokens", r.Usage.OutputTokens},
                                         {"tool_calls", r.Message.ToolCalls.size()}});
      return r;
    }
    // A retry would show the caller the same text twice: only a silent failure is retried.
    if (allow_retry && !stream.delivered && isOpenAICodexRetryableStreamError(failed)) {
      // Passes on what is left of the budgets, so one chat makes at most three requests: for
      // example a 401, a renewed attempt that breaks midway, and a final retry that may neither
      // renew nor retry.
      return chatWithCredential(ctx, messages, options, std::move(credential), allow_refresh && !refreshed, false);
    }
    return fail(failed);
  }
}

Json to_json(const CodexRateLimitSnapshot& s) {
  auto window = [](const CodexRateLimitWindow& w) {
    Json out{{"used_percent", w.UsedPercent}};
    // Zero also stands for a missing or unreadable header, so these two fields are omitted then,
    // while the used percentage is written even at 0.
    if (w.WindowMinutes != 0) out["window_minutes"] = w.WindowMinutes;
    if (w.ResetAfterSeconds != 0) out["reset_after_seconds"] = w.ResetAfterSeconds;
    return out;
  };
  Json out = Json::object();
  if (s.Primary) out["primary"] = window(*s.Primary);
  if (s.Secondary) out["secondary"] = window(*s.Secondary);
  if (!s.RawHeaders.empty()) out["raw_headers"] = json_object(s.RawHeaders);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.CapturedAt.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fills the local struct instead of the shared static one gmtime uses, so concurrent calls do
  // not disturb each other. The result is UTC, as the "Z" in the format states.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out["captured_at"] = buf;
  return out;
}

}  // namespace lumetto::vesk::llm
