#include "app/commands/all.h"

#include "app/commands/albums.h"
#include "app/commands/editor.h"
#include "app/commands/google_inline.h"
#include "app/commands/library.h"
#include "app/commands/targets.h"
#include "app/commands/trash.h"

namespace lumetto::commands {

void register_all(Registry& registry) {
  register_library(registry);
  register_trash(registry);
  register_albums(registry);
  register_editor(registry);
  register_targets(registry);
  register_google_inline(registry);
}

}  // namespace lumetto::commands
