/*
 * Runs the parser over one table of accepted and rejected texts, where nullopt is the expected
 * result for wrong lengths, a missing "#" and bad digits.
 */
#include "core/edit/color.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lumetto::color {
namespace {

TEST(ParseHexColor, ReadsPairsInEitherCase) {
  struct Case {
    std::string_view text;
    std::optional<Rgb> rgb;
  };
  const Case cases[] = {
      {"#ffffff", Rgb{255, 255, 255}},
      {"#FfA0c3", Rgb{0xff, 0xa0, 0xc3}},
      {"#000000", Rgb{0, 0, 0}},
      {"#0a1B2c", Rgb{0x0a, 0x1b, 0x2c}},
      {"#FFF", std::nullopt},
      {"#FFFFFFFF", std::nullopt},
      {"white", std::nullopt},
      {" #FFFFFF", std::nullopt},
      {"#GGGGGG", std::nullopt},
      {"FFFFFFF", std::nullopt},
      {"", std::nullopt},
      {"#12345g", std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is streamed out because the cases share this line and a failure must name its own.
    EXPECT_EQ(parse_hex_color(c.text), c.rgb) << c.text;
  }
}

}  // namespace
}  // namespace lumetto::color
