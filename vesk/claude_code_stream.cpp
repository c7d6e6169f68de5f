/*
 * Turns the line-by-line JSON event output of a command-line run into one chat response with text,
 * tool calls, token usage and session ID. Bytes enter through Feed, each completed line goes
 * through on_line to apply, and a handler chosen by event type updates the reader's shared state.
 * Finish handles what the line splitter still holds, then builds the result from that state, so it
 * comes after the last Feed. The first error is kept in the reader, stops further parsing and is
 * returned from Finish along with the usage gathered so far.
 */
#include "vesk/claude_code_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "vesk/provider_error.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

constexpr std::string_view kClaudeCodeStream = "claude-code-cli";

// The operation tells the stages apart: "stream" for reading lines, "parse" for decoding an event,
// "request" for a run that reported its own failure.
Error stream_error(std::string_view operation, Error cause) {
  ProviderError e;
  e.Provider = kClaudeCodeStream;
  e.Operation = operation;
  e.Cause = std::move(cause);
  return make_provider_error(std::move(e));
}

// The member when it is a string, else empty.
std::string_view string_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = member(object, name);
  // The view borrows the string inside the JSON value, so it must not outlive that object; trimmed
  // returns an owned copy for anything that is kept.
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::string trimmed(const JsonValue& object, std::string_view name) {
  return std::string(trim(string_member(object, name)));
}

// "message"."content" when both are what they should be.
const JsonValue* message_content(const JsonValue& event) {
  const JsonValue* message = member(event, "message");
  if (!message || !message->is_object()) return nullptr;
  const JsonValue* content = member(*message, "content");
  return content && content->is_array() ? content : nullptr;
}

// Accepts both shapes of tool result: a plain string is returned untouched, while an array yields
// its text blocks joined by newlines and skips other block types.
std::string toolResultText(const JsonValue* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const JsonValue& item : *content) {
    if (!item.is_object() || trim(string_member(item, "type")) != "text") continue;
    // A flag is used rather than a check for empty output, so an empty first block still counts:
    // "" followed by "b" gives "\nb".
    if (!first) out += '\n';
    first = false;
    out += string_member(item, "text");
  }
  return out;
}

std::int64_t truncate_float(double x) {
  if (!std::isfinite(x)) return 0;
  // As a double this literal rounds up to 2^63, one past the largest int64, so the comparison
  // below must be >= to keep the cast within range.
  constexpr double limit = 9223372036854775807.0;
  if (x >= limit) return std::numeric_limits<std::int64_t>::max();
  if (x <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Merges repeated reports of the same message. Output counts of 5 and then 40 under one ID give
// 40, where adding would give 45.
void max_into(Usage& into, const Usage& next) {
  into.InputTokens = std::max(into.InputTokens, next.InputTokens);
  into.OutputTokens = std::max(into.OutputTokens, next.OutputTokens);
  into.CachedTokens = std::max(into.CachedTokens, next.CachedTokens);
  into.CacheReadTokens = std::max(into.CacheReadTokens, next.CacheReadTokens);
  into.CacheWriteTokens = std::max(into.CacheWriteTokens, next.CacheWriteTokens);
}

// Sums token counts across different messages. CostUSD is left alone, since only the result event
// supplies it.
void add_into(Usage& into, const Usage& next) {
  into.InputTokens += next.InputTokens;
  into.OutputTokens += next.OutputTokens;
  into.CachedTokens += next.CachedTokens;
  into.CacheReadTokens += next.CacheReadTokens;
  into.CacheWriteTokens += next.CacheWriteTokens;
}

}  // namespace

// Returns the first candidate that holds a usable number, even if it is zero. Null pointers, other
// JSON types and strings that don't parse fall through to the next candidate, and 0 is the final
// fallback.
std::int64_t asInt(std::initializer_list<const JsonValue*> candidates) {
  for (const JsonValue* v : candidates) {
    if (!v) continue;
    if (v->is_number_integer()) {
      // Unsigned values beyond the int64 range are capped, because converting them directly would
      // turn them negative: 18446744073709551615 becomes 9223372036854775807.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return v->get<std::int64_t>();
    }
    if (v->is_number_float()) return truncate_float(v->get<double>());
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      std::int64_t n = 0;
      // from_chars does not accept a leading plus sign, so it is skipped here.
      const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
      auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), n);
      // The whole string must be consumed: "12" gives 12, but "12abc" moves on to the next
      // candidate.
      if (ec == std::errc() && ptr == s.data() + s.size() && begin != ptr) return n;
    }
  }
  return 0;
}

double asFloat(const JsonValue* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    double x = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // Partial parses are refused, so "0.25" gives 0.25 while "0.25 USD" gives 0.
    if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) return x;
  }
  return 0;
}

// Each counter is looked up under several spellings, with the snake_case form tried before its
// camelCase twin. A missing or non-object usage yields the default Usage.
Usage extractClaudeCodeUsage(const JsonValue* usage) {
  if (!usage || !usage->is_object()) return {};
  const JsonValue& u = *usage;
  return Usage{
      .InputTokens = asInt({member(u, "input_tokens"), member(u, "inputTokens")}),
      .OutputTokens = asInt({member(u, "output_tokens"), member(u, "outputTokens")}),
      .CachedTokens = asInt({member(u, "cached_tokens"), member(u, "cachedTokens")}),
      .CacheReadTokens = asInt({member(u, "cache_read_input_tokens"), member(u, "cacheReadInputTokens"),
                                member(u, "cache_read_tokens"), member(u, "cacheReadTokens")}),
      .CacheWriteTokens = asInt({member(u, "cache_creation_input_tokens"), member(u, "cacheCreationInputTokens"),
                                 member(u, "cache_write_tokens"), member(u, "cacheWriteTokens")}),
  };
}

ClaudeCodeStreamReader::ClaudeCodeStreamReader(const ChatOptions& options, ClaudeCodeStreamHooks hooks)
    : options_(options), hooks_(std::move(hooks)), lines_(kMaxLine, kStartBuffer) {}

bool ClaudeCodeStreamReader::Feed(std::string_view bytes) {
  // Once an error is stored, later bytes are dropped, so the first failure is the one reported.
  if (error_) return false;
  if (Status s = lines_.Feed(bytes, [this](std::string_view line) { return on_line(line); }); s) {
    error_ = stream_error("stream", errorf("read stream response: %w", s));
  }
  return !error_;
}

ClaudeCodeStreamResult ClaudeCodeStreamReader::Finish(Error read_error) {
  // An error already found while parsing takes precedence over the caller's read error.
  if (!error_ && read_error) error_ = stream_error("stream", errorf("read stream response: %w", read_error));
  if (!error_) {
    // Input may end without a newline, so the splitter gets a last chance to deliver a line, but
    // only if nothing has failed yet.
    if (Status s = lines_.Finish([this](std::string_view line) { return on_line(line); }); s) {
      error_ = stream_error("stream", errorf("read stream response: %w", s));
    }
  }
  ClaudeCodeStreamResult out;
  // Usage and session ID are filled in before the error check, so a failed run still reports what
  // it spent.
  spent(out.Response);
  out.Response.SessionID = sessionID_;
  if (error_) {
    out.Err = error_;
    return out;
  }
  ChatResponse& r = out.Response;
  r.Message.Role = "assistant";
  r.Message.Content = std::string(trim(text_));
  // The result event's text is only a fallback for when the assistant messages carried no visible
  // text.
  if (r.Message.Content.empty()) r.Message.Content = resultText_;
  r.StopReason = stopReason_;
  r.Turns = turns_;
  r.ProviderExecutedTools = tools_;
  return out;
}

bool ClaudeCodeStreamReader::on_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.empty()) return true;
  // Runs before any decoding, so even a line that turns out to be malformed counts as activity;
  // blank lines do not.
  if (hooks_.Activity) hooks_.Activity();
  // A true return means the hook has consumed the line, which is then neither parsed nor observed.
  if (hooks_.Dispatch && hooks_.Dispatch(line)) return true;
  auto event = parse_json(line);
  if (event && !event->is_object() && !event->is_null()) {
    event = fail(Error::make(format("json: cannot unmarshal %s into an event object", event->type_name())));
  }
  if (!event) {
    error_ = stream_error("parse", errorf("decode stream event: %w", event.error()));
    return false;
  }
  // A bare null is treated as an event with no fields, so the hook and handlers below can rely on
  // getting an object.
  if (event->is_null()) *event = JsonValue::object();
  if (hooks_.Observe) hooks_.Observe(*event);
  if (Status s = apply(*event); s) {
    error_ = s;
    return false;
  }
  return true;
}

Status ClaudeCodeStreamReader::apply(const JsonValue& event) {
  // Any event type may carry the session ID; the latest non-empty one wins, and events without it
  // leave the stored value alone.
  if (std::string id = trimmed(event, "session_id"); !id.empty()) sessionID_ = std::move(id);
  const std::string type = trimmed(event, "type");
  if (type == "assistant") apply_assistant(event);
  else if (type == "user") apply_user(event);
  else if (type == "result") return apply_result(event);
  return {};
}

void ClaudeCodeStreamReader::apply_assistant(const JsonValue& event) {
  if (const JsonValue* message = member(event, "message"); message && message->is_object()) {
    note_message_spend(*message);
  }
  std::string text;
  std::vector<ToolCall> calls;
  if (const JsonValue* content = message_content(event)) {
    for (const JsonValue& item : *content) {
      if (!item.is_object()) continue;
      const std::string type = trimmed(item, "type");
      if (type == "text") {
        // Text blocks within one event are joined without a separator; append_text puts breaks
        // only between events.
        text += string_member(item, "text");
      } else if (type == "tool_use") {
        ToolCall call;
        call.ID = trimmed(item, "id");
        call.Name = trimmed(item, "name");
        if (const JsonValue* input = member(item, "input"); input && !input->is_null()) {
          call.Arguments = encode_json(*input);
        }
        if (!call.Name.empty()) calls.push_back(std::move(call));
      }
    }
  }
  // Calls are recorded for the final response even when no tool callback is set.
  tools_.insert(tools_.end(), calls.begin(), calls.end());
  append_text(text);
  if (!options_.OnProviderTool) return;
  for (const ToolCall& call : calls) {
    // Without an ID no later tool_result could be matched to the call, so it stays in the response
    // but is not announced.
    if (call.ID.empty()) continue;
    pendingTools_[call.ID] = call;
    ProviderToolEvent started;
    started.Call = call;
    options_.OnProviderTool(started);
  }
}

// Pairs each tool_result with the call announced earlier under the same ID. Results with an
// unknown ID are ignored, and nothing is pending unless a callback is set.
void ClaudeCodeStreamReader::apply_user(const JsonValue& event) {
  if (!options_.OnProviderTool || pendingTools_.empty()) return;
  const JsonValue* content = message_content(event);
  if (!content) return;
  for (const JsonValue& item : *content) {
    if (!item.is_object() || trimmed(item, "type") != "tool_result") continue;
    const std::string id = trimmed(item, "tool_use_id");
    if (id.empty()) continue;
    auto it = pendingTools_.find(id);
    if (it == pendingTools_.end()) continue;
    const JsonValue* is_error = member(item, "is_error");
    ProviderToolEvent finished;
    finished.Call = std::move(it->second);
    finished.Finished = true;
    finished.Result = toolResultText(member(item, "content"));
    finished.IsError = is_error && is_error->is_boolean() && is_error->get<bool>();
    // Erased before the callback runs, so a repeated result for this ID does not report the call
    // as finished twice.
    pendingTools_.erase(it);
    options_.OnProviderTool(finished);
  }
}

Status ClaudeCodeStreamReader::apply_result(const JsonValue& event) {
  // From here on, spent uses this event's totals instead of summing messages. They are stored
  // before the is_error check so that a failed request keeps its usage.
  resultSeen_ = true;
  stopReason_ = trimmed(event, "stop_reason");
  resultUsage_ = extractClaudeCodeUsage(member(event, "usage"));
  resultUsage_.CostUSD = asFloat(member(event, "total_cost_usd"));
  turns_ = asInt({member(event, "num_turns")});
  resultText_ = trimmed(event, "result");
  const JsonValue* is_error = member(event, "is_error");
  if (!(is_error && is_error->is_boolean() && is_error->get<bool>())) return {};
  std::string cause = resultText_.empty() ? format("%s request failed", kClaudeCodeStream) : resultText_;
  return stream_error("request", Error::make(std::move(cause)));
}

// Keeps one usage record per message ID, since the same message can appear in several events.
// Messages lacking an ID or a usage object are not counted.
void ClaudeCodeStreamReader::note_message_spend(const JsonValue& message) {
  const std::string id = trimmed(message, "id");
  const JsonValue* usage = member(message, "usage");
  if (id.empty() || !usage || !usage->is_object()) return;
  const Usage next = extractClaudeCodeUsage(usage);
  auto [it, added] = spend_.try_emplace(id);
  if (added) spendOrder_.push_back(id);
  if (std::string model = trimmed(message, "model"); !model.empty()) it->second.model = std::move(model);
  max_into(it->second.usage, next);
}

void ClaudeCodeStreamReader::append_text(const std::string& piece) {
  if (piece.empty()) return;
  if (!text_.empty()) {
    text_ += '\n';
    // The callback receives a blank line between pieces while the stored text gets a single
    // newline: "a" then "b" streams as "a", "\n\nb" and is stored as "a\nb".
    if (options_.OnDelta) options_.OnDelta("\n\n" + piece);
  } else if (options_.OnDelta) {
    options_.OnDelta(piece);
  }
  text_ += piece;
}

// Prefers the result event's totals; if the stream ended before one arrived, it adds up the
// per-message records, in total and by model where the model is known.
void ClaudeCodeStreamReader::spent(ChatResponse& out) const {
  if (resultSeen_) {
    out.Usage = resultUsage_;
    return;
  }
  for (const std::string& id : spendOrder_) {
    const Spend& s = spend_.at(id);
    add_into(out.Usage, s.usage);
    if (!s.model.empty()) add_into(out.usage_by_model[s.model], s.usage);
  }
}

ClaudeCodeStreamResult parseClaudeCodeCLIStream(std::string_view output, const ChatOptions& options,
                                                ClaudeCodeStreamHooks hooks) {
  ClaudeCodeStreamReader reader(options, std::move(hooks));
  // The return value can be ignored because the reader keeps the error and Finish returns it.
  reader.Feed(output);
  return reader.Finish();
}

}  // namespace lumetto::vesk::llm
