// get_publish_specs: what each posting place accepts, from the core's fixed table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"

namespace lumetto::tools {

// {"specs": [...]}: the six rows in table order, every key present, keys sorted.
nlohmann::json publish_specs_value();

// Reads no arguments at all, so none can make it fail.
boost::asio::awaitable<CallAnswer> get_publish_specs(ToolCall call);

}  // namespace lumetto::tools
