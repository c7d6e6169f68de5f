// The chat view's way into the agent engine: chat_send (the settings checked, then agent.run)
// and engine_call (five run and conversation methods, nothing else).
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_chat(Registry& registry);

}  // namespace lumetto::commands
