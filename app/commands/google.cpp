#include "app/commands/google.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/commands/google_tasks.h"
#include "core/sources/google_account.h"

namespace lumetto::commands {
namespace {

// Answered from google.json and what the store last saw of the keychain, never from the
// keychain itself, so a locked keyring or a slow D-Bus start cannot freeze the window.
// Never fails: an unread or unreadable keychain counts as not connected, an unreadable
// google.json as empty.
Answer google_status(Call& call) {
  const google_account::GoogleAccountStore& store = *call.state->google;
  auto client_id = google_account::load_settings(store.settings_path()).client_id;
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["connected"] = google_account::connected_as_seen(store, google_account::picker_scope());
  status["client_id"] = client_id ? nlohmann::ordered_json(*client_id) : nlohmann::ordered_json();
  status["built_in"] = google_account::builtin_client().has_value();
  return json_reply(status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Forgets the grant on this machine only; nothing is revoked at Google. It is forgotten at
// once; the keychain items are removed on the pool, and a failure there goes to standard
// error, since the window has its answer by then.
Answer disconnect_google(Call& call) {
  auto generation = google_account::forget_grant(*call.state->google);
  if (!generation) return fail(error::core_error_text(generation.error()));
  call.pool->submit(tools::BlockingPool::Job{
      [store = call.state->google, generation = *generation] {
        auto removed = google_account::remove_grant_items(*store, generation);
        if (!removed) {
          std::cerr << "[lumetto] disconnect_google failed: "
                    << error::core_error_text(removed.error()) << "\n";
        }
      },
      [] {}});
  return null_reply();
}

Answer upload_to_google_photos(Call& call) {
  auto id = string_arg(call, "id");
  if (!id) return fail(std::move(id).error());
  google_tasks::upload(call, std::move(*id));
  return null_reply();
}

}  // namespace

void look_at_google_keychain(std::shared_ptr<google_account::GoogleAccountStore> store,
                             tools::BlockingPool& pool) {
  pool.submit(tools::BlockingPool::Job{
      [store = std::move(store)] { (void)google_account::is_connected(*store, google_account::picker_scope()); },
      [] {}});
}

void register_google(Registry& registry) {
  (void)registry.add("google_status", &google_status);
  (void)registry.add("disconnect_google", &disconnect_google);
  (void)registry.add("upload_to_google_photos", &upload_to_google_photos);
}

}  // namespace lumetto::commands
