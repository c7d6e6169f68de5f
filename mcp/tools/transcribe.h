// transcribe_video: what is said in the kept part of a video, as subtitle lines of the
// edited timeline, cached per asset and input.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> transcribe_video(ToolCall call, TranscribeVideoArgs args);

}  // namespace lumetto::tools
