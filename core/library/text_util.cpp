/*
 * Trims and counts UTF-8 text by whole characters, finding where each starts by skipping
 * continuation bytes.
 */
#include "core/library/text_util.h"

#include <cstdint>

#include "base/error/utf8.h"

namespace lumetto::library {
namespace {

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xc0) == 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded first = utf8::decode_at(text, 0);
    if (!utf8::is_white_space(first.scalar)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    const utf8::Decoded last = utf8::decode_at(text, start);
    // Stops too when the decoded character does not end exactly at the end of the text, as with
    // stray continuation bytes.
    if (!utf8::is_white_space(last.scalar) || start + last.length != text.size()) break;
    text.remove_suffix(last.length);
  }
  return text;
}

// Counts the bytes that start a character: "é" is two bytes, one a continuation, and counts 1.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

}  // namespace lumetto::library
