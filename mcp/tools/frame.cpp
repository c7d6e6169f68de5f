/*
 * Builds the JSON records and warning text that the tool bodies put into their replies. Stored
 * strings pass through lossy_utf8, so a file name with odd bytes still gives a readable value. A
 * tool's job returns a value or a failure text, and json_reply turns that outcome into the reply.
 * Nothing here keeps state between calls.
 */
#include "mcp/tools/frame.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error/core_error.h"
#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// The characters come from the font check, so each is a scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // U+00E9 takes this branch: the top bits give 0xC3 and the low six bits give 0xA9.
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    // U+1F600 comes out as F0 9F 98 80.
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

json asset_facts(const library::Asset& asset) {
  json facts = json::object();
  facts["id"] = error::lossy_utf8(asset.id);
  facts["file_name"] = error::lossy_utf8(asset.file_name);
  facts["source"] = library::source_text(asset.source);
  facts["kind"] = library::kind_text(asset.kind);
  // Dividing as a double keeps the milliseconds: 12345 becomes 12.345. An asset without a duration
  // gets null, so the key is still there.
  facts["duration_seconds"] =
      asset.duration_ms ? json(static_cast<double>(*asset.duration_ms) / 1000.0) : json();
  facts["taken_at"] = error::lossy_utf8(asset.taken_at);
  // The plain width and height are those after the edits; the stored size goes under the original_
  // keys.
  facts["width"] = asset.edited_width;
  facts["height"] = asset.edited_height;
  facts["original_width"] = asset.width;
  facts["original_height"] = asset.height;
  facts["edited"] = asset.edited;
  facts["has_camera_info"] = asset.exif.camera.has_value();
  return facts;
}

json shooting_settings(const exif::ExifSummary& summary) {
  // The stored form holds the same eight values; the reply sorts its keys.
  return json(exif::summary_json(summary));
}

std::optional<std::string> glyph_warning(std::vector<char32_t> characters) {
  if (characters.empty()) return std::nullopt;
  std::sort(characters.begin(), characters.end());
  // unique drops only neighbouring equals, so the sort has to come first.
  characters.erase(std::unique(characters.begin(), characters.end()), characters.end());
  std::string text = "These characters cannot be drawn and were left out: ";
  for (char32_t c : characters) append_utf8(text, c);
  text += ". Emoji are not supported; use words instead if they matter.";
  return text;
}

// The widening is exact, so 0.06f shows as 0.05999999865889549 and not as 0.06.
json widened(float value) {
  return std::isfinite(value) ? json(static_cast<double>(value)) : json();
}

ToolResult json_reply(Result<json, std::string> outcome) {
  if (!outcome) return text_result(std::move(outcome).error());
  return success_result(mcp_encode::reply_text(*outcome));
}

}  // namespace lumetto::tools
