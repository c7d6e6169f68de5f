// UTF-8 decoding and Unicode white space, shared by every part of the core that reads text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumetto::utf8 {

struct Decoded {
  char32_t scalar = 0;     // U+FFFD for a broken sequence
  std::size_t length = 0;  // bytes taken: the sequence, or a broken one's longest valid start
};

// The scalar value starting at text[at] (at < text.size()). Overlong forms, surrogates and
// values past U+10FFFF are broken sequences.
Decoded decode_at(std::string_view text, std::size_t at);

// Whether the text is well-formed UTF-8: no broken sequence anywhere.
bool is_valid(std::string_view text);

// Every scalar value of the text, broken sequences as U+FFFD.
std::u32string decode(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace lumetto::utf8
