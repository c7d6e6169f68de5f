/*
 * Writes tool schemas, chat messages and token usage as JSON, and reads messages and usage back.
 * The writers leave out most fields that are empty or zero, so a missing key is normal in the
 * output. The readers fill a local value member by member through shared helpers and return the
 * first error they meet, so a caller gets a full value or none. Enum wordings and Ask(), a
 * one-message form of Chat(), are here as well.
 */
#include "vesk/types.h"

namespace lumetto::vesk::toolschema {

Json to_json(const Schema& schema) {
  Json function = Json::object();
  function["name"] = schema.Function.Name;
  function["description"] = schema.Function.Description;
  // Parameters passes through raw_json and is not set as a plain string like its neighbours; when
  // it is empty the key is left out.
  if (!schema.Function.Parameters.empty()) function["parameters"] = raw_json(schema.Function.Parameters);
  Json out = Json::object();
  out["type"] = schema.Type;
  out["function"] = std::move(function);
  return out;
}

}  // namespace lumetto::vesk::toolschema

namespace lumetto::vesk::llm {
namespace {

void put_text(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

template <class T>
void put_list(Json& out, const char* key, const std::vector<T>& list) {
  // An empty list writes no key at all, not an empty array.
  if (list.empty()) return;
  Json items = Json::array();
  // The item type T selects the to_json overload, so a new kind of list needs one of its own.
  for (const T& item : list) items.push_back(to_json(item));
  out[key] = std::move(items);
}

// Reads a list member with `element` per item; absent or null leaves it empty.
template <class T, class F>
Status read_list(const JsonValue& object, std::string_view name, std::vector<T>& out, F element) {
  const JsonValue* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return errorf("json: cannot unmarshal into field %q of type list", name);
  for (const JsonValue& item : *v) {
    auto value = element(item);
    if (!value) return std::move(value).error();
    // Items read before a bad one stay in out; the caller here drops the whole message on an
    // error, so they are not seen.
    out.push_back(std::move(*value));
  }
  return {};
}

Status need_object(const JsonValue& v, std::string_view what) {
  // Null passes like an object; a number, text, list or boolean fails with its type name in the
  // error.
  if (v.is_object() || v.is_null()) return {};
  return errorf("json: cannot unmarshal %s into %s", std::string(v.type_name()), what);
}

using TextFields = std::initializer_list<std::pair<const char*, std::string*>>;

// An object whose members named in `fields` are texts.
Status read_texts(const JsonValue& v, std::string_view what, TextFields fields) {
  // A Status tests true when it holds an error, so each of these lines returns early on failure.
  if (Status s = need_object(v, what)) return s;
  for (auto [key, field] : fields) {
    // Writes straight into the caller's struct through the pointer, so members before a failing
    // one are already set.
    if (Status s = read_member(v, key, *field)) return s;
  }
  return {};
}

Expected<ContentBlock> content_block_from_json(const JsonValue& v) {
  ContentBlock b;
  if (Status s = read_texts(v, "ContentBlock", {{"type", &b.Type}, {"text", &b.Text},
                                                {"media_type", &b.MediaType}, {"data", &b.Data}})) {
    return fail(s);
  }
  return b;
}

Expected<ReasoningBlock> reasoning_block_from_json(const JsonValue& v) {
  ReasoningBlock b;
  if (Status s = read_texts(v, "ReasoningBlock", {{"type", &b.Type}, {"text", &b.Text},
                                                  {"signature", &b.Signature}, {"data", &b.Data}})) {
    return fail(s);
  }
  return b;
}

Expected<ToolCall> tool_call_from_json(const JsonValue& v) {
  ToolCall c;
  // The arguments are one string both here and in to_json; nothing in these functions parses them.
  if (Status s = read_texts(v, "ToolCall", {{"id", &c.ID}, {"name", &c.Name}, {"arguments", &c.Arguments},
                                            {"thought_signature", &c.ThoughtSignature}})) {
    return fail(s);
  }
  return c;
}

}  // namespace

std::string to_string(ToolChoiceMode mode) {
  switch (mode) {
    case ToolChoiceMode::Auto: return "auto";
    case ToolChoiceMode::None: return "none";
    case ToolChoiceMode::Required: return "required";
    case ToolChoiceMode::Specific: return "specific";
  }
  // Reached only when the value is none of the listed modes.
  return {};
}

std::string to_string(const std::optional<ToolChoice>& choice) {
  // No choice gives an empty text, which is distinct from "none", the word for
  // ToolChoiceMode::None.
  if (!choice) return {};
  // Only this mode carries a name: with Name "ping" the result is "specific:ping".
  if (choice->Mode == ToolChoiceMode::Specific) return "specific:" + choice->Name;
  return to_string(choice->Mode);
}

std::string to_string(ResponseFormatType type) {
  switch (type) {
    case ResponseFormatType::Text: return "text";
    case ResponseFormatType::JsonObject: return "json_object";
    case ResponseFormatType::JsonSchema: return "json_schema";
  }
  return {};
}

Expected<std::string> Client::Ask(const Context& ctx, const std::string& prompt) {
  ChatMessage message;
  message.Role = "user";
  message.Content = prompt;
  // The conversation is this single user message, so nothing from earlier calls is sent along.
  auto response = Chat(ctx, {std::move(message)}, {});
  if (!response) return fail(std::move(response).error());
  // Only the reply's text is handed on; the rest of the response is dropped.
  return std::move(response->Message.Content);
}

Json to_json(const ContentBlock& block) {
  Json out = Json::object();
  // The type is written even when empty, unlike the fields after it.
  out["type"] = block.Type;
  put_text(out, "text", block.Text);
  put_text(out, "media_type", block.MediaType);
  put_text(out, "data", block.Data);
  return out;
}

Json to_json(const ReasoningBlock& block) {
  Json out = Json::object();
  out["type"] = block.Type;
  put_text(out, "text", block.Text);
  put_text(out, "signature", block.Signature);
  put_text(out, "data", block.Data);
  return out;
}

Json to_json(const ToolCall& call) {
  Json out = Json::object();
  // The first three keys are written even when empty; only the signature is optional.
  out["id"] = call.ID;
  out["name"] = call.Name;
  out["arguments"] = call.Arguments;
  put_text(out, "thought_signature", call.ThoughtSignature);
  return out;
}

Json to_json(const ChatMessage& message) {
  Json out = Json::object();
  out["role"] = message.Role;
  // Written even when empty: an assistant message with nothing but a tool call gives "content": ""
  // next to "tool_calls".
  out["content"] = message.Content;
  put_list(out, "content_blocks", message.ContentBlocks);
  put_list(out, "tool_calls", message.ToolCalls);
  put_text(out, "tool_call_id", message.ToolCallID);
  put_list(out, "reasoning_blocks", message.ReasoningBlocks);
  put_text(out, "reasoning_content", message.ReasoningContent);
  return out;
}

Json to_json(const Usage& usage) {
  Json out = Json::object();
  out["input_tokens"] = usage.InputTokens;
  out["output_tokens"] = usage.OutputTokens;
  // Zero counts are left out from here on: 12 tokens in and 3 out with the rest zero give just
  // {"input_tokens": 12, "output_tokens": 3}.
  if (usage.CachedTokens != 0) out["cached_tokens"] = usage.CachedTokens;
  if (usage.CacheReadTokens != 0) out["cache_read_tokens"] = usage.CacheReadTokens;
  if (usage.CacheWriteTokens != 0) out["cache_write_tokens"] = usage.CacheWriteTokens;
  if (usage.CostUSD != 0) out["cost_usd"] = usage.CostUSD;
  return out;
}

Expected<ChatMessage> chat_message_from_json(const JsonValue& v) {
  ChatMessage m;
  if (Status s = read_texts(v, "ChatMessage", {{"role", &m.Role}, {"content", &m.Content},
                                               {"tool_call_id", &m.ToolCallID},
                                               {"reasoning_content", &m.ReasoningContent}})) {
    return fail(s);
  }
  // One bad item in any of the three lists fails the whole message.
  if (Status s = read_list(v, "content_blocks", m.ContentBlocks, content_block_from_json)) return fail(s);
  if (Status s = read_list(v, "tool_calls", m.ToolCalls, tool_call_from_json)) return fail(s);
  if (Status s = read_list(v, "reasoning_blocks", m.ReasoningBlocks, reasoning_block_from_json)) {
    return fail(s);
  }
  return m;
}

Expected<Usage> usage_from_json(const JsonValue& v) {
  Usage u;
  if (Status s = need_object(v, "Usage")) return fail(s);
  // Only the first entry names std::pair: the type of the list is deduced from it and the other
  // entries convert to that type. The counters must therefore all have the same type.
  for (auto [key, field] :
       {std::pair{"input_tokens", &u.InputTokens}, {"output_tokens", &u.OutputTokens},
        {"cached_tokens", &u.CachedTokens}, {"cache_read_tokens", &u.CacheReadTokens},
        {"cache_write_tokens", &u.CacheWriteTokens}}) {
    // The keys match those written by to_json for Usage; a new counter has to be added in both
    // places to survive a round trip.
    if (Status s = read_member(v, key, *field)) return fail(s);
  }
  if (Status s = read_member(v, "cost_usd", u.CostUSD)) return fail(s);
  return u;
}

}  // namespace lumetto::vesk::llm
