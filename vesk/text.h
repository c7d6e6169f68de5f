// Small text helpers: trimming blanks (the Unicode white space of the services'
// texts) and lowering ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace lumetto::vesk {

// Without leading and trailing white space (ASCII blanks, U+0085, U+00A0 and the
// Unicode space separators).
std::string_view trim(std::string_view text);
// ASCII letters lowered, everything else kept.
std::string lower(std::string_view text);
// trim then lower.
inline std::string trim_lower(std::string_view text) { return lower(trim(text)); }
bool blank(std::string_view text);

}  // namespace lumetto::vesk
