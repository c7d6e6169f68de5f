// The transport's checks of a request's headers after the bearer gate: Host and Origin
// against DNS rebinding and browser pages, and the routing headers of the protocol's
// new form against the body they describe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json_fwd.hpp>

#include "mcp/handler.h"

namespace lumetto::server {

struct Refusal {
  boost::beast::http::status status;
  std::string_view text;  // the response body
};

// Allowed: localhost, 127.0.0.1 and ::1 (any port), from the Host header or, without
// one, from an absolute request target.
std::optional<Refusal> check_host(const boost::beast::http::fields& header,
                                  std::string_view target);

// No origin is allowed: only a request without an Origin header passes.
std::optional<Refusal> check_origin(const boost::beast::http::fields& header);

// The JSON-RPC code of a routing header that disagrees with the body (answered with 400).
inline constexpr std::int32_t kHeaderMismatch = -32020;

// For a request in the new form (its `_meta` names 2026-07-28 or later): MCP-Protocol-Version,
// Mcp-Method, Mcp-Name and, for tools/call, the Mcp-Param headers the tool's input schema
// declares must match the body. The message of the first mismatch, or nothing.
std::optional<std::string> check_new_form_headers(const boost::beast::http::fields& header,
                                                  std::string_view method,
                                                  const nlohmann::json& params,
                                                  const RequestHandler& handler);

}  // namespace lumetto::server
