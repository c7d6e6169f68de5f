// get_video_frame: one moment of a video as currently edited, with its time on both
// timelines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> get_video_frame(ToolCall call, GetVideoFrameArgs args);

}  // namespace lumetto::tools
