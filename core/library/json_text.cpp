/*
 * Appends JSON straight to the caller's string, piece by piece. Keys and punctuation are literals,
 * while values go through write_stored_text, the write_null_or overloads or the json writers.
 * write_asset_json nests the summary by calling write_summary_json. Key order and the lack of
 * spaces are part of the output, so a change to the value forms has to be repeated here.
 */
#include "core/library/json_text.h"

#include <cmath>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/write.h"

namespace lumetto {
namespace {

// Stored text may hold any bytes; a broken sequence shows U+FFFD. Plain ASCII, by far the
// most common, is written without a copy.
void write_stored_text(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    // A single byte outside ASCII sends the whole string through lossy_utf8. The cast matters
    // where char is signed: such a byte would be negative and never reach 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return json::write_string(out, error::lossy_utf8(bytes));
  }
  json::write_string(out, bytes);
}

void write_null_or(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_stored_text(out, *text);
  } else {
    out += "null";
  }
}

// The digits of nlohmann's own float writer, so the text equals the value form's dump.
void write_null_or(std::string& out, const std::optional<double>& number) {
  // JSON has no NaN or infinity, so these become null just like an absent number.
  if (number && std::isfinite(*number)) {
    char digits[64];
    // to_chars adds no terminating NUL but returns the end of what it wrote, so the text is
    // appended as a range.
    out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, *number));
  } else {
    out += "null";
  }
}

void write_null_or(std::string& out, const std::optional<std::uint64_t>& number) {
  if (number) {
    json::write_uint(out, *number);
  } else {
    out += "null";
  }
}

void write_null_or(std::string& out, const std::optional<std::uint32_t>& number) {
  // Widened to share the 64-bit overload; presence is tested first, as an empty optional must not
  // be dereferenced.
  write_null_or(out, number ? std::optional<std::uint64_t>(*number) : std::nullopt);
}

}  // namespace

void exif::write_summary_json(std::string& out, const ExifSummary& summary) {
  // A missing fact is written as null, so its key stays in the object.
  out += "{\"camera\":";
  write_null_or(out, summary.camera);
  out += ",\"lens\":";
  write_null_or(out, summary.lens);
  out += ",\"focal_length_mm\":";
  write_null_or(out, summary.focal_length_mm);
  out += ",\"focal_length_35mm\":";
  write_null_or(out, summary.focal_length_35mm);
  out += ",\"aperture\":";
  write_null_or(out, summary.aperture);
  out += ",\"shutter\":";
  write_null_or(out, summary.shutter);
  out += ",\"iso\":";
  write_null_or(out, summary.iso);
  out += ",\"taken_at\":";
  write_null_or(out, summary.taken_at);
  out += '}';
}

void library::write_asset_json(std::string& out, const Asset& asset) {
  out += "{\"id\":";
  write_stored_text(out, asset.id);
  out += ",\"kind\":";
  json::write_string(out, kind_text(asset.kind));
  out += ",\"duration_ms\":";
  write_null_or(out, asset.duration_ms);
  out += ",\"file_name\":";
  write_stored_text(out, asset.file_name);
  out += ",\"source\":";
  json::write_string(out, source_text(asset.source));
  out += ",\"path\":";
  write_stored_text(out, asset.path);
  out += ",\"width\":";
  json::write_uint(out, asset.width);
  out += ",\"height\":";
  json::write_uint(out, asset.height);
  out += ",\"edited_width\":";
  json::write_uint(out, asset.edited_width);
  out += ",\"edited_height\":";
  json::write_uint(out, asset.edited_height);
  out += ",\"taken_at\":";
  write_stored_text(out, asset.taken_at);
  out += ",\"exif\":";
  exif::write_summary_json(out, asset.exif);
  out += ",\"version\":";
  json::write_uint(out, asset.version);
  // The last key also closes the object opened at the top.
  out += asset.edited ? ",\"edited\":true}" : ",\"edited\":false}";
}

}  // namespace lumetto
