// The redraw tool: a photo, or one part of it, redrawn by the user's own image service once
// the user said yes in the window, stored as one more spot of the erase op.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> redraw(ToolCall call, RedrawArgs args);

}  // namespace lumetto::tools
