// Photos taken with the phone layout's camera: imported like any file, with the look and the
// manual settings they were taken with saved as their first edit version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/assets.h"
#include "core/library/database.h"

namespace lumetto::library {

// Imports the captured file (owned: moved into the library, deleted when the import fails)
// with the source "camera". The look's operations with the camera's folded in (exposure,
// temperature and tint added and clamped, other kinds replaced) become version 1, with a
// note saying how the photo was taken. An unknown look or invalid operations import nothing.
CoreResult<Asset> import_captures(Library& library, const std::filesystem::path& file,
                                  const std::optional<std::string>& look_id,
                                  const std::vector<edit::EditOp>& camera_ops);

}  // namespace lumetto::library
