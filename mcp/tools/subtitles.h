// set_subtitles: the timed text items of a video's text op, replaced by the given lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> set_subtitles(ToolCall call, SetSubtitlesArgs args);

}  // namespace lumetto::tools
