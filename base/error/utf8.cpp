/*
 * Turns UTF-8 bytes into code points, one sequence at a time. The validity check and the
 * whole-text decoder both step through the text by the length that the single-sequence decoder
 * returns, so that length must never be zero. No state is kept between calls.
 */
#include "base/error/utf8.h"

#include <cstdint>

namespace lumetto::utf8 {

Decoded decode_at(std::string_view text, std::size_t at) {
  constexpr Decoded kBroken{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  // C0 and C1 could only start overlong two-byte forms, 80 to BF are continuation bytes, and F5
  // and above would pass U+10FFFF, so none of them may lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, lowest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, lowest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, lowest = 0x10000;
  } else {
    return kBroken;
  }
  // Strips the length bits from the lead byte. E2 82 AC gives 2, then 2 << 6 | 2 = 0x82, then 0x82
  // << 6 | 0x2C = 0x20AC.
  std::uint32_t code = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  std::size_t taken = 1;
  while (taken < length) {
    if (at + taken >= text.size()) return {0xFFFD, taken};
    const auto b = static_cast<unsigned char>(text[at + taken]);
    bool continuation = (b & 0xC0) == 0x80;
    // Overlong forms, surrogates and values past U+10FFFF are refused at the second byte.
    if (continuation && taken == 1) {
      if (length == 3 && b0 == 0xE0 && b < 0xA0) continuation = false;
      if (length == 3 && b0 == 0xED && b > 0x9F) continuation = false;
      if (length == 4 && b0 == 0xF0 && b < 0x90) continuation = false;
      if (length == 4 && b0 == 0xF4 && b > 0x8F) continuation = false;
    }
    // The refused byte is not counted, so decoding resumes on it: E2 41 gives U+FFFD with length
    // 1, then the letter A.
    if (!continuation) return {0xFFFD, taken};
    code = (code << 6) | (b & 0x3F);
    ++taken;
  }
  if (code < lowest) return {0xFFFD, taken};
  return {static_cast<char32_t>(code), length};
}

// A broken start can be three bytes long too, as in a cut-off F0 9F 98, so the bytes are compared
// and not just the length. Empty text is valid.
bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    // A broken sequence decodes as U+FFFD; the character itself is written EF BF BD.
    if (d.scalar == U'\uFFFD' && text.substr(at, d.length) != "\xEF\xBF\xBD") return false;
    at += d.length;
  }
  return true;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace lumetto::utf8
