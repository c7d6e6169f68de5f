// Small text helpers: trimming blanks (the Unicode white space of the services'
// texts) and lowering or raising ASCII letters.
#pragma once

#include <string>
#include <utility>
#include <string_view>

namespace lumetto::vesk {

// Without leading and trailing white space (ASCII blanks, U+0085, U+00A0 and the
// Unicode space separators).
std::string_view trim(std::string_view text);
// ASCII letters lowered, everything else kept.
std::string lower(std::string_view text);
// ASCII letters raised, everything else kept.
std::string upper(std::string_view text);
// trim then lower.
inline std::string trim_lower(std::string_view text) { return lower(trim(text)); }
bool blank(std::string_view text);

// The code point of the UTF-8 sequence at text[i] and its length; length 0 for
// an invalid or cut sequence (an overlong form or a surrogate too).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i);

}  // namespace lumetto::vesk
