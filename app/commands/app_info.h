// What the window asks about the application itself: the build's features, the data folder
// and how an outside AI client reaches the tools.
#pragma once

#include <filesystem>
#include <optional>

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_app_info(Registry& registry);

// Whether this build names an update feed and the key of its releases; the shell says so
// when it registers the update commands. Until then capabilities offers no updates.
void set_updates_offered(bool offered);

// `lumetto-mcp` in the folder of `executable`, when that file exists.
std::optional<std::filesystem::path> bridge_beside(const std::filesystem::path& executable);

}  // namespace lumetto::commands
