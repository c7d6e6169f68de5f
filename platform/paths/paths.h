// Where the app keeps its data and where exports go. Every program (the app, the
// tool server, lumetto-mcp) finds the same folders through these functions.
#pragma once

#include <filesystem>
#include <optional>

namespace lumetto {
namespace app {

// LUMETTO_DATA_DIR taken as it is when set; otherwise com.fernwhistle.lumetto under
// $XDG_DATA_HOME (when absolute) or ~/.local/share. None when no home folder is known.
std::optional<std::filesystem::path> data_dir();

}  // namespace app

namespace paths {

// The user's home: HOME when set and not empty, else the account's entry.
std::optional<std::filesystem::path> home_dir();

// The XDG Pictures folder (user-dirs.dirs), else ~/Pictures.
std::optional<std::filesystem::path> pictures_dir();

// The export folder: the Pictures folder + "Lumetto".
std::optional<std::filesystem::path> export_dir();

}  // namespace paths
}  // namespace lumetto
