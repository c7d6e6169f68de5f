/*
 * Turns one parsed JSON-RPC request into a result or an error, and wraps either one in a response
 * message. `handle` answers initialize on its own, then checks the version and capabilities in
 * `_meta`, settles the version in force, and only then looks at the other method names, so a bad
 * `_meta` is refused even for a method that does not exist. The version in force decides whether a
 * result gets the new-form members. Versions are compared as text, which orders them by time
 * because they are dates with the year first.
 */
#include "mcp/handler.h"

#include <algorithm>
#include <utility>

#include "mcp/catalogue.h"
#include "mcp/identity.h"
#include "mcp/result.h"

namespace lumetto::server {
namespace {

using nlohmann::json;

constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
// Has to match the start of the message a tool gives for arguments it cannot read; `tools_call`
// tells those refusals from other -32602 errors by it.
constexpr std::string_view kRefusedPrefix = "failed to deserialize parameters:";

bool known_version(std::string_view version) {
  return std::find(std::begin(kKnownVersions), std::end(kKnownVersions), version) !=
         std::end(kKnownVersions);
}

json known_versions() {
  json list = json::array();
  for (std::string_view version : kKnownVersions) list.push_back(version);
  return list;
}

RpcError error(std::int32_t code, std::string message) { return {code, std::move(message), {}}; }

// Accepts JSON of any type, so params that are null or an array simply have no members. The
// pointer leads into `object` and is valid only as long as that is; a member holding JSON null
// still gives a pointer, not nullptr.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The request's `_meta`, when params hold one as an object.
const json* request_meta(const json& params) {
  const json* meta = member(params, "_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

std::optional<std::string> meta_version(const json* meta) {
  if (meta == nullptr) return std::nullopt;
  const json* version = member(*meta, kVersionKey);
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// The version the client asked for in initialize, answered as is when it is one of the
// handshake versions; the handshake never settles on the new form.
std::string negotiated_version(const json& params) {
  const json* asked = member(params, "protocolVersion");
  if (asked != nullptr && asked->is_string()) {
    const auto& text = asked->get_ref<const std::string&>();
    // `known_version` alone would let the new form through, since it is in the same list:
    // "2026-07-28" is known but not below itself, so the answer falls to "2025-11-25", as it does
    // for "latest".
    if (known_version(text) && text < kNewFormVersion) return text;
  }
  return "2025-11-25";
}

json with_result_type(json result, bool new_form) {
  if (new_form) result["resultType"] = "complete";
  return result;
}

json build_tools_list(bool new_form) {
  json list = json::array();
  for (const tools::ToolEntry* entry : tools::tool_router().listing()) {
    list.push_back(tools::tool_definition(*entry));
  }
  json result = json::object();
  result["tools"] = std::move(list);
  if (new_form) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "public";
  }
  return with_result_type(std::move(result), new_form);
}

// The listing never changes within a process: both forms are built on first use.
const json& tools_list(bool new_form) {
  // Static locals are initialised once even if several threads arrive together, and the returned
  // reference stays valid for the life of the process.
  static const json old_form = build_tools_list(false);
  static const json new_form_list = build_tools_list(true);
  return new_form ? new_form_list : old_form;
}

// Holds `handler` and `params` by reference across its await, so both must outlive it; `handle`
// awaits it at once and keeps params in its own frame.
boost::asio::awaitable<Answer> tools_call(const RequestHandler& handler, const json& params,
                                          bool new_form) {
  const json* name = member(params, "name");
  const tools::ToolEntry* entry = name != nullptr && name->is_string()
                                      ? tools::tool_router().find(name->get_ref<const std::string&>())
                                      : nullptr;
  if (entry == nullptr) co_return fail(error(-32602, "tool not found"));
  // Null arguments read as none, which the tools take as an empty object.
  std::optional<json> arguments;
  if (const json* given = member(params, "arguments"); given && !given->is_null()) {
    arguments = *given;
  }
  // A named call: GCC 12 mishandles a braced temporary passed by value into a coroutine.
  tools::ToolCall call{handler, std::string(entry->name), std::move(arguments)};
  tools::CallAnswer answer = co_await entry->handler(std::move(call));
  if (answer) co_return tools::result_value(*answer, new_form);
  RpcError& refused = answer.error();
  // Unreadable arguments are answered as a tool result with the message as its text, not as an RPC
  // error. Both conditions have to hold: a -32602 with other wording stays an error.
  if (refused.code == -32602 && refused.message.starts_with(kRefusedPrefix)) {
    co_return tools::result_value(tools::text_result(std::move(refused.message)), new_form);
  }
  co_return fail(std::move(refused));
}

}  // namespace

std::string client_record_version(std::optional<std::string_view> header) {
  // A byte from 0x80 up fails whether char is signed or not: it is either negative or above 0x7e.
  auto visible = [](char c) { return c >= 0x20 && c <= 0x7e; };
  if (!header || header->empty() || !std::all_of(header->begin(), header->end(), visible)) {
    return "2025-03-26";
  }
  return std::string(*header);
}

RequestHandler::RequestHandler(Handles handles) : handles_(std::move(handles)) {}

boost::asio::awaitable<Answer> RequestHandler::handle(std::string method, json params,
                                                      std::string client_version) const {
  if (method == "initialize") {
    json identity = server_identity();
    // Replaces the version that `server_identity` already put there.
    identity["protocolVersion"] = negotiated_version(params);
    co_return identity;
  }

  const json* meta = request_meta(params);
  const std::optional<std::string> named = meta_version(meta);
  if (named && !known_version(*named)) {
    co_return fail(RpcError{-32022, "Unsupported protocol version",
                            json{{"requested", *named}, {"supported", known_versions()}}});
  }
  // server/discover must name a version, while other methods get in here only by naming the new
  // one, so the version key can be missing for discover alone. Without params, discover reports
  // both keys joined by ", "; tools/list naming "2025-06-18" skips the check.
  if (method == "server/discover" || named == kNewFormVersion) {
    std::string missing;
    if (!named) missing = kVersionKey;
    const json* capabilities = meta != nullptr ? member(*meta, kCapabilitiesKey) : nullptr;
    if (capabilities == nullptr || !capabilities->is_object()) {
      if (!missing.empty()) missing += ", ";
      missing += kCapabilitiesKey;
    }
    if (!missing.empty()) {
      co_return fail(
          error(-32602, "request _meta is missing or has malformed required fields: " + missing));
    }
  }

  // A version in `_meta` wins over the one recorded from the header.
  const std::string in_force = named ? *named : std::move(client_version);
  const bool new_form = in_force >= kNewFormVersion;

  if (method == "ping") {
    if (new_form) co_return fail(error(-32601, method));
    co_return json::object();
  }
  if (method == "server/discover") {
    json identity = server_identity();
    json result = {{"supportedVersions", known_versions()},
                   {"capabilities", std::move(identity["capabilities"])},
                   {"serverInfo", std::move(identity["serverInfo"])},
                   {"instructions", std::move(identity["instructions"])}};
    co_return with_result_type(std::move(result), new_form);
  }
  if (method == "completion/complete") {
    co_return with_result_type({{"completion", {{"values", json::array()}}}}, new_form);
  }
  if (method == "prompts/list") {
    co_return with_result_type({{"prompts", json::array()}}, new_form);
  }
  if (method == "resources/list") {
    co_return with_result_type({{"resources", json::array()}}, new_form);
  }
  if (method == "resources/templates/list") {
    co_return with_result_type({{"resourceTemplates", json::array()}}, new_form);
  }
  if (method == "tools/list") co_return tools_list(new_form);
  if (method == "tools/call") co_return co_await tools_call(*this, params, new_form);
  // logging, prompts/get, resources/read and subscriptions, tasks, skills and anything else.
  co_return fail(error(-32601, method));
}

std::optional<json> RequestHandler::get_tool(std::string_view name) const {
  const tools::ToolEntry* entry = tools::tool_router().find(name);
  if (entry == nullptr) return std::nullopt;
  return tools::tool_definition(*entry);
}

// Takes the answer by value so that its parts can be moved into the message. `data` appears only
// when the error has some.
json response(const json& id, Answer answer) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (answer) {
    message["result"] = std::move(*answer);
  } else {
    RpcError& failed = answer.error();
    json error = {{"code", failed.code}, {"message", std::move(failed.message)}};
    if (failed.data) error["data"] = std::move(*failed.data);
    message["error"] = std::move(error);
  }
  return message;
}

}  // namespace lumetto::server
