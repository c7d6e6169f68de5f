// The history tools: get_edit_history reads an asset's versions, reset_edits and
// revert_to_version go back by storing a new one, so the history only grows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> get_edit_history(ToolCall call, AssetArgs args);
boost::asio::awaitable<CallAnswer> reset_edits(ToolCall call, AssetArgs args);
boost::asio::awaitable<CallAnswer> revert_to_version(ToolCall call, RevertArgs args);

}  // namespace lumetto::tools
