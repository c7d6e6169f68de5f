// Files written for later reading: never seen half-written, moved across file systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error/core_error.h"

namespace lumetto::library {

// A unique "<name>.<random>.partial" beside the path, for a file written then renamed.
std::filesystem::path partial_path(const std::filesystem::path& path);

// Writes the bytes under a partial name in the same folder and renames it over the path.
// On failure no partial file stays behind.
CoreResult<void> write_file_replacing(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);
CoreResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view text);

// rename(2), replacing the destination; across file systems a copy under a partial name, synced,
// renamed into place, then the source removed.
CoreResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumetto::library
