#include "engine/request.h"

#include <cstring>

#include "vesk/text.h"

namespace lumetto::engine::engineapp {
namespace {

// The scanner keeps member order and the id's raw text, which the parsed value drops.
// It runs only over text the parser accepted, and still checks every step: the
// parser takes forms (a leading byte-order mark) that the scan must refuse.

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

std::size_t skip_value(std::string_view text, std::size_t i) {
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    do {
      if (text[i] == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (text[i] == '{' || text[i] == '[') ++depth;
      if (text[i] == '}' || text[i] == ']') --depth;
      ++i;
    } while (depth > 0 && i < text.size());
    return i;
  }
  while (i < text.size() && !std::strchr(",}] \t\n\r", text[i])) ++i;
  return i;
}

}  // namespace

std::optional<Request> decode_request(std::string_view text) {
  auto parsed = vesk::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  Request out;
  for (++i;;) {
    i = skip_blanks(text, i);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') break;
    if (text[i] != '"') return std::nullopt;
    const std::size_t key_end = skip_string(text, i);
    auto key_text = vesk::parse_json(text.substr(i, key_end - i));
    if (!key_text || !key_text->is_string()) return std::nullopt;
    const std::string key = vesk::lower(key_text->get<std::string>());
    i = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past ':'
    if (i >= text.size()) return std::nullopt;
    const std::size_t value_end = skip_value(text, i);
    auto value = vesk::parse_json(text.substr(i, value_end - i));
    if (!value) return std::nullopt;
    if (key == "id") {
      out.id = vesk::compact_json(text.substr(i, value_end - i));
    } else if (key == "params") {
      out.params = std::move(*value);
    } else if (key == "method" || key == "jsonrpc") {
      if (!value->is_string() && !value->is_null()) return std::nullopt;
      if (key == "method" && value->is_string()) out.method = value->get<std::string>();
    }
    i = skip_blanks(text, value_end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

}  // namespace lumetto::engine::engineapp
