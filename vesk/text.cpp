#include "vesk/text.h"

namespace lumetto::vesk {
namespace {

// Byte length of the white-space character ending at text[end - 1], or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto c = static_cast<unsigned char>(text[end - 1]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  for (std::size_t n = 2; n <= 3 && n <= end; ++n) {
    const std::string_view s = text.substr(end - n, n);
    if (s == "\xC2\x85" || s == "\xC2\xA0" || s == "\xE1\x9A\x80" || s == "\xE2\x80\xA8" ||
        s == "\xE2\x80\xA9" || s == "\xE2\x80\xAF" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80") {
      return n;
    }
    if (n == 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A) {
      return n;
    }
  }
  return 0;
}

std::size_t space_at(std::string_view text, std::size_t begin) {
  if (begin >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[begin]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  for (std::size_t n = 2; n <= 3 && begin + n <= text.size(); ++n) {
    if (space_before(text.substr(0, begin + n), begin + n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (std::size_t n = space_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = space_before(text, text.size())) text.remove_suffix(n);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace lumetto::vesk
