#include "vesk/openai.h"

#include <algorithm>
#include <set>

#include "vesk/defaults.h"
#include "vesk/factory.h"
#include "vesk/log.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

Error openai_error(const std::string& label, const char* operation, Error cause) {
  return make_provider_error(ProviderError{label, operation, 0, "", std::move(cause)});
}

Json openai_text_part(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json content_of(const ChatMessage& m) {
  if (m.ContentBlocks.empty()) return m.Content;
  Json parts = Json::array();
  if (!blank(m.Content)) parts.push_back(openai_text_part(m.Content));
  for (const ContentBlock& b : m.ContentBlocks) {
    if (b.Type == "text" && !blank(b.Text)) {
      parts.push_back(openai_text_part(b.Text));
    } else if (b.Type == "image") {
      parts.push_back(Json{{"type", "image_url"},
                           {"image_url", Json{{"url", "data:" + b.MediaType + ";base64," + b.Data}}}});
    }
  }
  if (parts.empty()) return m.Content;
  return parts;
}

Json wire_message(const ChatMessage& m, std::string_view tool_call_id, bool kimi) {
  Json out{{"role", m.Role}, {"content", content_of(m)}};
  Json calls = Json::array();
  for (const ToolCall& call : m.ToolCalls) {
    const std::string_view id = trim(call.ID);
    const std::string_view name = trim(call.Name);
    if (id.empty() || name.empty()) continue;
    calls.push_back(Json{{"id", std::string(id)},
                         {"type", "function"},
                         {"function", Json{{"name", std::string(name)},
                                           {"arguments", sanitizeToolArgumentsJSON(call.Arguments)}}}});
  }
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  if (!tool_call_id.empty()) out["tool_call_id"] = std::string(tool_call_id);
  if (kimi && m.Role == "assistant" && !m.ToolCalls.empty() && !m.ReasoningContent.empty()) {
    out["reasoning_content"] = m.ReasoningContent;
  }
  return out;
}

// Leading system messages (two or more, without content blocks) become one, their
// non-blank texts joined by a blank line.
std::vector<const ChatMessage*> mergeLeadingSystemMessages(const std::vector<ChatMessage>& messages,
                                                           ChatMessage& merged) {
  std::size_t run = 0;
  while (run < messages.size() && trim(messages[run].Role) == "system" && messages[run].ContentBlocks.empty()) ++run;
  std::vector<const ChatMessage*> out;
  out.reserve(messages.size());
  std::size_t rest = 0;
  if (run >= 2) {
    merged = messages[0];
    merged.Content.clear();
    for (std::size_t i = 0; i < run; ++i) {
      if (blank(messages[i].Content)) continue;
      if (!merged.Content.empty()) merged.Content += "\n\n";
      merged.Content += messages[i].Content;
    }
    out.push_back(&merged);
    rest = run;
  }
  for (std::size_t i = rest; i < messages.size(); ++i) out.push_back(&messages[i]);
  return out;
}

Json toOpenAIWireMessages(const std::vector<ChatMessage>& messages, bool kimi) {
  Json out = Json::array();
  if (messages.empty()) return out;
  ChatMessage merged;
  const std::vector<const ChatMessage*> list = mergeLeadingSystemMessages(messages, merged);
  std::set<std::string_view> declared;
  for (const ChatMessage* m : list) {
    if (trim(m->Role) != "assistant") continue;
    for (const ToolCall& call : m->ToolCalls) {
      if (!blank(call.ID) && !blank(call.Name)) declared.insert(trim(call.ID));
    }
  }
  // A result sent again for the same call stands for every earlier one.
  std::map<std::string_view, const ChatMessage*> latest;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (trim((*it)->Role) == "tool" && !blank((*it)->ToolCallID)) latest.try_emplace(trim((*it)->ToolCallID), *it);
  }
  for (const ChatMessage* m : list) {
    if (trim(m->Role) != "tool") {
      out.push_back(wire_message(*m, "", kimi));
      continue;
    }
    const std::string_view id = trim(m->ToolCallID);
    if (!declared.contains(id)) continue;
    out.push_back(wire_message(*latest.at(id), id, kimi));
  }
  return out;
}

std::optional<Json> toOpenAIResponseFormat(const std::optional<ResponseFormat>& format) {
  if (!format) return std::nullopt;
  switch (format->Type) {
    case ResponseFormatType::Text: return Json{{"type", "text"}};
    case ResponseFormatType::JsonObject: return Json{{"type", "json_object"}};
    case ResponseFormatType::JsonSchema: {
      if (blank(format->Schema)) return std::nullopt;
      const std::string_view name = trim(format->Name);
      Json schema{{"name", name.empty() ? std::string("response") : std::string(name)},
                  {"schema", raw_json(format->Schema)}};
      if (format->Strict) schema["strict"] = true;
      return Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
  }
  return std::nullopt;
}

// The service's usage counts as they came, and as the library counts them.
struct WireUsage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  Usage usage;
};

WireUsage read_usage(Decoder& d, const JsonValue& u) {
  WireUsage out;
  out.prompt = d.integer(u, "prompt_tokens");
  out.completion = d.integer(u, "completion_tokens");
  const std::int64_t total = d.integer(u, "total_tokens");
  std::int64_t details_cached = 0;
  if (const JsonValue* details = d.object(u, "prompt_tokens_details")) details_cached = d.integer(*details, "cached_tokens");
  const std::int64_t cached = d.integer(u, "cached_tokens");
  out.usage.InputTokens = out.prompt;
  out.usage.OutputTokens = std::max(out.completion, total - out.prompt);
  out.usage.CachedTokens = details_cached != 0 ? details_cached : cached;
  out.usage.CacheReadTokens = d.integer(u, "cache_read_tokens");
  out.usage.CacheWriteTokens = d.integer(u, "cache_write_tokens");
  return out;
}

// The first of the choices when it is an object, else null.
const JsonValue* first_choice(const JsonValue* choices) {
  if (!choices || choices->empty() || !(*choices)[0].is_object()) return nullptr;
  return &(*choices)[0];
}

// The text of an error chunk, or empty for a chunk that is no error.
std::string openAIStreamError(std::string_view event, const JsonValue* error, std::string_view message,
                              std::string_view payload) {
  const bool has_error = error && !error->is_null();
  if (!has_error && event != "error") return {};
  if (has_error) {
    if (error->is_object()) {
      if (const JsonValue* m = member(*error, "message"); m && m->is_string() && !blank(m->get_ref<const std::string&>())) {
        return std::string(trim(m->get_ref<const std::string&>()));
      }
    } else if (error->is_string() && !blank(error->get_ref<const std::string&>())) {
      return std::string(trim(error->get_ref<const std::string&>()));
    }
  }
  if (!blank(message)) return std::string(trim(message));
  return std::string(payload);
}

void log_result(const char* message, const std::string& label, const ChatResponse& r, std::int64_t input,
                std::int64_t output) {
  log::debug(message, {{"provider", label},
                       {"assistant_len", r.Message.Content.size()},
                       {"tool_call_count", r.Message.ToolCalls.size()},
                       {"input_tokens", input},
                       {"output_tokens", output},
                       {"stop_reason", r.StopReason}});
}

// What a stream has gathered so far.
class OpenAiStream {
 public:
  OpenAiStream(const std::string& label, const ChatOptions& options) : label_(label), options_(options) {}

  // One line of the event stream; false ends it.
  bool line(std::string_view raw) {
    const std::string_view l = trim(raw);
    if (l.empty()) {
      event_.clear();
      return true;
    }
    if (l.starts_with("event:")) {
      event_ = std::string(trim(l.substr(6)));
      return true;
    }
    if (!l.starts_with("data:")) return true;
    const std::string_view payload = trim(l.substr(5));
    if (payload == "[DONE]") return false;
    if (payload.empty()) return true;
    logLLMStreamPayload(label_, payload);
    failed = handle(payload);
    if (!failed) failed = checkReplySize(label_, content_.size() + reasoning_.size(), argumentBytes(calls_));
    return !failed;
  }

  ChatResponse finish() {
    ChatResponse r;
    r.Message.Role = "assistant";
    r.Message.Content = std::move(content_);
    r.Message.ToolCalls = orderedToolCalls(std::move(calls_));
    r.Message.ReasoningContent = std::move(reasoning_);
    r.Usage = usage_;
    r.StopReason = std::move(stop_reason_);
    return r;
  }

  Error failed;

 private:
  Status handle(std::string_view payload) {
    auto value = parse_json(payload);
    if (value && !value->is_object() && !value->is_null()) value = fail(Error::make("json: cannot unmarshal a non-object chunk"));
    if (!value) {
      if (event_ == "error") return openai_error(label_, "stream", Error::make(std::string(payload)));
      return openai_error(label_, "parse", errorf("decode stream response: %w", value.error()));
    }
    const JsonValue& chunk = *value;
    Decoder d;
    const std::string message = d.text(chunk, "message");
    const JsonValue* usage = d.object(chunk, "usage");
    const JsonValue* choices = d.array(chunk, "choices");
    const JsonValue* choice = first_choice(choices);
    if (d.error()) return openai_error(label_, "parse", errorf("decode stream response: %w", d.error()));
    if (std::string error = openAIStreamError(event_, member(chunk, "error"), message, payload); !error.empty()) {
      return openai_error(label_, "stream", Error::make(std::move(error)));
    }
    if (usage) {
      Usage counts = read_usage(d, *usage).usage;
      if (d.error()) return openai_error(label_, "parse", errorf("decode stream response: %w", d.error()));
      usage_ = counts;
    }
    if (!choice) return {};
    if (const JsonValue* u = d.object(*choice, "usage")) usage_ = read_usage(d, *u).usage;
    const JsonValue* delta = d.object(*choice, "delta");
    std::string text, reasoning;
    const JsonValue* fragments = nullptr;
    if (delta) {
      text = d.text(*delta, "content");
      reasoning = d.text(*delta, "reasoning_content");
      fragments = d.array(*delta, "tool_calls");
    }
    const std::string finish_reason = d.text(*choice, "finish_reason");
    struct Fragment {
      std::int64_t index;
      std::string id, name, arguments;
    };
    std::vector<Fragment> pieces;
    if (fragments) {
      for (const JsonValue& f : *fragments) {
        Fragment piece{d.integer(f, "index"), d.text(f, "id"), "", ""};
        if (const JsonValue* function = d.object(f, "function")) {
          piece.name = d.text(*function, "name");
          piece.arguments = d.text(*function, "arguments");
        }
        pieces.push_back(std::move(piece));
      }
    }
    if (d.error()) return openai_error(label_, "parse", errorf("decode stream response: %w", d.error()));

    content_ += text;
    if (!reasoning.empty()) {
      reasoning_ += reasoning;
      logStreamDelta(label_, "llm stream reasoning delta", reasoning);
      if (options_.OnReasoningDelta) options_.OnReasoningDelta(reasoning);
    }
    for (Fragment& piece : pieces) {
      ToolCall& call = calls_[piece.index];
      if (!piece.name.empty()) {
        const bool first = call.Name.empty();
        call.Name = std::move(piece.name);
        if (first && options_.OnToolCallStart) options_.OnToolCallStart(call.Name);
      }
      call.Arguments += piece.arguments;
      if (!piece.id.empty()) call.ID = std::move(piece.id);
    }
    if (!text.empty()) {
      logStreamDelta(label_, "llm stream delta", text);
      options_.OnDelta(text);
    }
    if (!finish_reason.empty()) stop_reason_ = finish_reason;
    return {};
  }

  const std::string& label_;
  const ChatOptions& options_;
  std::string event_;
  std::string content_;
  std::string reasoning_;
  std::map<std::int64_t, ToolCall> calls_;
  Usage usage_;
  std::string stop_reason_;
};

Expected<ChatResponse> chatNonStreaming(const std::string& label, const http::Response& response) {
  logLLMResponsePayload(label, response.StatusCode, response.Body);
  auto value = parse_json(response.Body);
  if (value && !value->is_object() && !value->is_null()) value = fail(Error::make("json: cannot unmarshal a non-object reply"));
  if (!value) return fail(openai_error(label, "parse", errorf("decode response: %w", value.error())));
  Decoder d;
  const JsonValue* choices = d.array(*value, "choices");
  const JsonValue* usage = d.object(*value, "usage");
  WireUsage counts = usage ? read_usage(d, *usage) : WireUsage();
  ChatResponse r;
  r.Message.Role = "assistant";
  const JsonValue* choice = first_choice(choices);
  if (choice) {
    if (const JsonValue* message = d.object(*choice, "message")) {
      r.Message.Content = d.text(*message, "content");
      r.Message.ReasoningContent = d.text(*message, "reasoning_content");
      if (const JsonValue* calls = d.array(*message, "tool_calls")) {
        for (const JsonValue& c : *calls) {
          ToolCall call{d.text(c, "id"), "", "", ""};
          if (const JsonValue* function = d.object(c, "function")) {
            call.Name = d.text(*function, "name");
            call.Arguments = d.text(*function, "arguments");
          }
          if (!blank(call.Name)) r.Message.ToolCalls.push_back(std::move(call));
        }
      }
    }
    r.StopReason = d.text(*choice, "finish_reason");
  }
  if (d.error()) return fail(openai_error(label, "parse", errorf("decode response: %w", d.error())));
  if (!choices || choices->empty()) {
    return fail(openai_error(label, "parse", errorf("%s response has no choices", label)));
  }
  r.Usage = counts.usage;
  log_result("llm response parsed", label, r, counts.prompt, counts.completion);
  return r;
}

}  // namespace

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

namespace lumetto::vesk::llm {

OpenAICompatibleClient::OpenAICompatibleClient(std::string label, std::string_view base_url, std::string api_key,
                                               std::string model, ClientConfig config)
    : label_(std::move(label)), apiKey_(std::move(api_key)), model_(std::move(model)), config_(std::move(config)),
      httpClient_(config_.HTTPTimeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  baseURL_ = std::string(base_url);
  secrets::process_registry().Add(apiKey_);
}

Expected<std::unique_ptr<Client>> newOpenAICompatibleClientWithConfig(std::string label, std::string_view base_url,
                                                                      std::string_view api_key,
                                                                      std::string_view model, ClientConfig config) {
  auto url = requireConfiguredValue(label, "base url", base_url);
  if (!url) return fail(std::move(url).error());
  auto key = requireConfiguredValue(label, "api key", api_key);
  if (!key) return fail(std::move(key).error());
  auto chosen = requireConfiguredValue(label, "model", model);
  if (!chosen) return fail(std::move(chosen).error());
  return std::unique_ptr<Client>(std::make_unique<OpenAICompatibleClient>(std::move(label), *url, std::move(*key),
                                                                          std::move(*chosen), std::move(config)));
}

Expected<Json> OpenAICompatibleClient::buildChatRequest(const std::vector<ChatMessage>& messages,
                                                        const ChatOptions& options, bool stream) const {
  for (const ChatMessage& m : messages) {
    for (const ContentBlock& b : m.ContentBlocks) {
      if (lower(b.Type) == "document") {
        return fail(make_provider_error(ProviderError{label_, "build_request", 0, kPdfRefused, {}}));
      }
    }
  }
  const bool kimi = label_ == "kimi";
  Json body{{"model", model_}, {"messages", toOpenAIWireMessages(messages, kimi)}};
  if (config_.MaxTokens > 0) body["max_tokens"] = config_.MaxTokens;
  if (label_ != "gemini" && !(kimi && !options.Tools.empty())) {
    if (std::string effort = effectiveReasoningEffort(config_, options); !effort.empty() && effort != "none") {
      body["reasoning_effort"] = std::move(effort);
    }
    if (std::string tier = effectiveServiceTier(config_, options); !tier.empty()) body["service_tier"] = std::move(tier);
  }
  if (std::string key = promptCacheKey(options.CacheKey);
      !key.empty() && llmdefaults::Supports(trim_lower(label_), "prompt_cache_key")) {
    body["prompt_cache_key"] = std::move(key);
  }
  if (!options.Tools.empty()) {
    Json tools = Json::array();
    for (const toolschema::Schema& tool : options.Tools) tools.push_back(toolschema::to_json(tool));
    body["tools"] = std::move(tools);
    if (auto choice = toOpenAICompatibleToolChoice(options.ToolChoice, label_, options.Tools)) {
      body["tool_choice"] = std::move(*choice);
    }
  }
  if (auto format = toOpenAIResponseFormat(options.ResponseFormat)) body["response_format"] = std::move(*format);
  if (stream) {
    body["stream"] = true;
    if (!kimi) body["stream_options"] = Json{{"include_usage", true}};
  }
  return body;
}

Expected<ChatResponse> OpenAICompatibleClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                                    const ChatOptions& options) {
  const std::string url = baseURL_ + "/chat/completions";
  const bool stream = static_cast<bool>(options.OnDelta);
  logChatRequestStart(label_, model_, url, messages.size(), stream, options.Tools.size(),
                      to_string(options.ToolChoice));
  auto body = buildChatRequest(messages, options, stream);
  if (!body) return fail(std::move(body).error());
  const Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}};
  if (!stream) {
    auto response = executeJSONChatRequest(ctx, label_, url, headers, *body, &httpClient_);
    if (!response) return fail(std::move(response).error());
    return chatNonStreaming(label_, *response);
  }
  OpenAiStream state(label_, options);
  Status failed = streamJSONChatRequest(ctx, label_, url, headers, *body, &httpClient_, 1024,
                                        [&](std::string_view line) { return state.line(line); });
  if (state.failed) return fail(state.failed);
  if (failed) return fail(failed);
  ChatResponse r = state.finish();
  log_result("llm stream complete", label_, r, r.Usage.InputTokens, r.Usage.OutputTokens);
  return r;
}

}  // namespace lumetto::vesk::llm
