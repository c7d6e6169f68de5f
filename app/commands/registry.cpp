#include "app/commands/registry.h"

#include <bit>
#include <cstring>
#include <utility>

#include "core/json/fields.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "mcp/decode.h"

namespace lumetto::commands {

namespace {
constexpr std::array<CommandName, 101> kTable{{
    {"capabilities", Run::Inline},
    {"library_folder", Run::Inline},
    {"mcp_connection_info", Run::Inline},
    {"check_update", Run::Spawned},
    {"install_update", Run::Spawned},
    {"list_assets", Run::Spawned},
    {"get_asset", Run::Spawned},
    {"delete_asset", Run::Spawned},
    {"delete_assets", Run::Spawned},
    {"deleted_assets", Run::Spawned},
    {"restore_asset", Run::Spawned},
    {"purge_asset", Run::Spawned},
    {"empty_trash", Run::Spawned},
    {"set_selection", Run::Inline},
    {"get_selection", Run::Inline},
    {"storage_report", Run::Spawned},
    {"clear_caches", Run::Spawned},
    {"remove_models", Run::Spawned},
    {"list_albums", Run::Spawned},
    {"create_album", Run::Spawned},
    {"rename_album", Run::Spawned},
    {"delete_album", Run::Spawned},
    {"album_asset_ids", Run::Spawned},
    {"albums_of_asset", Run::Spawned},
    {"set_album_membership", Run::Spawned},
    {"add_assets_to_album", Run::Spawned},
    {"current_recipe", Run::Spawned},
    {"save_draft", Run::Spawned},
    {"render_draft", Run::Spawned},
    {"render_draft_frame", Run::Spawned},
    {"edit_history", Run::Spawned},
    {"revert_to_version", Run::Spawned},
    {"text_items", Run::Spawned},
    {"update_text", Run::Spawned},
    {"auto_adjustments", Run::Spawned},
    {"list_presets", Run::Inline},
    {"preset_ops", Run::Inline},
    {"suggest_straighten", Run::Spawned},
    {"suggest_crop", Run::Spawned},
    {"faces", Run::Spawned},
    {"subjects", Run::Spawned},
    {"depth_source", Run::Spawned},
    {"area_target", Run::Spawned},
    {"brush_target", Run::Spawned},
    {"target_overlay", Run::Spawned},
    {"erase_patch", Run::Spawned},
    {"video_strip", Run::Spawned},
    {"redraw_plan", Run::Spawned},
    {"redraw_patch", Run::Spawned},
    {"answer_redraw", Run::Inline},
    {"image_services", Run::Spawned},
    {"choose_image_model", Run::Spawned},
    {"connect_image_service", Run::Spawned},
    {"disconnect_image_service", Run::Spawned},
    {"models", Run::Spawned},
    {"fetch_model", Run::Spawned},
    {"chat_settings", Run::Spawned},
    {"connect_chat_service", Run::Spawned},
    {"disconnect_chat_service", Run::Spawned},
    {"chat_models", Run::Spawned},
    {"choose_chat_model", Run::Spawned},
    {"choose_chat_service", Run::Spawned},
    {"set_chat_consent", Run::Spawned},
    {"chat_send", Run::Spawned},
    {"engine_call", Run::Spawned},
    {"video_file", Run::Spawned},
    {"cached_video_preview", Run::Spawned},
    {"make_video_preview", Run::Spawned},
    {"export_video_file", Run::Spawned},
    {"save_video_to_apple_photos", Run::Spawned},
    {"export_asset", Run::Spawned},
    {"export_cutout", Run::Spawned},
    {"upscale_choices", Run::Spawned},
    {"export_upscaled", Run::Spawned},
    {"save_to_apple_photos", Run::Spawned},
    {"publish_specs", Run::Inline},
    {"list_posts", Run::Spawned},
    {"save_post", Run::Spawned},
    {"delete_post", Run::Spawned},
    {"save_post_image", Run::Spawned},
    {"open_post_destination", Run::Spawned},
    {"share_post", Run::Spawned},
    {"share_posts", Run::Spawned},
    {"post_warnings", Run::Spawned},
    {"edited_length", Run::Spawned},
    {"take_post_video", Run::Spawned},
    {"import_folder", Run::Spawned},
    {"import_from_apple_photos", Run::Spawned},
    {"google_status", Run::Inline},
    {"connect_google", Run::Inline},
    {"disconnect_google", Run::Inline},
    {"import_from_google_photos", Run::Inline},
    {"cancel_google_import", Run::Inline},
    {"upload_to_google_photos", Run::Inline},
    {"save_capture", Run::Spawned},
    {"manual_camera_available", Run::Inline},
    {"manual_camera_open", Run::Spawned},
    {"manual_camera_place", Run::Spawned},
    {"manual_camera_set", Run::Spawned},
    {"manual_camera_capture", Run::Spawned},
    {"manual_camera_close", Run::Spawned},
}};

}  // namespace

const std::array<CommandName, 101> kCommandNames = kTable;

namespace {

// The name match: one switch on the length, then the name's bytes as little-endian words of
// eight bytes at fixed offsets, compared with each command of that length. The words of the
// commands are made at compile time, so nothing is built or allocated at run time.
constexpr std::size_t kShortest = 5;
constexpr std::size_t kLongest = 26;

template <std::size_t L>
constexpr std::size_t count_of_length() {
  std::size_t count = 0;
  for (const auto& command : kTable) count += command.name.size() == L ? 1 : 0;
  return count;
}

template <std::size_t L>
struct Candidate {
  std::array<std::uint64_t, (L + 7) / 8> words{};
  std::uint8_t index = 0;
};

template <std::size_t L>
constexpr std::uint64_t word_at(std::string_view name, std::size_t word) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < 8 && word * 8 + byte < L; ++byte) {
    value |= std::uint64_t(static_cast<unsigned char>(name[word * 8 + byte])) << (8 * byte);
  }
  return value;
}

template <std::size_t L>
constexpr auto candidates_of_length() {
  std::array<Candidate<L>, count_of_length<L>()> out{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name.size() != L) continue;
    for (std::size_t w = 0; w < out[next].words.size(); ++w) {
      out[next].words[w] = word_at<L>(kTable[i].name, w);
    }
    out[next].index = static_cast<std::uint8_t>(i);
    ++next;
  }
  return out;
}

template <std::size_t L>
inline constexpr auto kCandidates = candidates_of_length<L>();

// Within one length, a multiplier found at compile time spreads the names' words over 32
// slots without collisions, so a lookup compares against one candidate only.
template <std::size_t L>
constexpr std::uint64_t words_key(const std::array<std::uint64_t, (L + 7) / 8>& words) {
  std::uint64_t key = words[0];
  for (std::size_t w = 1; w < words.size(); ++w) key = (key ^ words[w]) * 0x9e3779b97f4a7c15ULL;
  return key;
}

constexpr unsigned slot_of(std::uint64_t key, std::uint64_t multiplier) {
  return static_cast<unsigned>((key * multiplier) >> 59);
}

struct Slots {
  std::uint64_t multiplier = 0;
  std::array<std::uint8_t, 32> candidate{};  // index into the length's candidates; 0xff: none
};

template <std::size_t L>
constexpr Slots slots_of_length() {
  constexpr auto& candidates = kCandidates<L>;
  std::uint64_t seed = 0x243f6a8885a308d3ULL;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t m = seed;
    m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ULL;
    m = (m ^ (m >> 27)) * 0x94d049bb133111ebULL;
    m = (m ^ (m >> 31)) | 1;
    Slots slots;
    slots.multiplier = m;
    for (auto& c : slots.candidate) c = 0xff;
    bool clash = false;
    for (std::size_t i = 0; i < candidates.size() && !clash; ++i) {
      auto slot = slot_of(words_key<L>(candidates[i].words), m);
      if (slots.candidate[slot] != 0xff) clash = true;
      slots.candidate[slot] = static_cast<std::uint8_t>(i);
    }
    if (!clash) return slots;
  }
  return Slots{};  // never reached for the table's names (checked below)
}

template <std::size_t L>
inline constexpr Slots kSlots = slots_of_length<L>();

template <std::size_t L>
std::optional<std::size_t> match_length(const char* bytes) {
  constexpr std::size_t kWords = (L + 7) / 8;
  static_assert(kCandidates<L>.size() == 0 || kSlots<L>.multiplier != 0);
  if constexpr (kCandidates<L>.size() == 0) {
    return std::nullopt;
  } else {
    std::array<std::uint64_t, kWords> words{};
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t w = 0; w + 1 < kWords; ++w) std::memcpy(&words[w], bytes + 8 * w, 8);
    std::memcpy(&words[kWords - 1], bytes + 8 * (kWords - 1), L - 8 * (kWords - 1));
    const auto at = kSlots<L>.candidate[slot_of(words_key<L>(words), kSlots<L>.multiplier)];
    if (at == 0xff) return std::nullopt;
    const auto& candidate = kCandidates<L>[at];
    std::uint64_t differ = 0;
    for (std::size_t w = 0; w < kWords; ++w) differ |= candidate.words[w] ^ words[w];
    if (differ != 0) return std::nullopt;
    return candidate.index;
  }
}

template <std::size_t... I>
std::optional<std::size_t> match_any(std::string_view name, std::index_sequence<I...>) {
  // Folds into one switch on the length.
  std::optional<std::size_t> found;
  (void)((name.size() == kShortest + I && (found = match_length<kShortest + I>(name.data()), true)) ||
         ...);
  return found;
}

constexpr bool lengths_in_range() {
  for (const auto& command : kTable) {
    if (command.name.size() < kShortest || command.name.size() > kLongest) return false;
  }
  return true;
}
static_assert(lengths_in_range());

}  // namespace

std::optional<std::size_t> find_command(std::string_view name) {
  return match_any(name, std::make_index_sequence<kLongest - kShortest + 1>());
}

Reply null_reply() { return Reply{}; }
Reply json_reply(std::string json_text) { return Reply{std::move(json_text)}; }
Reply json_reply(const nlohmann::json& value) { return Reply{json::to_text(value)}; }
Reply bytes_reply(std::vector<std::uint8_t> bytes) { return Reply{Reply::Bytes{std::move(bytes)}}; }

Registry::Registry() = default;

Result<void, std::string> Registry::check(std::string_view name, Run run, std::size_t& index) {
  auto found = find_command(name);
  std::optional<std::string> problem;
  if (!found) {
    problem = "no command named \"" + std::string(name) + "\"";
  } else if (kCommandNames[*found].run != run) {
    problem = "command " + std::string(name) + " registered with the wrong kind of handler";
  } else if (entries_[*found].inline_handler || entries_[*found].task_handler) {
    problem = "command " + std::string(name) + " registered twice";
  }
  if (problem) {
    if (!failure_) failure_ = *problem;
    return fail(std::move(*problem));
  }
  index = *found;
  return {};
}

Result<void, std::string> Registry::add(std::string_view name, InlineHandler handler) {
  std::size_t index = 0;
  auto checked = check(name, Run::Inline, index);
  if (!checked) return checked;
  entries_[index].inline_handler = handler;
  return {};
}

Result<void, std::string> Registry::add(std::string_view name, TaskHandler handler) {
  std::size_t index = 0;
  auto checked = check(name, Run::Spawned, index);
  if (!checked) return checked;
  entries_[index].task_handler = handler;
  return {};
}

std::string invalid_args(std::string_view command, std::string_view key,
                         std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

namespace {

// The value under `key`, moved out; missing is an error unless `missing_ok`.
ArgResult<std::optional<nlohmann::json>> take(Call& call, std::string_view key, bool missing_ok) {
  auto* args = std::get_if<nlohmann::json>(&call.body);
  if (args == nullptr) {
    return fail(invalid_args(call.name, key,
                             "command " + std::string(call.name) + " expected a value for key " +
                                 std::string(key) + " but the IPC call used a bytes payload"));
  }
  auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) {
    if (missing_ok) return std::optional<nlohmann::json>();
    return fail(invalid_args(call.name, key,
                             "command " + std::string(call.name) + " missing required key " +
                                 std::string(key)));
  }
  return std::optional<nlohmann::json>(std::move(*found));
}

template <class T, class Read>
ArgResult<T> read_arg(Call& call, std::string_view key, Read read) {
  auto value = take(call, key, false);
  if (!value) return fail(std::move(value).error());
  auto content = mcp_decode::content_from_value(std::move(**value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  T out{};
  auto status = read(std::move(*content), out);
  if (!status) return fail(invalid_args(call.name, key, status.error().message));
  return out;
}

}  // namespace

ArgResult<std::string> string_arg(Call& call, std::string_view key) {
  return read_arg<std::string>(call, key, [](json::BufferedValue&& v, std::string& out) {
    return json::read_string(std::move(v), json::kCommand, out);
  });
}

ArgResult<std::uint32_t> u32_arg(Call& call, std::string_view key) {
  return read_arg<std::uint32_t>(call, key, [](json::BufferedValue&& v, std::uint32_t& out) {
    return json::read_u32(v, json::kCommand, out);
  });
}

ArgResult<float> f32_arg(Call& call, std::string_view key) {
  return read_arg<float>(call, key, [](json::BufferedValue&& v, float& out) {
    return json::read_f32(v, json::kCommand, out);
  });
}

ArgResult<double> f64_arg(Call& call, std::string_view key) {
  return read_arg<double>(call, key, [](json::BufferedValue&& v, double& out) -> json::Status {
    switch (v.kind()) {
      case json::Kind::U64: out = static_cast<double>(std::get<std::uint64_t>(v.data)); return {};
      case json::Kind::I64: out = static_cast<double>(std::get<std::int64_t>(v.data)); return {};
      case json::Kind::F64: out = std::get<double>(v.data); return {};
      default: return fail(json::invalid_type(json::describe(v, json::kCommand), "f64"));
    }
  });
}

ArgResult<bool> bool_arg(Call& call, std::string_view key) {
  return read_arg<bool>(call, key, [](json::BufferedValue&& v, bool& out) {
    return json::read_bool(v, json::kCommand, out);
  });
}

ArgResult<std::vector<std::string>> strings_arg(Call& call, std::string_view key) {
  return read_arg<std::vector<std::string>>(
      call, key, [](json::BufferedValue&& v, std::vector<std::string>& out) {
        return json::read_list(std::move(v), json::kCommand, out,
                               [](json::BufferedValue&& item, std::string& text) {
                                 return json::read_string(std::move(item), json::kCommand, text);
                               });
      });
}

ArgResult<std::optional<std::string>> optional_string_arg(Call& call, std::string_view key) {
  auto value = take(call, key, true);
  if (!value) return fail(std::move(value).error());
  if (!*value || (*value)->is_null()) return std::optional<std::string>();
  auto content = mcp_decode::content_from_value(std::move(**value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  std::string out;
  auto status = json::read_string(std::move(*content), json::kCommand, out);
  if (!status) return fail(invalid_args(call.name, key, status.error().message));
  return std::optional<std::string>(std::move(out));
}

ArgResult<nlohmann::json> json_arg(Call& call, std::string_view key) {
  auto value = take(call, key, false);
  if (!value) return fail(std::move(value).error());
  return std::move(**value);
}

}  // namespace lumetto::commands
