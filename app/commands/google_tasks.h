// The Google workers behind connect_google, import_from_google_photos and
// upload_to_google_photos: each runs on the shell's blocking pool and reports its outcome as
// one event {"ok": ..., "error": ...}; a failure is also written to standard error first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/registry.h"
#include "core/sources/google_account.h"

namespace lumetto::google_tasks {

inline constexpr std::string_view kImportRunning = "이미 Google Photos에서 가져오는 중이에요.";

// Opens a URL in the user's browser; the failure text when it cannot.
using Opener = std::function<Result<void, std::string>(std::string_view url)>;

// One browser sign-in that adds `scope` to the granted ones: the loopback listener, the
// consent page through `open` (its failure is Cloud with its text), the code exchange.
CoreResult<void> sign_in(google_account::GoogleAccountStore& store,
                         const google_account::OAuthClient& client, std::string_view scope,
                         const Opener& open);

// Starts the sign-in with the picker scope; google-connected reports it.
void connect(const commands::Call& call, google_account::OAuthClient client);

// Clears the cancel flag and starts the import; google-import-finished reports it. While an
// import runs, refuses with kImportRunning and leaves the flag alone.
Result<void, std::string> import(const commands::Call& call);

// Starts the upload of the asset's edited photo; google-upload-finished reports it.
void upload(const commands::Call& call, std::string asset_id);

}  // namespace lumetto::google_tasks
