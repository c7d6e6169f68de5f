// Reading and replacing the small settings files of the data folder, and the outside
// addresses a run may set in its environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/core_error.h"

namespace lumetto::sources {

// The whole file; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes the bytes under a fresh temporary name beside the file and renames it into
// place, so a reader sees the old file or the new one, never a part.
CoreResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The variable's value when it is set and valid UTF-8, else the build's address.
std::string address_setting(const char* variable, std::string_view built);

}  // namespace lumetto::sources
