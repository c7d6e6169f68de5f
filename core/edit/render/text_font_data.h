// The bytes of the built-in font files.
#pragma once

#include <span>

namespace lumetto::text {

std::span<const unsigned char> regular_font_file();  // Pretendard Regular
std::span<const unsigned char> bold_font_file();     // Pretendard Bold

}  // namespace lumetto::text
