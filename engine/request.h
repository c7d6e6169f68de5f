// Reading one JSON-RPC request text into its envelope fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/json.h"

namespace lumetto::engine::engineapp {

struct Request {
  std::optional<std::string> id;  // compact raw JSON
  std::string method;
  vesk::JsonValue params;  // null when absent
};

// One JSON object of the request shape: member names without letter case, the last
// of a repeated member wins, `jsonrpc` and `method` texts (or null). Anything else,
// a byte-order mark before the object included, gives nothing.
std::optional<Request> decode_request(std::string_view text);

}  // namespace lumetto::engine::engineapp
