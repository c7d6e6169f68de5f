// export_video: the edited video as a new MP4 in the export folder, never over a file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> export_video(ToolCall call, ExportVideoArgs args);

}  // namespace lumetto::tools
