// Every command group's handlers in one registry, as start-up builds it.
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

// Calls each group's register_<group>; the first failure (an unknown name, a name registered
// twice) stays in registry.failure(), which start-up turns fatal.
void register_all(Registry& registry);

}  // namespace lumetto::commands
