#include "mcp/tools/frame.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/error/core_error.h"
#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// Stored texts may hold bytes that are not UTF-8 (file names above all); a reply must not.
json text_or_null(const std::optional<std::string>& text) {
  return text ? json(error::lossy_utf8(*text)) : json();
}

json number_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json(*value) : json();
}

json count_or_null(const std::optional<std::uint32_t>& value) {
  return value ? json(*value) : json();
}

// The characters come from the font check, so each is a scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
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
  facts["duration_seconds"] =
      asset.duration_ms ? json(static_cast<double>(*asset.duration_ms) / 1000.0) : json();
  facts["taken_at"] = error::lossy_utf8(asset.taken_at);
  facts["width"] = asset.edited_width;
  facts["height"] = asset.edited_height;
  facts["original_width"] = asset.width;
  facts["original_height"] = asset.height;
  facts["edited"] = asset.edited;
  facts["has_camera_info"] = asset.exif.camera.has_value();
  return facts;
}

json shooting_settings(const exif::ExifSummary& summary) {
  json settings = json::object();
  settings["camera"] = text_or_null(summary.camera);
  settings["lens"] = text_or_null(summary.lens);
  settings["focal_length_mm"] = number_or_null(summary.focal_length_mm);
  settings["focal_length_35mm"] = count_or_null(summary.focal_length_35mm);
  settings["aperture"] = number_or_null(summary.aperture);
  settings["shutter"] = text_or_null(summary.shutter);
  settings["iso"] = count_or_null(summary.iso);
  settings["taken_at"] = text_or_null(summary.taken_at);
  return settings;
}

std::optional<std::string> glyph_warning(std::vector<char32_t> characters) {
  if (characters.empty()) return std::nullopt;
  std::sort(characters.begin(), characters.end());
  characters.erase(std::unique(characters.begin(), characters.end()), characters.end());
  std::string text = "These characters cannot be drawn and were left out: ";
  for (char32_t c : characters) append_utf8(text, c);
  text += ". Emoji are not supported; use words instead if they matter.";
  return text;
}

ToolResult json_reply(Result<json, std::string> outcome) {
  if (!outcome) return text_result(std::move(outcome).error());
  return success_result(mcp_encode::reply_text(*outcome));
}

}  // namespace lumetto::tools
