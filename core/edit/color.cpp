/*
 * Reads a seven-character "#RRGGBB" text into three bytes; a digit marked -1 rejects the whole
 * text.
 */
#include "core/edit/color.h"

namespace lumetto::color {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Rgb> parse_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  Rgb rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    // For i = 1 this reads text[3] and text[4]: "A0" gives 10 * 16 + 0 = 160.
    const int high = hex_digit(text[1 + 2 * i]);
    const int low = hex_digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return rgb;
}

}  // namespace lumetto::color
