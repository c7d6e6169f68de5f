/*
 * Turns a chat into a request for the Anthropic Messages API and the answer back into a
 * ChatResponse. Chat builds the body with buildChatRequest, then either parses one JSON reply or,
 * when the caller set OnDelta, feeds the event stream line by line to an AnthropicStream, which
 * gathers text, thinking and tool calls by block index until `finish` assembles them. Both paths
 * fill the same response fields. The body also carries cache breakpoints, shared out between
 * system text, tools and messages, and a thinking setting that depends on the model.
 */
#include "vesk/anthropic.h"

#include <algorithm>
#include <map>

#include "vesk/defaults.h"
#include "vesk/factory.h"
#include "vesk/log.h"
#include "vesk/openai.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

constexpr const char* kAnthropic = "anthropic";

Error anthropic_error(const char* operation, Error cause) {
  return make_provider_error(ProviderError{kAnthropic, operation, 0, "", std::move(cause)});
}

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

Json source_block(const char* type, const ContentBlock& block) {
  return Json{{"type", type},
              {"source", Json{{"type", "base64"}, {"media_type", block.MediaType}, {"data", block.Data}}}};
}

// A JSON object from the arguments, as the service wants tool inputs.
Json arguments_object(const std::string& arguments) {
  // Starts as an object, so a call without arguments still sends {} and not null. Each value is
  // encoded and parsed again to become a Json.
  Json out = Json::object();
  for (auto& [key, value] : parseToolArgumentsObject(arguments)) out[key] = Json::parse(encode_json(value));
  return out;
}

// The API has no tool role: a result travels as a user message whose block names the call it
// answers. A blank id gets a fixed text, so the field is never empty.
Json tool_result_message(const ChatMessage& m) {
  const std::string_view id = trim(m.ToolCallID);
  Json block{{"type", "tool_result"},
             {"tool_use_id", id.empty() ? std::string("tool_call_missing") : std::string(id)},
             {"content", m.Content}};
  return Json{{"role", "user"}, {"content", Json::array({std::move(block)})}};
}

Json assistant_message(const ChatMessage& m) {
  Json blocks = Json::array();
  // Thinking goes back only together with tool calls, and ahead of the text and the tool_use
  // blocks. Thinking without its signature, or redacted thinking without its data, is left out.
  if (!m.ToolCalls.empty()) {
    for (const ReasoningBlock& r : m.ReasoningBlocks) {
      if (r.Type == "thinking" && !blank(r.Signature)) {
        blocks.push_back(Json{{"type", "thinking"}, {"thinking", r.Text}, {"signature", r.Signature}});
      } else if (r.Type == "redacted_thinking" && !blank(r.Data)) {
        blocks.push_back(Json{{"type", "redacted_thinking"}, {"data", r.Data}});
      }
    }
    if (!blank(m.Content)) blocks.push_back(text_block(m.Content));
    for (std::size_t i = 0; i < m.ToolCalls.size(); ++i) {
      const ToolCall& call = m.ToolCalls[i];
      if (blank(call.Name)) continue;
      const std::string_view id = trim(call.ID);
      // The made-up id uses the position in ToolCalls, counting skipped calls: if the first call
      // has no name and the second no id, the second becomes tool_call_1.
      blocks.push_back(Json{{"type", "tool_use"},
                            {"id", id.empty() ? "tool_call_" + std::to_string(i) : std::string(id)},
                            {"name", call.Name},
                            {"input", arguments_object(call.Arguments)}});
    }
  }
  // Reached without tool calls, and also when every block was filtered out; the content then goes
  // as a plain string.
  if (blocks.empty()) return Json{{"role", "assistant"}, {"content", m.Content}};
  return Json{{"role", "assistant"}, {"content", std::move(blocks)}};
}

Json plain_message(const ChatMessage& m) {
  if (m.ContentBlocks.empty()) return Json{{"role", m.Role}, {"content", m.Content}};
  Json blocks = Json::array();
  if (!blank(m.Content)) blocks.push_back(text_block(m.Content));
  for (const ContentBlock& b : m.ContentBlocks) {
    if (b.Type == "text" && !blank(b.Text)) {
      blocks.push_back(text_block(b.Text));
    } else if (b.Type == "image") {
      blocks.push_back(source_block("image", b));
    } else if (b.Type == "document") {
      blocks.push_back(source_block("document", b));
    }
  }
  // Blocks that are blank or of another type are skipped, so the list may end up empty; the
  // message text, even if blank, then keeps it from being sent as an empty list.
  if (blocks.empty()) blocks.push_back(text_block(m.Content));
  return Json{{"role", m.Role}, {"content", std::move(blocks)}};
}

// Puts a cache breakpoint on the message's last block; false when it cannot.
bool mark_breakpoint(Json& message) {
  Json& content = message["content"];
  if (content.is_array()) {
    // Refusing a message that ends in a tool call costs nothing: the caller counts only successes
    // and goes on to an earlier message.
    if (content.empty() || content.back().value("type", "") == "tool_use") return false;
    content.back()["cache_control"] = ephemeral();
    return true;
  }
  if (content.is_string() && !blank(content.get_ref<const std::string&>())) {
    // A plain string has no place for cache_control, so it is rewritten as a list with one text
    // block.
    Json block = text_block(content.get<std::string>());
    block["cache_control"] = ephemeral();
    content = Json::array({std::move(block)});
    return true;
  }
  return false;
}

// Marks the newest stable points of the conversation, so that the next request can reuse the
// cached prefix. `wire` and `kept` must match index by index, because roles are read from one and
// marks set in the other. `spent` counts the breakpoints already used for system text and tools.
void apply_rolling_breakpoints(Json& wire, const std::vector<const ChatMessage*>& kept, int spent) {
  // Four breakpoints in all, at most two of them here: with system text and tools both marked, 4 -
  // 2 leaves 2; with neither, 4 is cut to 2.
  const int allowance = std::clamp(4 - spent, 0, 2);
  if (wire.empty() || wire.size() != kept.size()) return;
  int marks = 0;
  // In a tool loop the last message is a fresh tool result; marking it caches everything up to
  // this step.
  if (kept.back()->Role == "tool" && mark_breakpoint(wire.back())) ++marks;
  std::vector<std::size_t> turn_ends;
  for (std::size_t j = 1; j < kept.size(); ++j) {
    // A turn ends just before the next real user message. For user, assistant, user, assistant,
    // user the ends are 1 and 3, and the loop below marks 3 first, then 1.
    if (kept[j]->Role == "user" && blank(kept[j]->ToolCallID)) turn_ends.push_back(j - 1);
  }
  for (auto it = turn_ends.rbegin(); it != turn_ends.rend() && marks < allowance; ++it) {
    if (mark_breakpoint(wire[*it])) ++marks;
  }
}

// Sets "thinking" (and "output_config") on the body as the model's kind of thinking allows.
void apply_reasoning(Json& body, const ClientConfig& config, const ChatOptions& options,
                     std::string_view model) {
  const auto [behavior, found] = llmdefaults::ModelBehaviorFor(model);
  const std::string effort = effectiveReasoningEffort(config, options);
  // The request's budget beats the configured one; zero or a negative number counts as not set.
  const std::int64_t budget = options.ThinkingBudget > 0 ? options.ThinkingBudget
                              : config.ThinkingBudget > 0 ? config.ThinkingBudget
                                                          : 0;
  if (found && behavior.Thinking == llmdefaults::ThinkingMode::Adaptive) {
    // Handled before the budget, so "none" wins over any budget on these models.
    if (effort == "none") {
      if (behavior.CanDisableThinking) {
        body["thinking"] = Json{{"type", "disabled"}};
        if (!options.Tools.empty()) {
          log::warn("thinking disabled on a tool-calling request: this model may emit tool calls as plain text "
                    "instead of tool_use blocks \xE2\x80\x94 prefer reasoning_effort=minimal");
        }
      } else {
        log::warn("reasoning_effort=none not honored: this model thinks unconditionally and rejects an explicit "
                  "disable");
      }
      return;
    }
    if (budget > 0) {
      log::warn("thinking_budget not honored: this model sets reasoning depth by effort, not by token budget "
                "\xE2\x80\x94 approximating with an effort level",
                {{"thinking_budget", budget}});
    }
    std::string level = effort == "low" || effort == "minimal" ? "low"
                        : effort == "medium"                   ? "medium"
                        : effort == "high"                     ? "high"
                                                               : "";
    // A named effort wins; the budget only fills in when there is none. A budget of 2048 gives
    // "low", 5000 "medium" and 10000 "high".
    if (level.empty() && budget > 0) level = budget <= 2048 ? "low" : budget <= 8192 ? "medium" : "high";
    // With neither effort nor budget the body stays untouched and the service's default applies.
    if (level.empty()) return;
    body["thinking"] = Json{{"type", "adaptive"}, {"display", "summarized"}};
    body["output_config"] = Json{{"effort", level}};
    log::debug("anthropic adaptive thinking enabled", {{"reasoning_effort", effort}, {"anthropic_effort", level}});
    return;
  }
  std::int64_t wanted = budget;
  // Models outside the adaptive kind take a token budget, so here it is the effort that is
  // translated, and only if no budget was given.
  if (wanted == 0) {
    wanted = effort == "minimal" ? 1024 : effort == "low" ? 2048 : effort == "medium" ? 8192 : effort == "high" ? 16384 : 0;
  }
  if (wanted == 0) return;
  // Thinking tokens count against max_tokens, so 1024 are held back for the answer itself. With
  // max_tokens 2000 only 976 remain, below the smallest budget used here, and thinking is left
  // off.
  const std::int64_t room = config.MaxTokens - 1024;
  if (room < 1024) {
    log::warn("thinking disabled: max_tokens leaves no room for a thinking budget",
              {{"reasoning_effort", effort}, {"requested_budget", wanted}, {"max_tokens", config.MaxTokens}});
    return;
  }
  // With max_tokens 16000 and effort "high", 16384 is cut to 14976. A budget of 500 is raised to
  // 1024, which fits because `room` was checked above.
  const std::int64_t tokens = std::max<std::int64_t>(std::min(wanted, room), 1024);
  body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", tokens}};
  log::debug("anthropic extended thinking enabled", {{"budget_source", budget > 0 ? "thinking_budget" : "reasoning_effort"},
                                                     {"reasoning_effort", effort},
                                                     {"thinking_budget", tokens},
                                                     {"max_tokens", config.MaxTokens}});
}

std::optional<Json> tool_choice(const std::optional<ToolChoice>& choice) {
  if (!choice) return std::nullopt;
  switch (choice->Mode) {
    case ToolChoiceMode::Auto: return Json{{"type", "auto"}};
    case ToolChoiceMode::None: return Json{{"type", "none"}};
    // The service's word for "must call some tool" is "any".
    case ToolChoiceMode::Required: return Json{{"type", "any"}};
    case ToolChoiceMode::Specific:
      // Without a name there is nothing to force, so the field is left out as if no choice had
      // been made.
      if (blank(choice->Name)) return std::nullopt;
      return Json{{"type", "tool"}, {"name", std::string(trim(choice->Name))}};
  }
  return std::nullopt;
}

// Reads leniently: an absent member or one of another type gives "", so an odd reply does not fail
// here.
std::string text_of(const JsonValue& object, const char* key) {
  const JsonValue* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Same leniency for counts: absent or not an integer gives 0.
std::int64_t int_of(const JsonValue& object, const char* key) {
  const JsonValue* v = member(object, key);
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

// Raw JSON of a member, "" when absent.
std::string raw_of(const JsonValue& object, const char* key) {
  const JsonValue* v = member(object, key);
  // An explicit null counts as absent, too.
  return v && !v->is_null() ? encode_json(*v) : std::string();
}

void log_anthropic_reply(const char* message, const ChatResponse& r) {
  log::debug(message, {{"assistant_len", r.Message.Content.size()},
                       {"tool_call_count", r.Message.ToolCalls.size()},
                       {"reasoning_block_count", r.Message.ReasoningBlocks.size()},
                       {"input_tokens", r.Usage.InputTokens},
                       {"output_tokens", r.Usage.OutputTokens},
                       {"stop_reason", r.StopReason}});
}

// What a stream has gathered so far.
struct AnthropicStream {
  explicit AnthropicStream(const ChatOptions& o) : options(o) {}
  // Held by reference: the options, with their callbacks, must outlive the stream.
  const ChatOptions& options;
  // The name from the latest "event:" line. It decides how the "data:" lines after it are read,
  // and stays until another name comes.
  std::string event;
  std::string answer;
  std::string reasoning;
  std::map<std::int64_t, ToolCall> calls;
  // Tool input that came whole with the start of a block, kept apart from the pieces in `calls`
  // because it is used only when no pieces follow.
  std::map<std::int64_t, std::string> start_inputs;
  std::map<std::int64_t, ReasoningBlock> blocks;
  // Blocks known to be thinking; JSON pieces for such an index are not taken as tool arguments.
  std::map<std::int64_t, bool> reasoning_index;
  Usage usage;
  std::string stop_reason;
  // Tests true once something went wrong; `line` sets it and Chat reads it after the stream has
  // ended.
  Error failed;

  // Gathers the piece before telling the caller, so text already delivered is also in `answer`.
  // Empty pieces trigger no callback.
  void text(const std::string& piece) {
    if (piece.empty()) return;
    answer += piece;
    logStreamDelta(kAnthropic, "llm stream delta", piece);
    if (options.OnDelta) options.OnDelta(piece);
  }
  void thinking(const std::string& piece) {
    if (piece.empty()) return;
    reasoning += piece;
    logStreamDelta(kAnthropic, "llm stream reasoning delta", piece);
    if (options.OnReasoningDelta) options.OnReasoningDelta(piece);
  }
  // Lets a delta arrive for a block whose start was not seen; the entry is then created as
  // ordinary thinking.
  ReasoningBlock& block_at(std::int64_t index) {
    auto [it, added] = blocks.try_emplace(index);
    if (added) it->second.Type = "thinking";
    return it->second;
  }

  Status decoded(const char* what, const std::string& payload, JsonValue& out) {
    // An empty Status means success, so callers write `if (Status s = ...) return s;` to pass a
    // failure on.
    auto value = parse_json(payload);
    if (!value) return anthropic_error("parse", errorf("decode stream %s: %w", what, value.error()));
    out = std::move(*value);
    return {};
  }

  // Applies one payload according to the current event name. Names not listed here fall through
  // and change nothing, so new kinds of events do not break a stream. A returned error ends the
  // stream.
  Status handle(const std::string& payload) {
    JsonValue v;
    if (event == "message_start") {
      if (Status s = decoded("message start", payload, v)) return s;
      const JsonValue* message = member(v, "message");
      const JsonValue& u = message && member(*message, "usage") ? *member(*message, "usage") : JsonValue();
      usage.InputTokens = int_of(u, "input_tokens");
      usage.CacheReadTokens = int_of(u, "cache_read_input_tokens");
      usage.CacheWriteTokens = int_of(u, "cache_creation_input_tokens");
    } else if (event == "message_delta") {
      if (Status s = decoded("message delta", payload, v)) return s;
      const JsonValue* u = member(v, "usage");
      if (u) {
        // Replaces the count instead of adding to it, since the service reports running totals.
        usage.OutputTokens = int_of(*u, "output_tokens");
        // Only a positive number overwrites, so a delta that omits the cache counts keeps those
        // from message_start.
        if (auto n = int_of(*u, "cache_read_input_tokens"); n > 0) usage.CacheReadTokens = n;
        if (auto n = int_of(*u, "cache_creation_input_tokens"); n > 0) usage.CacheWriteTokens = n;
      }
      if (const JsonValue* d = member(v, "delta")) {
        if (std::string reason = text_of(*d, "stop_reason"); !reason.empty()) stop_reason = reason;
      }
    } else if (event == "content_block_start") {
      if (Status s = decoded("content block start", payload, v)) return s;
      const std::int64_t index = int_of(v, "index");
      const JsonValue* b = member(v, "content_block");
      if (!b) return {};
      const std::string type = text_of(*b, "type");
      if (type == "text") {
        text(text_of(*b, "text"));
      } else if (type == "thinking") {
        reasoning_index[index] = true;
        // Stores the opening text directly, while `thinking` on the next line adds the same text
        // to the running reasoning and reports it.
        blocks[index] = ReasoningBlock{"thinking", text_of(*b, "thinking"), text_of(*b, "signature"), ""};
        thinking(text_of(*b, "thinking"));
      } else if (type == "redacted_thinking") {
        reasoning_index[index] = true;
        blocks[index] = ReasoningBlock{"redacted_thinking", "", "", text_of(*b, "data")};
      } else if (type == "tool_use") {
        ToolCall& call = calls[index];
        // Fills in only what is present, so a repeated start without an id or name does not wipe
        // the earlier one.
        if (std::string id(trim(text_of(*b, "id"))); !id.empty()) call.ID = std::move(id);
        if (std::string name(trim(text_of(*b, "name"))); !name.empty()) {
          // Tested before the name is stored, so OnToolCallStart fires once per block index.
          const bool first = call.Name.empty();
          call.Name = std::move(name);
          if (first && options.OnToolCallStart) options.OnToolCallStart(call.Name);
        }
        if (std::string input = raw_of(*b, "input"); !input.empty()) start_inputs[index] = normalizeJSONRaw(input);
      }
    } else if (event == "content_block_delta") {
      if (Status s = decoded("content delta", payload, v)) return s;
      const std::int64_t index = int_of(v, "index");
      const JsonValue* d = member(v, "delta");
      if (!d) return {};
      const std::string piece = text_of(*d, "text");
      const std::string thought = text_of(*d, "thinking");
      const std::string signature = text_of(*d, "signature");
      const std::string partial = text_of(*d, "partial_json");
      // One kind of content is taken from each delta, the first that matches in this order.
      if (!piece.empty()) {
        text(piece);
      } else if (!thought.empty() || text_of(*d, "type") == "thinking_delta") {
        // Marked even for an empty thinking delta, though no block is created until there is text
        // or a signature.
        reasoning_index[index] = true;
        if (!thought.empty()) {
          block_at(index).Text += thought;
          thinking(thought);
        }
      } else if (!signature.empty()) {
        reasoning_index[index] = true;
        block_at(index).Signature += signature;
      } else if (!partial.empty() && !reasoning_index[index]) {
        // The pieces are fragments, not valid JSON by themselves: {"pa and th":1} become usable
        // only once joined.
        calls[index].Arguments += partial;
      }
    } else if (event == "error") {
      // The service gave up mid-answer: what was streamed stays delivered, but
      // the answer is not whole.
      auto value = parse_json(payload);
      // The raw payload serves as the message if it is not JSON or has no error member.
      std::string message = payload;
      if (value) {
        if (const JsonValue* e = member(*value, "error")) message = text_of(*e, "message");
      }
      return make_provider_error(ProviderError{kAnthropic, "stream", 0, message, {}});
    }
    return {};
  }

  // One line of the event stream; false ends it.
  bool line(std::string_view raw) {
    const std::string_view l = trim(raw);
    if (l.empty()) return true;
    // Remembers the name only; the work is done when the data line arrives.
    if (l.size() >= 6 && l.starts_with("event:")) {
      event = std::string(trim(l.substr(6)));
      return true;
    }
    // Other lines of the event stream format, such as comments and ids, are skipped.
    if (!l.starts_with("data:")) return true;
    const std::string payload(trim(l.substr(5)));
    if (payload.empty()) return true;
    // A regular end: false is returned while `failed` stays empty, so Chat goes on to `finish`.
    if (payload == "[DONE]") return false;
    logLLMStreamPayload(kAnthropic, payload);
    failed = handle(payload);
    if (!failed) {
      std::size_t starts = 0;
      // Start inputs are held outside `calls`, so they are added by hand; otherwise they would
      // escape the size limit.
      for (const auto& [index, input] : start_inputs) starts += input.size();
      // Checked after every payload, so an endless reply is stopped while it grows and not after
      // it has been stored.
      failed = checkReplySize(kAnthropic, answer.size() + reasoning.size(), argumentBytes(calls) + starts);
    }
    return !failed;
  }

  // Moves the gathered parts out, so it may be called only once, after the stream has ended
  // without an error.
  ChatResponse finish() {
    ChatResponse r;
    r.Message.Role = "assistant";
    r.Message.Content = std::move(answer);
    for (auto& [index, call] : calls) {
      if (blank(call.Name)) continue;
      // The number is the content block's index, not the call's position: a call in block 2 after
      // thinking and text becomes tool_call_2.
      if (blank(call.ID)) call.ID = "tool_call_" + std::to_string(index);
      // Pieces win over the start input. A start with {} followed by pieces uses the pieces; a
      // start with the full input and no pieces uses that input.
      if (blank(call.Arguments)) call.Arguments = start_inputs[index];
      call.Arguments = sanitizeToolArgumentsJSON(call.Arguments);
    }
    r.Message.ToolCalls = orderedToolCalls(std::move(calls));
    // The map is ordered by index, so the blocks keep the order of the answer, which matters when
    // they are sent back.
    for (auto& [index, block] : blocks) r.Message.ReasoningBlocks.push_back(std::move(block));
    r.Message.ReasoningContent = std::move(reasoning);
    r.Usage = usage;
    r.StopReason = std::move(stop_reason);
    return r;
  }
};

}  // namespace

std::int64_t resolveAnthropicMaxTokens(std::string_view model, std::int64_t configured) {
  // A configured value is taken as it is, even above the 16000 cap below.
  if (configured > 0) return configured;
  const auto [behavior, found] = llmdefaults::ModelBehaviorFor(model);
  // A model documented with 64000 gets 16000, one with 8192 gets 8192; a model without a
  // documented ceiling falls to 4096.
  if (behavior.MaxOutputTokens > 0) return std::min<std::int64_t>(behavior.MaxOutputTokens, 16000);
  log::debug("no documented output ceiling for model; using fallback \xE2\x80\x94 set max_tokens on the tier to raise it",
             {{"provider", kAnthropic}, {"model", model}, {"max_tokens", 4096}});
  return 4096;
}

// Joins the trimmed names with commas: " a ", "" and "b" give "a,b". No list and a list of blanks
// both give "".
std::string anthropicBetaHeader(const std::optional<std::vector<std::string>>& features) {
  std::string out;
  if (!features) return out;
  for (const std::string& f : *features) {
    const std::string_view t = trim(f);
    if (t.empty()) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

AnthropicClient::AnthropicClient(std::string_view base_url, std::string api_key, std::string model,
                                 ClientConfig config)
    : apiKey_(std::move(api_key)), model_(std::move(model)), config_(std::move(config)),
      httpClient_(config_.HTTPTimeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so adding "/v1/messages" does not produce a double slash.
  baseURL_ = std::string(base_url);
  // Uses the member because the parameter was moved from in the initializer list.
  secrets::process_registry().Add(apiKey_);
}

std::unique_ptr<Client> newAnthropicClientWithConfig(std::string_view base_url, std::string api_key,
                                                     std::string model, ClientConfig config) {
  return std::make_unique<AnthropicClient>(base_url, std::move(api_key), std::move(model), std::move(config));
}

Json AnthropicClient::buildChatRequest(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                                       bool stream) const {
  Json system = Json::array();
  std::vector<const ChatMessage*> kept;
  for (const ChatMessage& m : messages) {
    // System messages leave the conversation wherever they stood and are gathered in the body's
    // own field; the rest keep their order. `kept` only points into `messages`.
    if (m.Role != "system") {
      kept.push_back(&m);
    } else if (!blank(m.Content)) {
      system.push_back(text_block(std::string(trim(m.Content))));
    }
  }
  // Only the first system block is marked, so later ones may change without losing the cached
  // first one.
  if (!system.empty()) system[0]["cache_control"] = ephemeral();
  Json wire = Json::array();
  // One wire message for each kept one, none skipped; the breakpoints below depend on the equal
  // indexes.
  for (const ChatMessage* m : kept) {
    wire.push_back(m->Role == "tool" ? tool_result_message(*m)
                   : m->Role == "assistant" ? assistant_message(*m)
                                            : plain_message(*m));
  }
  Json tools = Json::array();
  for (const toolschema::Schema& schema : options.Tools) {
    const std::string_view name = trim(schema.Function.Name);
    if (name.empty()) continue;
    Json tool{{"name", std::string(name)}};
    if (!schema.Function.Description.empty()) tool["description"] = schema.Function.Description;
    // A tool without parameters still needs a schema, so it gets one that accepts any object.
    tool["input_schema"] = blank(schema.Function.Parameters) ? raw_json(R"({"type":"object"})")
                                                             : raw_json(schema.Function.Parameters);
    tools.push_back(std::move(tool));
  }
  // One mark on the last tool covers the whole list before it.
  if (!tools.empty()) tools.back()["cache_control"] = ephemeral();
  // Runs after the other marks are set, since it needs their number: system text without tools
  // counts as 1.
  apply_rolling_breakpoints(wire, kept, (system.empty() ? 0 : 1) + (tools.empty() ? 0 : 1));

  Json body{{"model", model_}, {"max_tokens", config_.MaxTokens}, {"messages", std::move(wire)}};
  if (!system.empty()) body["system"] = std::move(system);
  apply_reasoning(body, config_, options, model_);
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    // Sent only together with tools; a choice means nothing without them.
    if (auto choice = tool_choice(options.ToolChoice)) body["tool_choice"] = std::move(*choice);
  }
  if (stream) body["stream"] = true;
  return body;
}

Expected<ChatResponse> AnthropicClient::chatNonStreamingResponse(const http::Response& response) const {
  logLLMResponsePayload(kAnthropic, 200, response.Body);
  auto reply = parse_json(response.Body);
  // An object is expected and null is let through; an array, string or number is valid JSON but
  // fails like a parse error.
  if (!reply || !(reply->is_object() || reply->is_null())) {
    Error why = reply ? Error::make("json: cannot unmarshal into the reply") : reply.error();
    return fail(anthropic_error("parse", errorf("decode response: %w", why)));
  }
  ChatResponse r;
  r.Message.Role = "assistant";
  if (const JsonValue* content = member(*reply, "content"); content && content->is_array()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const JsonValue& b = (*content)[i];
      const std::string type = text_of(b, "type");
      if (type == "text") {
        r.Message.Content += text_of(b, "text");
      } else if (type == "thinking") {
        r.Message.ReasoningBlocks.push_back({"thinking", text_of(b, "thinking"), text_of(b, "signature"), ""});
        r.Message.ReasoningContent += text_of(b, "thinking");
      } else if (type == "redacted_thinking") {
        r.Message.ReasoningBlocks.push_back({"redacted_thinking", "", "", text_of(b, "data")});
      } else if (type == "tool_use" && !blank(text_of(b, "name"))) {
        const std::string id(trim(text_of(b, "id")));
        // The fallback id uses the index in the content list, as the stream does, so both paths
        // name the same call alike.
        r.Message.ToolCalls.push_back({id.empty() ? "tool_call_" + std::to_string(i) : id, text_of(b, "name"),
                                       normalizeJSONRaw(raw_of(b, "input")), ""});
      }
    }
  }
  if (const JsonValue* u = member(*reply, "usage")) {
    r.Usage.InputTokens = int_of(*u, "input_tokens");
    r.Usage.OutputTokens = int_of(*u, "output_tokens");
    r.Usage.CacheReadTokens = int_of(*u, "cache_read_input_tokens");
    r.Usage.CacheWriteTokens = int_of(*u, "cache_creation_input_tokens");
  }
  r.StopReason = text_of(*reply, "stop_reason");
  log_anthropic_reply("llm response parsed", r);
  return r;
}

Expected<ChatResponse> AnthropicClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                             const ChatOptions& options) {
  const std::string url = baseURL_ + "/v1/messages";
  // Streaming depends on OnDelta alone. Without it the reply comes whole, and OnReasoningDelta and
  // OnToolCallStart are not called.
  const bool stream = static_cast<bool>(options.OnDelta);
  logChatRequestStart(kAnthropic, model_, url, messages.size(), stream, options.Tools.size(),
                      to_string(options.ToolChoice));
  const Json body = buildChatRequest(messages, options, stream);
  const Headers headers{{"anthropic-version", "2023-06-01"},
                        {"content-type", "application/json"},
                        {"x-api-key", apiKey_},
                        {"anthropic-beta", anthropicBetaHeader(config_.BetaFeatures)}};
  if (!stream) {
    auto response = executeJSONChatRequest(ctx, kAnthropic, url, headers, body, &httpClient_);
    if (!response) return fail(std::move(response).error());
    return chatNonStreamingResponse(*response);
  }
  AnthropicStream state{options};
  Status failed = streamJSONChatRequest(ctx, kAnthropic, url, headers, body, &httpClient_, 1024,
                                        [&](std::string_view line) { return state.line(line); });
  // Looked at before the transport's result, because a failure found while reading a payload is
  // the more exact cause.
  if (state.failed) return fail(state.failed);
  if (failed) return fail(failed);
  ChatResponse r = state.finish();
  log_anthropic_reply("llm stream complete", r);
  return r;
}

}  // namespace lumetto::vesk::llm
