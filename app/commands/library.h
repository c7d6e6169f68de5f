// The gallery's commands: list_assets, get_asset, and the selection the window shares with
// the tools and the chat (set_selection, get_selection).
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_library(Registry& registry);

}  // namespace lumetto::commands
