// Small text helpers shared by the library's name checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumetto::library {

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// The number of Unicode scalar values of a UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace lumetto::library
