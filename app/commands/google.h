// The Google account's status and disconnect, and the upload to Google Photos. The sign-in
// and import starts are the dispatcher's own (google_inline.h); their workers are in
// google_tasks.h.
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

// google_status, disconnect_google, upload_to_google_photos.
void register_google(Registry& registry);

}  // namespace lumetto::commands
