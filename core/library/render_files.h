// Names of the cached files in an asset's renders folder, and which of them may be thrown away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetto::library {

// The version of a name "v<version>_...": a decimal 32-bit number, "+" allowed before it.
std::optional<std::uint32_t> render_version_of(std::string_view name);

// Whether a file of a renders folder is a cache that can be made again. Files still
// being written (".partial") and the import preview "v0_400.jpg" never are.
bool is_disposable_render(std::string_view name);

// The regular files of a folder with their sizes in bytes; empty when it cannot be listed.
std::vector<std::pair<std::filesystem::path, std::uintmax_t>> list_files(
    const std::filesystem::path& folder);

}  // namespace lumetto::library
