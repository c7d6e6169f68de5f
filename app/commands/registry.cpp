/*
 * Turns a command name into an index, then uses that index to find how the command runs and which
 * handler answers it. The index comes from a hash table worked out at compile time; find_command
 * reads it, and both Registry::add overloads reach it through check. The rest builds replies and
 * reads typed arguments. An argument reader moves its value out of the call's JSON body, converts
 * it and reports failure as text naming command and key, so a key is meant to be read once per
 * call. Table, slots and handler array share one numbering, the order of kTable.
 */
#include "app/commands/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/json/fields.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "mcp/decode.h"

namespace lumetto::commands {

namespace {
// A row's position is the command's index in kCommandNames, in kSlots and in the registry's
// handler array, so moving a row renumbers it in all of them together. The size 101 is also
// written out in the header, for kCommandNames and the handler array, and has to change there too
// when a name is added. The Run value decides which add overload accepts the name.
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

// The copy other files see through the header's extern declaration. The compile-time work below
// reads kTable, because a plain const array cannot be used in constant expressions.
const std::array<CommandName, 101> kCommandNames = kTable;

namespace {

// The name match: the name's length (5 to 26, else no command) and its bytes as four
// little-endian words of eight at offsets fixed by the length (0, min(8, n-8), min(16, n-8),
// n-8; a name under eight bytes as two overlapping four-byte halves in the first word).
// A multiplier found at compile time sends every command's first and last words and length
// to a slot of its own, so a lookup is one hash, one table read and one compare of the four
// words and the length, with no branch on the length and nothing allocated.
constexpr std::size_t kShortest = 5;
// "faces" has 5 bytes and "save_video_to_apple_photos" has 26. Four words of eight reach 32 bytes
// at most: at 33 the offsets would be 0, 8, 16 and 25, and byte 24 would go uncompared.
constexpr std::size_t kLongest = 26;
// 4096 slots. If 101 names spread evenly, a multiplier is free of clashes about 29 times in 100,
// so a few attempts usually do; with 11 bits the chance drops to about 8 in 100.
constexpr unsigned kSlotBits = 12;
// 101, one past the last index and so the position of the spare entry in Slots::entries. It must
// fit in a byte and differ from each real index, which limits the table to 255 names.
constexpr std::uint8_t kNoCommand = kTable.size();

// The zero defaults matter: for a name under eight bytes find_command fills only the first word,
// and the others must equal the zeros words_of_name stores.
struct Words {
  std::uint64_t w[4]{};
};

// Builds the number by shifts because memcpy cannot run in constant evaluation. The bytes "ab"
// give 0x6261, the same value load reads on a little-endian machine.
constexpr std::uint64_t bytes_at(std::string_view name, std::size_t offset, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < count; ++byte) {
    value |= std::uint64_t(static_cast<unsigned char>(name[offset + byte])) << (8 * byte);
  }
  return value;
}

// Has to cut a name exactly as find_command does, or stored and asked words never match.
// "get_asset" has nine bytes, so the offsets are 0, 1, 1, 1 and the words "get_asse" and three
// times "et_asset". "models" has six, so its halves are "mode" and "dels".
constexpr Words words_of_name(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 8) return {{bytes_at(name, 0, 4) | bytes_at(name, n - 4, 4) << 32, 0, 0, 0}};
  return {{bytes_at(name, 0, 8), bytes_at(name, std::min<std::size_t>(8, n - 8), 8),
           bytes_at(name, std::min<std::size_t>(16, n - 8), 8), bytes_at(name, n - 8, 8)}};
}

// The two middle words are left to the final compare. Two commands alike in first word, last word
// and length would therefore share a slot under every multiplier, and the build would stop at the
// static_assert. The shift keeps the product's top 12 bits, which depend on the whole key, and
// gives a slot from 0 to 4095.
constexpr unsigned slot_of(const Words& words, std::size_t length, std::uint64_t multiplier) {
  const std::uint64_t key = words.w[0] ^ (words.w[3] * 0x9e3779b97f4a7c15ULL) ^ length;
  return static_cast<unsigned>((key * multiplier) >> (64 - kSlotBits));
}

struct Entry {
  Words words;
  std::uint8_t length = 0;  // 0: the empty entry that no name matches
  std::uint8_t index = 0;
};

// Two levels keep this small: each of the 4096 slots is one byte that points into the dense list
// of entries, instead of holding an entry itself. The extra last entry is never filled, so its
// length stays 0 and it serves all the empty slots.
struct Slots {
  std::uint64_t multiplier = 0;
  std::array<std::uint8_t, std::size_t(1) << kSlotBits> entry{};  // kNoCommand: empty
  std::array<Entry, kTable.size() + 1> entries{};
};

// Steps a fixed seed and scrambles it into a candidate multiplier, then places all names with it;
// the first candidate without a clash wins. Since nothing here varies, the same table yields the
// same slots in each build.
constexpr Slots make_slots() {
  std::uint64_t seed = 0x243f6a8885a308d3ULL;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t m = seed;
    m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ULL;
    m = (m ^ (m >> 27)) * 0x94d049bb133111ebULL;
    // An odd multiplier maps different keys to different 64-bit products, so no key bits are lost
    // before the shift. It also can't be zero, which is kept as the sign of failure.
    m = (m ^ (m >> 31)) | 1;
    Slots slots;
    slots.multiplier = m;
    for (auto& e : slots.entry) e = kNoCommand;
    bool clash = false;
    for (std::size_t i = 0; i < kTable.size() && !clash; ++i) {
      const Words words = words_of_name(kTable[i].name);
      const unsigned slot = slot_of(words, kTable[i].name.size(), m);
      // The slot is tested before it is overwritten. After a clash the overwritten slot does no
      // harm, as the whole attempt is dropped.
      clash = slots.entry[slot] != kNoCommand;
      slots.entry[slot] = static_cast<std::uint8_t>(i);
      slots.entries[i] = Entry{words, static_cast<std::uint8_t>(kTable[i].name.size()),
                               static_cast<std::uint8_t>(i)};
    }
    if (!clash) return slots;
  }
  // The zero multiplier is what the static_assert below looks for.
  return Slots{};
}

constexpr Slots kSlots = make_slots();
static_assert(kSlots.multiplier != 0, "no multiplier separates the command names");

// A name outside the range would sit in the table yet be turned away by the length test in
// find_command, so it stops the build instead.
constexpr bool lengths_in_range() {
  for (const auto& command : kTable) {
    if (command.name.size() < kShortest || command.name.size() > kLongest) return false;
  }
  return true;
}
static_assert(lengths_in_range());

// Copying with memcpy allows any alignment, which the overlapping offsets need.
template <class T>
T load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

// Cuts the name into words, hashes them to a slot, follows the slot to one entry and compares
// once. A wrong name may well land on a real entry; only the compare decides.
std::optional<std::size_t> find_command(std::string_view name) {
  static_assert(std::endian::native == std::endian::little);
  const std::size_t n = name.size();
  // One unsigned test covers both ends: for a length of 3, 3 - 5 wraps to a huge number and
  // exceeds 21. It must come before the loads, which would read outside a shorter name.
  if (n - kShortest > kLongest - kShortest) return std::nullopt;
  const char* p = name.data();
  Words words;
  if (n >= 8) {
    words.w[0] = load<std::uint64_t>(p);
    words.w[1] = load<std::uint64_t>(p + std::min<std::size_t>(8, n - 8));
    words.w[2] = load<std::uint64_t>(p + std::min<std::size_t>(16, n - 8));
    words.w[3] = load<std::uint64_t>(p + n - 8);
  } else {
    words.w[0] = load<std::uint32_t>(p) | std::uint64_t(load<std::uint32_t>(p + n - 4)) << 32;
  }
  // An empty slot leads to the spare entry rather than to a branch. Its length 0 differs from any
  // n that got this far, so the compare below fails by itself.
  const Entry& entry = kSlots.entries[kSlots.entry[slot_of(words, n, kSlots.multiplier)]];
  // The result is zero only if all the words and the length agree. The length is needed because
  // the halves overlap: "aaaaa" and "aaaaaa" give the same words.
  const std::uint64_t differ = (words.w[0] ^ entry.words.w[0]) | (words.w[1] ^ entry.words.w[1]) |
                               (words.w[2] ^ entry.words.w[2]) | (words.w[3] ^ entry.words.w[3]) |
                               (n ^ entry.length);
  if (differ != 0) return std::nullopt;
  return entry.index;
}

Reply null_reply() { return Reply{}; }
// The text becomes the body unchanged, so the caller has to pass finished JSON; a bare word would
// need its quotes already.
Reply json_reply(std::string json_text) { return Reply{std::move(json_text)}; }
Reply json_reply(const nlohmann::json& value) { return Reply{json::to_text(value)}; }
Reply bytes_reply(std::vector<std::uint8_t> bytes) { return Reply{Reply::Bytes{std::move(bytes)}}; }

Registry::Registry() = default;

// Shared gate of both add overloads. The lookup is tested first because the later tests use its
// index. On failure index is left alone, and add returns before it touches a slot.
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
    // Only the first problem is kept, though each call still returns its own.
    if (!failure_) failure_ = *problem;
    return fail(std::move(*problem));
  }
  index = *found;
  return {};
}

// Since check ties the name to Run::Inline here and to Run::Spawned in the other overload, an
// entry never ends up with both handlers set.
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

// For key "id" of "get_asset" this gives "invalid args `id` for command `get_asset`: " and then
// the message. The tests compare these texts word for word.
std::string invalid_args(std::string_view command, std::string_view key,
                         std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

namespace {

// The value under `key`, moved out; missing is an error unless `missing_ok`.
ArgResult<std::optional<nlohmann::json>> take(Call& call, std::string_view key, bool missing_ok) {
  // A bytes body fails even when missing_ok is set, so an optional argument also needs a JSON
  // body.
  auto* args = std::get_if<nlohmann::json>(&call.body);
  if (args == nullptr) {
    return fail(invalid_args(call.name, key,
                             "command " + std::string(call.name) + " expected a value for key " +
                                 std::string(key) + " but the IPC call used a bytes payload"));
  }
  // A body that is JSON but not an object counts as lacking the key.
  auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) {
    if (missing_ok) return std::optional<nlohmann::json>();
    return fail(invalid_args(call.name, key,
                             "command " + std::string(call.name) + " missing required key " +
                                 std::string(key)));
  }
  // The moved-from value stays in the object as null. A second read of the key would find null,
  // which the optional reader takes as "not given".
  return std::optional<nlohmann::json>(std::move(*found));
}

// Common path of the required readers: take the value, turn it into buffered content, let read
// convert it. Errors from take are already worded for the window and pass through; those of the
// later two steps are wrapped here, once. The double dereference is sound because take with
// missing_ok false returns either an error or a filled optional.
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

// Accepts whole numbers as well as fractions, so both 2 and 2.5 work. Integers above 2^53 may be
// rounded: 9007199254740993 becomes 9007199254740992.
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

// Cannot go through read_arg, which refuses a missing key. A value that is present but not a
// string is still an error, not "not given".
ArgResult<std::optional<std::string>> optional_string_arg(Call& call, std::string_view key) {
  auto value = take(call, key, true);
  if (!value) return fail(std::move(value).error());
  // The outer test is a missing key, the inner one a key that holds null.
  if (!*value || (*value)->is_null()) return std::optional<std::string>();
  auto content = mcp_decode::content_from_value(std::move(**value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  std::string out;
  auto status = json::read_string(std::move(*content), json::kCommand, out);
  if (!status) return fail(invalid_args(call.name, key, status.error().message));
  return std::optional<std::string>(std::move(out));
}

// Skips the buffered conversion and hands on the JSON itself, so a null arrives as a null value
// for the caller to judge.
ArgResult<nlohmann::json> json_arg(Call& call, std::string_view key) {
  auto value = take(call, key, false);
  if (!value) return fail(std::move(value).error());
  return std::move(**value);
}

}  // namespace lumetto::commands
