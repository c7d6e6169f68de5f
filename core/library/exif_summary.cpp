/*
 * Converts the shooting facts between ExifSummary and JSON. read_summary parses the text while
 * watching for repeated keys, then hands the eight values by position to read_field, which picks
 * the target member and the reader for its type. The object form finds each value through kKeys,
 * and the array form uses the same positions directly. summary_json goes the other way and writes
 * the same keys in the same order.
 */
#include "core/library/exif_summary.h"

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace lumetto::exif {
namespace {

using nlohmann::json;

// A key's position here is its case number in read_field and its place in the array form, so
// reordering means changing the switch and gives arrays already stored another meaning.
constexpr const char* kKeys[8] = {
    "camera",  "lens", "focal_length_mm", "focal_length_35mm", "aperture",
    "shutter", "iso",  "taken_at"};

JsonError wrong(std::string_view key, std::string_view wanted) {
  return JsonError{"exif " + std::string(key) + " must be " + std::string(wanted)};
}

CoreResult<void> read_text(const json& value, std::string_view key,
                           std::optional<std::string>& out) {
  // Null succeeds without touching `out`, which stays empty as in a fresh summary.
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(wrong(key, "a string"));
  out = value.get<std::string>();
  return {};
}

CoreResult<void> read_number(const json& value, std::string_view key, std::optional<double>& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return fail(wrong(key, "a number"));
  out = value.get<double>();
  return {};
}

CoreResult<void> read_u32(const json& value, std::string_view key,
                          std::optional<std::uint32_t>& out) {
  if (value.is_null()) return {};
  // Negative numbers and numbers with a fraction part, such as 400.0, are not unsigned to the JSON
  // library. The limit is tested at 64 bits, because the cast alone would turn 4294967296 into 0.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(wrong(key, "a whole number from 0 to 4294967295"));
  }
  out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return {};
}

CoreResult<void> read_field(ExifSummary& summary, int index, const json& value) {
  std::string_view key = kKeys[index];
  switch (index) {
    case 0:
      return read_text(value, key, summary.camera);
    case 1:
      return read_text(value, key, summary.lens);
    case 2:
      return read_number(value, key, summary.focal_length_mm);
    case 3:
      return read_u32(value, key, summary.focal_length_35mm);
    case 4:
      return read_number(value, key, summary.aperture);
    case 5:
      return read_text(value, key, summary.shutter);
    case 6:
      return read_u32(value, key, summary.iso);
    // Takes index 7; callers stay within 0 to 7, as kKeys is read before the switch.
    default:
      return read_text(value, key, summary.taken_at);
  }
}

}  // namespace

CoreResult<ExifSummary> read_summary(std::string_view json_text) {
  // The object reader keeps the last of repeated keys; they are caught while parsing.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Depth 1 means keys of the outermost object, so nested objects under unknown keys may repeat
  // theirs. Unknown outer keys count too: {"x":1,"x":2} is refused.
  json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !repeated &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  // The final false turns exceptions off, so bad text gives a discarded value. That is tested
  // before `repeated`, which may already be set when parsing stops halfway.
  json value = json::parse(json_text.begin(), json_text.end(), check, false);
  if (value.is_discarded()) return fail(JsonError{"exif summary is not valid JSON"});
  if (repeated) return fail(JsonError{"duplicate field `" + *repeated + "` in exif summary"});

  ExifSummary summary;
  if (value.is_array()) {
    if (value.size() != 8) return fail(JsonError{"exif summary array must hold 8 values"});
    for (int i = 0; i < 8; ++i) LUMETTO_TRY(read_field(summary, i, value[i]));
    return summary;
  }
  if (!value.is_object()) return fail(JsonError{"exif summary must be an object"});
  for (int i = 0; i < 8; ++i) {
    auto it = value.find(kKeys[i]);
    if (it != value.end()) LUMETTO_TRY(read_field(summary, i, *it));
  }
  return summary;
}

nlohmann::ordered_json summary_json(const ExifSummary& summary) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(error::lossy_utf8(*v)) : nlohmann::ordered_json(nullptr);
  };
  auto number = [](const std::optional<double>& v) {
    // JSON has no form for NaN or infinity, so they become null like an absent value.
    return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  auto whole = [](const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the assignments below fix the key order; plain json
  // would sort the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["camera"] = text(summary.camera);
  out["lens"] = text(summary.lens);
  out["focal_length_mm"] = number(summary.focal_length_mm);
  out["focal_length_35mm"] = whole(summary.focal_length_35mm);
  out["aperture"] = number(summary.aperture);
  out["shutter"] = text(summary.shutter);
  out["iso"] = whole(summary.iso);
  out["taken_at"] = text(summary.taken_at);
  return out;
}

}  // namespace lumetto::exif
