// The storage dialog: storage_report (the data folder in seven parts and its total) and
// clear_caches (the disposable renders). Neither follows a link.
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_storage(Registry& registry);

}  // namespace lumetto::commands
