// The album commands. They emit nothing: the window reloads its album lists after each call.
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_albums(Registry& registry);

}  // namespace lumetto::commands
