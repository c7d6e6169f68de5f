// The looks at one asset: get_photo (facts, current edits, shooting settings, the preview and
// its exposure check).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// The photo as it looks now: always a result, an error result when the look failed.
boost::asio::awaitable<ToolResult> photo_look(const server::Handles& handles, std::string asset_id,
                                              bool include_image, bool grid);

boost::asio::awaitable<CallAnswer> get_photo(ToolCall call, GetPhotoArgs args);

}  // namespace lumetto::tools
