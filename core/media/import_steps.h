// Internal: the steps the photo and video preparations of an import share.
#pragma once

#include <filesystem>
#include <string>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/media/import.h"

namespace lumetto::library::detail {

// renders/<id> in the data directory.
std::filesystem::path render_folder(const std::filesystem::path& library_root,
                                    const std::string& asset_id);

// The picture as a JPEG without EXIF, written under a partial name and renamed into place.
CoreResult<void> store_jpeg(const std::filesystem::path& path, const render::RgbImage& picture,
                            int quality);

// The file's modification time as a library time stamp; the current time when it cannot be read.
std::string modified_or_now(const std::filesystem::path& path);

// An owned file moved to originals/<id>.<extension as written> (copied, synced and renamed
// into place across file systems, then its source deleted); a referenced file's own path.
CoreResult<std::filesystem::path> place_original(const std::filesystem::path& library_root,
                                                 const ImportItem& item, const std::string& id);

// The video branch of prepare_import, after the id was made.
CoreResult<PreparedImport> prepare_video(const std::filesystem::path& library_root,
                                         const ImportItem& item, std::string id);

}  // namespace lumetto::library::detail
