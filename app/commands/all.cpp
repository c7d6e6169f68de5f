/*
 * Fills one registry with the app's command groups by calling each group's register function in
 * turn.
 */
#include "app/commands/all.h"

#include "app/commands/ai_settings.h"
#include "app/commands/albums.h"
#include "app/commands/app_info.h"
#include "app/commands/camera.h"
#include "app/commands/chat.h"
#include "app/commands/editor.h"
#include "app/commands/exports.h"
#include "app/commands/google.h"
#include "app/commands/google_inline.h"
#include "app/commands/import.h"
#include "app/commands/library.h"
#include "app/commands/models.h"
#include "app/commands/post_images.h"
#include "app/commands/post_video.h"
#include "app/commands/posts.h"
#include "app/commands/redraw.h"
#include "app/commands/storage.h"
#include "app/commands/targets.h"
#include "app/commands/trash.h"
#include "app/commands/video.h"

namespace lumetto::commands {

// Returns nothing and does not stop at a failure: the later groups are still registered, so the
// caller has to look at registry.failure() once this is done. A new group needs its include above
// and a call here, or its commands stay unknown to the registry.
void register_all(Registry& registry) {
  register_library(registry);
  register_trash(registry);
  register_albums(registry);
  register_editor(registry);
  register_targets(registry);
  register_google_inline(registry);
  register_google(registry);
  register_ai_settings(registry);
  register_redraw(registry);
  register_chat(registry);
  register_models(registry);
  register_storage(registry);
  register_exports(registry);
  register_video(registry);
  register_post_video(registry);
  register_posts(registry);
  register_post_images(registry);
  register_app_info(registry);
  register_import(registry);
  register_camera(registry);
}

}  // namespace lumetto::commands
