// The importers' staging area: temporary copies live in <data dir>/staging/ (on the same disk
// as originals/, so importing one is a rename, and never in a RAM-backed runtime folder).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/core_error.h"
#include "core/library/database.h"

namespace lumetto::library {

// <library_root>/staging, made 0700 when missing.
CoreResult<std::filesystem::path> staging_area(const std::filesystem::path& library_root);

// A new private (0700) folder "<prefix>XXXXXX" inside the staging area, for one import; its
// caller removes it.
CoreResult<std::filesystem::path> make_staging_folder(const std::filesystem::path& library_root,
                                                      std::string_view prefix);

// Run at start, before any import: removes what an import that was killed left behind, that
// is renders/<id> and originals/<id>.* of ids without a row, and everything in the staging
// area. Only names shaped like asset ids are looked at; links are removed, never followed.
CoreResult<void> sweep_import_leftovers(Library& library);

}  // namespace lumetto::library
