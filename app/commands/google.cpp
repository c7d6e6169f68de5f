#include "app/commands/google.h"

#include <nlohmann/json.hpp>

#include "app/commands/google_tasks.h"
#include "core/sources/google_account.h"

namespace lumetto::commands {
namespace {

// Never fails: an unreadable keychain counts as not connected, an unreadable google.json
// as empty.
Answer google_status(Call& call) {
  const google_account::GoogleAccountStore& store = *call.state->google;
  auto client_id = google_account::load_settings(store.settings_path()).client_id;
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["connected"] = google_account::is_connected(store, google_account::picker_scope());
  status["client_id"] = client_id ? nlohmann::ordered_json(*client_id) : nlohmann::ordered_json();
  status["built_in"] = google_account::builtin_client().has_value();
  return json_reply(status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Forgets the grant on this machine only; nothing is revoked at Google.
Answer disconnect_google(Call& call) {
  auto done = google_account::disconnect(*call.state->google);
  if (!done) return fail(error::core_error_text(done.error()));
  return null_reply();
}

Answer upload_to_google_photos(Call& call) {
  auto id = string_arg(call, "id");
  if (!id) return fail(std::move(id).error());
  google_tasks::upload(call, std::move(*id));
  return null_reply();
}

}  // namespace

void register_google(Registry& registry) {
  (void)registry.add("google_status", &google_status);
  (void)registry.add("disconnect_google", &disconnect_google);
  (void)registry.add("upload_to_google_photos", &upload_to_google_photos);
}

}  // namespace lumetto::commands
