// The colour text of recipes: "#" and three two-digit hexadecimal pairs, either case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumetto::color {

using Rgb = std::array<std::uint8_t, 3>;

// Red, green and blue of "#RRGGBB"; nothing for any other text.
std::optional<Rgb> parse_hex_color(std::string_view text);

}  // namespace lumetto::color
