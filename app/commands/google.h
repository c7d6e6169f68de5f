// The Google account's status and disconnect, and the upload to Google Photos. The sign-in
// and import starts are the dispatcher's own (google_inline.h); their workers are in
// google_tasks.h.
#pragma once

#include <memory>

#include "app/commands/registry.h"
#include "core/sources/google_account.h"
#include "mcp/blocking.h"

namespace lumetto::commands {

// google_status, disconnect_google, upload_to_google_photos.
void register_google(Registry& registry);

// Reads on the pool whether the keychain holds the grant that google.json names, so that
// google_status knows it without a keychain call. Once, when the app state is ready.
void look_at_google_keychain(std::shared_ptr<google_account::GoogleAccountStore> store,
                             tools::BlockingPool& pool);

}  // namespace lumetto::commands
