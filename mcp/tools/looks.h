// The looks at one asset: get_photo (facts, current edits, shooting settings, the preview and
// its exposure check) and get_video (facts, trim, speed, sound and a contact sheet of moments
// on both timelines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// The photo as it looks now: always a result, an error result when the look failed.
boost::asio::awaitable<ToolResult> photo_look(const server::Handles& handles, std::string asset_id,
                                              bool include_image, bool grid);

// The video as it looks now, with `count` (1 to 12) moments on its sheet.
boost::asio::awaitable<ToolResult> video_look(const server::Handles& handles, std::string asset_id,
                                              std::uint32_t count);

// The look an edit tool answers with: the photo with its preview and exposure check, or the
// video with a sheet of six moments; the latest version at the time it runs.
boost::asio::awaitable<ToolResult> result_look(const server::Handles& handles,
                                               std::string asset_id);

boost::asio::awaitable<CallAnswer> get_photo(ToolCall call, GetPhotoArgs args);
boost::asio::awaitable<CallAnswer> get_video(ToolCall call, GetVideoArgs args);

}  // namespace lumetto::tools
