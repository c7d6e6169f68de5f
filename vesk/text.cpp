/*
 * Trims white space, changes ASCII case and decodes UTF-8, working on bytes without a locale.
 * trim() peels one white-space character at a time off each end, guided by two helpers that return
 * its byte length, with 0 ending the loop. Its result is a view into the caller's bytes and must
 * not outlive them.
 */
#include "vesk/text.h"

namespace lumetto::vesk {
namespace {

// Byte length of the white-space character ending at text[end - 1], or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto c = static_cast<unsigned char>(text[end - 1]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Tries the last two bytes, then the last three; n <= end keeps substr inside the text.
  for (std::size_t n = 2; n <= 3 && n <= end; ++n) {
    const std::string_view s = text.substr(end - n, n);
    if (s == "\xC2\x85" || s == "\xC2\xA0" || s == "\xE1\x9A\x80" || s == "\xE2\x80\xA8" ||
        s == "\xE2\x80\xA9" || s == "\xE2\x80\xAF" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80") {
      return n;
    }
    // The bytes E2 80 80 to E2 80 8A are U+2000 to U+200A, the spaces of various widths.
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
    // Uses the list in space_before by cutting the text after n bytes. The length must equal n, or
    // the match would start later than begin: in C3 C2 A0 the answer for n = 3 is 2, so nothing is
    // found at C3.
    if (space_before(text.substr(0, begin + n), begin + n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Most texts begin and end with a visible ASCII byte: nothing to look for.
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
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

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool blank(std::string_view text) { return trim(text).empty(); }

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  // No bounds check here: i must be less than s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each following byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest code point that needs n bytes, so C0 80, which decodes to 0, fails as
  // overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace lumetto::vesk
