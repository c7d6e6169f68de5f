// analyze_photo: the measures of a photo as it looks now, what its shooting settings did, and
// for a photo the suggested straighten and crops.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/library/exif_summary.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::tools {

// One plain sentence per known focal length, aperture, shutter speed and ISO, in that order.
std::vector<std::string> explain_shooting(const exif::ExifSummary& summary);

boost::asio::awaitable<CallAnswer> analyze_photo(ToolCall call, AssetArgs args);

}  // namespace lumetto::tools
