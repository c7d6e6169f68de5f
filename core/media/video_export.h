// The edited video written as a new MP4 into a folder, never over a file: the one export job
// of the window's commands and of the tools.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/video/render.h"

namespace lumetto::commands {

// The long side of an export that is not full size.
inline constexpr std::uint32_t kExportLongSide = 1920;

// The live video with its latest recipe, inside 1920 pixels unless `full_size`, under the
// first free name of stem_lumetto.mp4, stem_lumetto_2.mp4, ... in the folder (made when
// missing). The render goes to a partial file of its own that takes the free name once it is
// whole; a failure leaves neither.
CoreResult<std::filesystem::path> export_video(library::Library& library,
                                               std::string_view asset_id,
                                               const std::filesystem::path& folder,
                                               bool full_size,
                                               const video::RenderProgress& progress);

}  // namespace lumetto::commands
