// "check_update" and "install_update": the feed check keeps the release it found in
// `Pending`, the install takes it out, swaps the install folder and restarts the program.
#pragma once

#include <filesystem>
#include <optional>

#include "app/commands/registry.h"
#include "app/shell/context.h"

namespace lumetto::shell {

// `config` must outlive the registry's use.
void register_updates(commands::Registry& registry, const context::Config& config);

// The program an install put in place, once it asked for the restart.
std::optional<std::filesystem::path> restart_program();

}  // namespace lumetto::shell
