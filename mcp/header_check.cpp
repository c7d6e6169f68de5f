/*
 * Decides whether a request's HTTP headers are acceptable, and gives back either nothing, meaning
 * it may go on, or the refusal. `check_host` accepts loopback names only, and `check_origin`
 * refuses any request that has an Origin. `check_new_form_headers` needs the parsed body too: it
 * compares the routing headers with the version, method and name given there and, for tools/call,
 * asks the handler for the tool's schema to learn which arguments are repeated in headers.
 */
#include "mcp/header_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "mcp/identity.h"

namespace lumetto::server {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using nlohmann::json;

// Taking each byte as unsigned char puts those from 0x80 up above 0x7e, so they fail. Unlike
// `client_record_version`, this lets a tab through, and an empty value passes.
bool visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
  });
}

// The view borrows from `header` and must not outlive it. A header that is present but empty gives
// an empty view, not nullopt.
std::optional<std::string_view> first(const http::fields& header, std::string_view name) {
  auto found = header.find(name);
  if (found == header.end()) return std::nullopt;
  return std::string_view(found->value());
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host name an authority names, normalised: "::1", "127.0.0.1", "localhost".
std::optional<std::string> host_of(const urls::authority_view& authority) {
  // "user@localhost" is refused as an invalid host, not reduced to its host part.
  if (authority.has_userinfo()) return std::nullopt;
  switch (authority.host_type()) {
    case urls::host_type::ipv4:
      return authority.host_ipv4_address().to_string();
    case urls::host_type::ipv6:
      // The address is written in its short form without brackets, so "[0:0:0:0:0:0:0:1]" becomes
      // the "::1" that `check_host` compares with.
      return authority.host_ipv6_address().to_string();
    case urls::host_type::name:
      if (authority.encoded_host().empty()) return std::nullopt;
      return lower(authority.encoded_host());
    default:
      return std::string(authority.encoded_host());
  }
}

// A header value as the client meant it: "=?base64?…?=" carries UTF-8 that a header
// cannot hold as it is.
std::optional<std::string> header_text(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?", kSuffix = "?=";
  // The length test matters for "=?base64?=": its 10 characters satisfy both the 9-character
  // prefix and the 2-character suffix by sharing a "?", and the subtraction below would wrap
  // around.
  if (!value.starts_with(kPrefix) || !value.ends_with(kSuffix) ||
      value.size() < kPrefix.size() + kSuffix.size()) {
    return std::string(value);
  }
  std::string_view encoded = value.substr(kPrefix.size(), value.size() - kPrefix.size() -
                                                              kSuffix.size());
  // Base64 comes in groups of four characters, each giving three bytes; that also sizes the
  // buffer.
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" gives n = 3, and taking off 2 leaves the
  // single byte "a".
  std::size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0;
  decoded.resize(static_cast<std::size_t>(n) - padding);
  return decoded;
}

// The text a client puts in a header for a primitive argument; nothing for other values.
std::optional<std::string> primitive_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Only integers have a header text here; a number with a fraction gives nothing, and the caller
  // then leaves its header unchecked.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// Checks one routing header against the value the body gives it.
std::optional<std::string> expect(const http::fields& header, std::string_view name,
                                  std::string_view wanted, bool encoded) {
  std::optional<std::string_view> given = first(header, name);
  if (!given) return "Header mismatch: the " + std::string(name) + " header is missing";
  // With `encoded` set, a base64 value is unwrapped before the comparison, and one that does not
  // decode counts as a mismatch.
  std::optional<std::string> text = encoded ? header_text(*given) : std::string(*given);
  if (!text || *text != wanted) {
    return "Header mismatch: the " + std::string(name) +
           " header does not match the request body";
  }
  return std::nullopt;
}

// Header names declared with x-mcp-header on properties reached through `properties` alone,
// with the path of argument keys to each.
void declared_headers(const json& schema, std::vector<std::string>& path,
                      std::vector<std::pair<std::vector<std::string>, std::string>>& out) {
  if (!schema.is_object()) return;
  // A declaration on the root schema is skipped, because an empty path names no argument.
  if (auto name = schema.find("x-mcp-header"); name != schema.end() && name->is_string() &&
                                               !path.empty()) {
    out.emplace_back(path, name->get<std::string>());
  }
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  for (const auto& [key, child] : properties->items()) {
    // One path vector serves the whole recursion, so each push needs its pop, or the next sibling
    // would start from the wrong place. `out` keeps copies: a header declared on b inside a is
    // stored with the path a, b.
    path.push_back(key);
    declared_headers(child, path, out);
    path.pop_back();
  }
}

// Gives nullptr when a step is missing or leads through something that is not an object; otherwise
// the pointer leads into `root`.
const json* at_path(const json& root, const std::vector<std::string>& path) {
  const json* node = &root;
  for (const std::string& key : path) {
    if (!node->is_object()) return nullptr;
    auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

// Needs `params` to be an object with a string `name`, since the const lookup below does not
// tolerate a missing key; `check_new_form_headers` makes sure of that first.
std::optional<std::string> check_param_headers(const http::fields& header, const json& params,
                                               const RequestHandler& handler) {
  std::optional<json> tool = handler.get_tool(params["name"].get<std::string>());
  // An unknown tool passes here and is answered by `tools_call` with "tool not found".
  if (!tool || !tool->contains("inputSchema")) return std::nullopt;
  std::vector<std::string> path;
  std::vector<std::pair<std::vector<std::string>, std::string>> declared;
  declared_headers((*tool)["inputSchema"], path, declared);
  static const json kNoArguments = json::object();
  auto arguments = params.find("arguments");
  const json& args = arguments != params.end() ? *arguments : kNoArguments;
  for (const auto& [keys, name] : declared) {
    const std::string header_name = "Mcp-Param-" + name;
    const json* value = at_path(args, keys);
    // Absent and null arguments are alike: the header must then be missing too.
    if (value == nullptr || value->is_null()) {
      if (first(header, header_name)) {
        return "Header mismatch: the " + header_name + " header names an absent argument";
      }
      continue;
    }
    std::optional<std::string> text = primitive_text(*value);
    if (!text) continue;
    // A header declared as Id on an argument of 7 calls for "Mcp-Param-Id" with the text "7".
    if (auto mismatch = expect(header, header_name, *text, true)) return mismatch;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> check_host(const http::fields& header, std::string_view target) {
  std::optional<std::string> host;
  if (std::optional<std::string_view> value = first(header, "Host")) {
    if (!visible_text(*value)) {
      return Refusal{http::status::bad_request, "Bad Request: Invalid Host header encoding"};
    }
    // A value that does not parse leaves `host` empty, which the check after this block answers as
    // an invalid header.
    auto authority = urls::parse_authority(*value);
    if (authority) host = host_of(*authority);
  } else {
    // Without a Host header, the request target must be an absolute URI that names the host
    // itself.
    auto uri = urls::parse_absolute_uri(target);
    if (!uri || !uri->has_authority()) {
      return Refusal{http::status::bad_request, "Bad Request: missing Host header"};
    }
    host = host_of(uri->authority());
  }
  if (!host) return Refusal{http::status::bad_request, "Bad Request: Invalid Host header"};
  // Case and port no longer matter at this point: "LOCALHOST:8080" has become "localhost".
  if (*host != "localhost" && *host != "127.0.0.1" && *host != "::1") {
    return Refusal{http::status::forbidden, "Forbidden: Host header is not allowed"};
  }
  return std::nullopt;
}

std::optional<Refusal> check_origin(const http::fields& header) {
  std::optional<std::string_view> value = first(header, "Origin");
  if (!value) return std::nullopt;
  if (!visible_text(*value)) {
    return Refusal{http::status::forbidden, "Forbidden: Invalid Origin header encoding"};
  }
  // "null" is a valid Origin value but not a URI, so it skips the parsing and gets the final
  // refusal. The branches differ only in their message.
  if (*value != "null") {
    auto uri = urls::parse_absolute_uri(*value);
    bool origin = uri && uri->has_authority() && !uri->has_userinfo() &&
                  !uri->encoded_host().empty() && uri->encoded_path().empty() && !uri->has_query();
    if (!origin) return Refusal{http::status::forbidden, "Forbidden: Invalid Origin header"};
  }
  return Refusal{http::status::forbidden, "Forbidden: Origin header is not allowed"};
}

std::optional<std::string> check_new_form_headers(const http::fields& header,
                                                  std::string_view method, const json& params,
                                                  const RequestHandler& handler) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto version = meta->find(kVersionKey);
  // Requests that name no version in `_meta`, or an older one, are not held to these headers.
  if (version == meta->end() || !version->is_string() ||
      version->get_ref<const std::string&>() < kNewFormVersion) {
    return std::nullopt;
  }
  if (auto mismatch = expect(header, "MCP-Protocol-Version",
                             version->get_ref<const std::string&>(), false)) {
    return mismatch;
  }
  if (auto mismatch = expect(header, "Mcp-Method", method, false)) return mismatch;
  // The body field that Mcp-Name must repeat; methods without one are done after the version and
  // method checks.
  std::string_view name_field = method == "tools/call" || method == "prompts/get" ? "name"
                                : method == "resources/read"                      ? "uri"
                                                                                  : "";
  if (name_field.empty()) return std::nullopt;
  auto name = params.find(name_field);
  // A missing or malformed name is left to the handler, which refuses it with its own error.
  if (name == params.end() || !name->is_string()) return std::nullopt;
  if (auto mismatch = expect(header, "Mcp-Name", name->get_ref<const std::string&>(), true)) {
    return mismatch;
  }
  if (method == "tools/call") return check_param_headers(header, params, handler);
  return std::nullopt;
}

}  // namespace lumetto::server
