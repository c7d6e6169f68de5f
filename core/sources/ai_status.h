// The settings list of the five chat services: connection, key hint, model, privacy
// note, links and consent of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/sources/ai_services.h"
#include "core/sources/ai_settings.h"

namespace lumetto::ai_settings {

// What the agent engine found of the subscription tools on this machine.
struct LocalService {
  bool ready = false;
  std::optional<std::string> path;
};
struct Local {
  LocalService claude_code;
  LocalService codex;
};

struct ServiceTexts {
  std::string_view data_policy;
  std::string_view policy_url;
  std::string_view key_page;  // subscriptions: the setup page of the tool
};
const ServiceTexts& service_texts(ChatService service);

struct ServiceStatus {
  std::string provider;
  std::string label;
  bool connected = false;
  std::optional<std::string> key_hint;
  std::optional<std::string> model;
  std::vector<ModelChoice> models;
  bool consented = false;
  std::string data_policy;
  std::string policy_url;
  std::string key_page;
  bool subscription = false;
  std::optional<std::string> local_path;
  std::optional<std::string> sign_in;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// One service's status. A keychain failure is left in `error` and gives none, which
// ends the list.
std::optional<ServiceStatus> next_service_status(ChatService service, const ChatSettingsStore& store,
                                                 const Local& local, const ConsentMap& consent,
                                                 std::optional<CoreError>& error);

// The last n characters (scalar values) in reverse order, and a whole text reversed.
std::string last_chars_reversed(std::string_view text, std::size_t n);
std::string reverse_chars(std::string_view text);
// The last four characters of a key, in their own order.
std::string key_hint(std::string_view key);

// The status as a JSON object, members in the order above.
void write_service_status(std::string& out, const ServiceStatus& status);

}  // namespace lumetto::ai_settings
