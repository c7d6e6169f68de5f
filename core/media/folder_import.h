// The folder import: the photos and videos of a folder, referenced where they lie (never
// copied, never written), with one file of each RAW and still pair.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/media/import.h"

namespace lumetto::import {

inline constexpr std::string_view kNotUtf8 = "the file name is not valid UTF-8";

// Still photos, camera RAW files and videos by extension (ASCII case ignored).
bool is_supported_file(const std::filesystem::path& path);

// The supported regular files under `path`, canonical, in the order the file system lists
// them, depth first, as items referenced where they lie (the source_ref the path's text,
// invalid UTF-8 replaced). `path` itself may be a link (or a file, then the only one); links below
// it are neither followed nor kept; names starting with "." are left out (folders are still
// entered); a folder that cannot be read skips only itself; nothing inside `data_folder`
// (the library's own) is kept. A missing path gives nothing.
library::ImportList scan_folder(const std::filesystem::path& path,
                                const std::filesystem::path& data_folder);

// The files as import items, leaving out one file of each RAW and still photo with the same
// folder and stem: the RAW file when the still photo was imported before (its row kept even
// in the trash), else the still photo.
CoreResult<library::ImportList> pair_raw_with_stills(library::Library& library,
                                                     library::ImportList files);

// Scan, pairing and the import pipeline with the source "local". Paths that are not UTF-8
// are listed as failed first, since no row could name their file.
CoreResult<library::ImportReport> import_folder(library::Library& library,
                                                const std::filesystem::path& path,
                                                const library::ImportProgress& progress);

}  // namespace lumetto::import
