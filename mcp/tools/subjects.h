// find_subjects: the faces and subjects of a photo, and the photo as edited with each subject
// still in view outlined in its own colour and labelled with its number and name.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/vision/answer.h"
#include "mcp/args.h"
#include "mcp/catalogue.h"

namespace lumetto::subjects {

struct OutlinedPicture {
  std::vector<std::uint8_t> jpeg;       // quality 85, no EXIF
  std::vector<vision::Subject> drawn;   // the subjects still in the edited frame
};

// The 1024-pixel edited preview with each subject's mask brought into its frame: a solid
// band along the border, an 18 % tint inside, then all labels on top.
CoreResult<OutlinedPicture> outlined_picture(library::Library& library, std::string_view asset_id,
                                             const std::vector<vision::Subject>& subjects);

}  // namespace lumetto::subjects

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> find_subjects(ToolCall call, FindSubjectsArgs args);

}  // namespace lumetto::tools
