/*
 * Answers four commands at once and leaves the slow Google work to google_tasks. The connect and
 * import handlers check what they can, queue a job and answer null, so the result of a sign-in or
 * an import arrives later as an event, while a refusal is the error answer itself. Cancel only
 * raises the flag that the import job shares through the state.
 */
#include "app/commands/google_inline.h"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/google_tasks.h"
#include "core/library/text_util.h"
#include "core/sources/google_account.h"

namespace lumetto::commands {
namespace {

Answer connect_google(Call& call) {
  auto id = optional_string_arg(call, "clientId");
  if (!id) return fail(std::move(id).error());
  auto secret = optional_string_arg(call, "clientSecret");
  if (!secret) return fail(std::move(secret).error());
  std::optional<google_account::OAuthClient> entered;
  // A half-filled pair counts as not entered: "id" with a secret of two spaces trims to an empty
  // secret, and the built-in client is used if there is one.
  if (*id && *secret) {
    google_account::OAuthClient pair{std::string(library::trim_white_space(**id)),
                                     std::string(library::trim_white_space(**secret))};
    if (!pair.client_id.empty() && !pair.client_secret.empty()) entered = std::move(pair);
  }
  auto client = google_account::client_credentials(entered, google_account::builtin_client());
  if (!client) return fail(std::string(kNoGoogleClient));
  google_tasks::connect(call, std::move(*client));
  return null_reply();
}

// Clears the cancel flag unless an import runs already.
Answer import_from_google_photos(Call& call) {
  auto started = google_tasks::import(call);
  if (!started) return fail(std::move(started).error());
  return null_reply();
}

Answer cancel_google_import(Call& call) {
  // The flag publishes no other data, so relaxed order is enough.
  call.state->google_import_cancel->store(true, std::memory_order_relaxed);
  return null_reply();
}

// The manual camera exists only on the phone build.
Answer manual_camera_available(Call&) { return json_reply(std::string("false")); }

}  // namespace

void register_google_inline(Registry& registry) {
  (void)registry.add("connect_google", &connect_google);
  (void)registry.add("import_from_google_photos", &import_from_google_photos);
  (void)registry.add("cancel_google_import", &cancel_google_import);
  (void)registry.add("manual_camera_available", &manual_camera_available);
}

}  // namespace lumetto::commands
