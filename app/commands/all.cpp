#include "app/commands/all.h"

#include "app/commands/google_inline.h"

namespace lumetto::commands {

void register_all(Registry& registry) {
  register_google_inline(registry);
}

}  // namespace lumetto::commands
