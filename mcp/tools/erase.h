// The erase tool: one more erased spot in the photo's recipe, stored as its next version.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> erase(ToolCall call, EraseArgs args);

}  // namespace lumetto::tools
