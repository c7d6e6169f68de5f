/*
 * Reads and writes the two settings files and answers the fixed questions about each chat service
 * from one table. Reading goes from the file's bytes through a parsed JSON value to a callback for
 * each known member, and the file is either accepted whole or read as empty settings. A store
 * change takes the store's mutex, loads the file afresh, edits the loaded value and replaces the
 * file, so no settings are kept in memory between calls. The mutex belongs to one store object, so
 * two stores on the same path would not wait for each other.
 */
#include "core/sources/ai_settings.h"

#include <chrono>

#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/sources/settings_file.h"

namespace lumetto::ai_settings {
namespace {

struct ServiceRow {
  std::string_view name, label, account, engine;
};
// Indexed by the enum's value, so the rows must stand in the order of ChatService. An empty
// account marks a service without a keychain key, which service_account turns into none.
constexpr std::array<ServiceRow, 5> kRows = {{
    {"anthropic", "Anthropic Claude", "ai.anthropic", "anthropic"},
    {"openai", "OpenAI", "redraw.openai", "openai"},
    {"gemini", "Google Gemini", "redraw.gemini", "gemini-native"},
    {"claude-code", "Claude 구독 (Claude Code)", "", "claude-code-cli"},
    {"codex", "ChatGPT 구독 (Codex)", "", "openai-codex"},
}};
// Must keep the order of kRows, because parse_service_name casts the matched index straight to
// ChatService: "gemini" is at index 2, the value of ChatService::Gemini.
constexpr std::array<std::string_view, 5> kNames = {kRows[0].name, kRows[1].name, kRows[2].name,
                                                    kRows[3].name, kRows[4].name};

const ServiceRow& row(ChatService service) { return kRows[static_cast<std::size_t>(service)]; }

// Every provider other than Openai maps to Gemini, so a further image service needs its own case
// here.
ChatService chat_service_of(edit::Provider provider) {
  return provider == edit::Provider::Openai ? ChatService::OpenAi : ChatService::Gemini;
}

// A settings file: one JSON object; other members skipped, a known member twice is an
// error. `member(key, value)` is called for the known keys and tells whether it took it.
template <class F>
bool read_members(const std::filesystem::path& path, std::span<const std::string_view> known,
                  F&& member) {
  const auto bytes = sources::read_file(path);
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  if (!value) return false;
  auto* map = std::get_if<json::Map>(&value->data);
  if (!map) return false;
  // One flag per known name, so that a second "models" member fails the file instead of merging
  // into the first.
  std::vector<bool> seen(known.size(), false);
  for (json::Member& m : *map) {
    std::size_t index = 0;
    // A skipped member is also gone from the file after the next change, because the writers put
    // out only the fields they know.
    if (!json::match_name(m.key, known, index)) continue;
    if (seen[index]) return false;
    seen[index] = true;
    if (!member(index, std::move(m.value))) return false;
  }
  return true;
}

// Fills `out` from a JSON object, with `entry` converting each value. One value that `entry`
// refuses fails the whole map, and through read_members the whole file. If a key comes twice, the
// later value wins.
template <class T, class F>
bool read_map(json::BufferedValue&& value, std::unordered_map<std::string, T>& out, F&& entry) {
  auto* map = std::get_if<json::Map>(&value.data);
  if (!map) return false;
  for (json::Member& m : *map) {
    T item{};
    if (!entry(std::move(m.value), item)) return false;
    out.insert_or_assign(std::move(m.key), std::move(item));
  }
  return true;
}

bool read_model_map(json::BufferedValue&& value, ModelMap& out) {
  return read_map(std::move(value), out, [](json::BufferedValue&& v, std::string& model) {
    auto* text = std::get_if<std::string>(&v.data);
    if (!text) return false;
    model = std::move(*text);
    return true;
  });
}

// A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
// huge number, so it becomes 0.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

// The views point into the constant table's literals, so callers may keep them for the life of the
// program.
std::string_view service_name(ChatService service) { return row(service).name; }
std::string_view service_label(ChatService service) { return row(service).label; }
std::optional<std::string_view> service_account(ChatService service) {
  if (row(service).account.empty()) return {};
  return row(service).account;
}
std::string_view engine_kind(ChatService service) { return row(service).engine; }
bool is_subscription(ChatService service) {
  return service == ChatService::ClaudeCode || service == ChatService::Codex;
}

Result<ChatService, json::Error> parse_service_name(std::string_view name) {
  std::size_t index = 0;
  LUMETTO_TRY(json::match_name(name, kNames, index));
  return static_cast<ChatService>(index);
}

std::string_view provider_label(edit::Provider provider) {
  return service_label(chat_service_of(provider));
}
// The dereference relies on chat_service_of giving only OpenAi or Gemini, whose rows both have an
// account.
std::string_view provider_account(edit::Provider provider) {
  return *service_account(chat_service_of(provider));
}

Choices load_choices(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 3> kKnown = {"provider", "models", "consent"};
  Choices choices;
  const bool ok = read_members(path, kKnown, [&](std::size_t index, json::BufferedValue&& value) {
    switch (index) {
      case 0: {
        // save_choices writes null when no service is chosen, so null has to pass here, or such a
        // file would lose its models and consents on reading.
        if (value.is_unit()) return true;
        auto* name = std::get_if<std::string>(&value.data);
        if (!name) return false;
        // An unknown service name makes the whole file read as empty choices, not just the
        // provider.
        auto service = parse_service_name(*name);
        if (!service) return false;
        choices.provider = *service;
        return true;
      }
      case 1:
        return read_model_map(std::move(value), choices.models);
      default:
        return read_map(std::move(value), choices.consent,
                        [](json::BufferedValue&& v, std::uint64_t& seconds) {
                          auto* n = std::get_if<std::uint64_t>(&v.data);
                          if (!n) return false;
                          seconds = *n;
                          return true;
                        });
    }
  });
  // Members read before a failure may already be in `choices`, so a fresh object is returned
  // instead of a half-filled one.
  return ok ? choices : Choices{};
}

// Entries come out in the unordered map's own order, so equal settings can give differently
// ordered files. One entry gives "models":{"openai":"x"}, an empty map "models":{}.
void write_models_field(std::string& out, const ModelMap& models) {
  out += "\"models\":{";
  bool first = true;
  for (const auto& [name, model] : models) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    json::write_string(out, model);
  }
  out += '}';
}

CoreResult<void> save_choices(const std::filesystem::path& path, const Choices& choices) {
  std::string out = "{\"provider\":";
  if (choices.provider) {
    json::write_string(out, service_name(*choices.provider));
  } else {
    out += "null";
  }
  out += ',';
  write_models_field(out, choices.models);
  out += ",\"consent\":{";
  bool first = true;
  for (const auto& [name, seconds] : choices.consent) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    json::write_uint(out, seconds);
  }
  out += "}}";
  return sources::replace_file(path, out);
}

// The lock spans load, edit and save: without it two threads could load the same old file, and the
// later save would undo the earlier change. `edit` must not call another change of the same store,
// since std::mutex cannot be locked twice by one thread.
template <class F>
CoreResult<void> ChatSettingsStore::change(F&& edit) {
  std::lock_guard lock(mutex_);
  Choices choices = load_choices(path_);
  edit(choices);
  return save_choices(path_, choices);
}

CoreResult<void> ChatSettingsStore::choose_service(ChatService service) {
  return change([&](Choices& c) { c.provider = service; });
}

CoreResult<void> ChatSettingsStore::choose_model(ChatService service, std::string model) {
  return change([&](Choices& c) { c.models.insert_or_assign(std::string(service_name(service)), std::move(model)); });
}

CoreResult<void> ChatSettingsStore::set_consent(ChatService service, bool agreed) {
  return change([&](Choices& c) {
    const std::string name(service_name(service));
    // next_service_status asks only whether an entry exists, not what time it holds, so
    // withdrawing must erase the entry; a stored 0 would still count as consent. Agreeing again
    // replaces the earlier time.
    if (agreed) {
      c.consent.insert_or_assign(name, now_seconds());
    } else {
      c.consent.erase(name);
    }
  });
}

CoreResult<void> RedrawSettingsStore::choose_model(edit::Provider provider, std::string model) {
  // Held from load to replace, for the same reason as in ChatSettingsStore::change.
  std::lock_guard lock(mutex_);
  RedrawSettings settings = redraw_providers::load_redraw_settings(path_);
  settings.models.insert_or_assign(std::string(edit::name_of(provider)), std::move(model));
  std::string out = "{";
  write_models_field(out, settings.models);
  out += '}';
  return sources::replace_file(path_, out);
}

}  // namespace lumetto::ai_settings

namespace lumetto::redraw_providers {

ai_settings::RedrawSettings load_redraw_settings(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 1> kKnown = {"models"};
  ai_settings::RedrawSettings settings;
  // With a single known name the index can only be 0, so the callback ignores it.
  const bool ok = ai_settings::read_members(path, kKnown, [&](std::size_t, json::BufferedValue&& value) {
    return ai_settings::read_model_map(std::move(value), settings.models);
  });
  return ok ? settings : ai_settings::RedrawSettings{};
}

}  // namespace lumetto::redraw_providers
