// export_photo: the edited photo, or its cut-out, saved as a new file in the export folder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> export_photo(ToolCall call, ExportPhotoArgs args);

}  // namespace lumetto::tools
