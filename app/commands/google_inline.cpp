#include "app/commands/google_inline.h"

#include <optional>
#include <string>
#include <utility>

#include "core/sources/google_account.h"

namespace lumetto::commands {
namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// The event of a background task whose body has not landed yet: the window shows the error.
void start_unavailable_task(Call& call, std::string_view event) {
  std::shared_ptr<shell::AppHandle> app = call.app;
  std::string name(event);
  call.pool->submit(tools::BlockingPool::Job{
      [app, name] { app->emit(name, R"({"ok":null,"error":"not available yet"})"); }, [] {}});
}

Answer connect_google(Call& call) {
  auto id = optional_string_arg(call, "clientId");
  if (!id) return fail(std::move(id).error());
  auto secret = optional_string_arg(call, "clientSecret");
  if (!secret) return fail(std::move(secret).error());
  std::optional<google_account::OAuthClient> entered;
  if (*id && *secret) {
    google_account::OAuthClient pair{trimmed(**id), trimmed(**secret)};
    if (!pair.client_id.empty() && !pair.client_secret.empty()) entered = std::move(pair);
  }
  auto client = google_account::client_credentials(entered, google_account::builtin_client());
  if (!client) return fail(std::string(kNoGoogleClient));
  start_unavailable_task(call, "google-connected");
  return null_reply();
}

Answer import_from_google_photos(Call& call) {
  call.state->google_import_cancel->store(false, std::memory_order_relaxed);
  start_unavailable_task(call, "google-import-finished");
  return null_reply();
}

Answer cancel_google_import(Call& call) {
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
