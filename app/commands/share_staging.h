// The share sheet's staging folder: files handed to other programs are copied here first.
#pragma once

#include <filesystem>
#include <string>

#include "base/error/result.h"

namespace lumetto::share {

// "com.fernwhistle.lumetto-share" under $XDG_RUNTIME_DIR (when absolute), else
// "com.fernwhistle.lumetto-share-<uid>" under $TMPDIR (or /tmp). Only computed.
std::filesystem::path staging_path();

// The folder, made 0700 when missing. Refused when it is a link, not a folder, not the
// user's own or open to others.
Result<std::filesystem::path, std::string> staging_dir();

// Removes the folder and everything in it; links inside are removed, never followed.
// Failures (it does not exist, it cannot be removed) are ignored.
void clear_staging();

}  // namespace lumetto::share
