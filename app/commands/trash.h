// The trash commands: delete_asset, delete_assets, deleted_assets, restore_asset,
// purge_asset and empty_trash. Each change tells the window by "library-changed".
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_trash(Registry& registry);

}  // namespace lumetto::commands
