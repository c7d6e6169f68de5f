/*
 * Tests the number forms and the JSON writer in three ways: against a table of expected texts,
 * against hand-picked examples at the borders between plain and scientific notation, and by
 * writing random bit patterns and reading them back. The random tests use fixed seeds, so a
 * failure repeats on the next run. They compare bits instead of values, because == would accept
 * 0.0 where -0.0 was written.
 */
#include "base/json/write.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "base/json/reader.h"

namespace lumetto::json {
namespace {

std::string stored(float x) {
  std::string out;
  write_f32(out, x);
  return out;
}

std::string widened(float x) {
  std::string out;
  write_widened(out, x);
  return out;
}

// The forms of tricky floats, worked out by testdata/make_f32_forms.py with exact
// decimal arithmetic.
TEST(NumberForms, MatchTheDecimalOracle) {
  // The path is relative, so the test depends on the working directory.
  std::ifstream table("testdata/f32_forms.txt");
  ASSERT_TRUE(table) << "run from base/json";
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string hex, want_stored, want_message, want_rect, want_widened;
    // Each row holds the float's bits in hex, then the four expected forms, separated by
    // whitespace; none of the forms contains a space.
    fields >> hex >> want_stored >> want_message >> want_rect >> want_widened;
    // Going through the bits names each float exactly, including NaN and -0.0, with no decimal
    // parsing in between.
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
    EXPECT_EQ(stored(x), want_stored) << hex;
    EXPECT_EQ(message_number(x), want_message) << hex;
    EXPECT_EQ(rect_number(x), want_rect) << hex;
    EXPECT_EQ(widened(x), want_widened) << hex;
    ++rows;
  }
  // Without this, an empty or cut-off table would pass unnoticed.
  EXPECT_GT(rows, 1000);
}

// The cases sit on both sides of the switch in notation: 1e-6 and 1e12 are plain, 1e-7 and 1e13
// are not. 1e12f is really 999999995904, but its shortest digits are a single 1, which is then
// padded with zeros.
TEST(NumberForms, StoredExamples) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, std::string_view> cases[] = {
      {60, "60.0"},
      {0, "0.0"},
      {-0.0f, "-0.0"},
      {0.06f, "0.06"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"},
      {1.5f, "1.5"},
      {12.25f, "12.25"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(stored(x), want) << want;
}

TEST(NumberForms, MessageRectAndWidenedExamples) {
  EXPECT_EQ(message_number(0.5f), "0.5");
  EXPECT_EQ(message_number(86400), "86400");
  EXPECT_EQ(message_number(-3), "-3");
  EXPECT_EQ(message_number(1e-7f), "0.0000001");
  EXPECT_EQ(message_number(std::nanf("")), "NaN");
  EXPECT_EQ(message_number(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(rect_number(1), "1.0");
  EXPECT_EQ(rect_number(0.25f), "0.25");
  EXPECT_EQ(rect_number(0), "0.0");
  EXPECT_EQ(rect_number(0.00001f), "1e-5");
  EXPECT_EQ(rect_number(std::numeric_limits<float>::infinity()), "inf");
  // Widening exposes the f32's rounding error: 20 is exact and stays "20.0", while 0.06f needs 16
  // digits to be told apart as a double.
  EXPECT_EQ(widened(20), "20.0");
  EXPECT_EQ(widened(0.06f), "0.05999999865889549");
  EXPECT_EQ(widened(0.1f), "0.10000000149011612");
  EXPECT_EQ(widened(1.91f), "1.909999966621399");
  // Both limits of the f64 form: exponents 15 and -5 are still plain, 16 and -7 are not.
  std::string out;
  write_f64(out, 1e16);
  out += ' ';
  write_f64(out, 1e-7);
  out += ' ';
  write_f64(out, 1e15);
  out += ' ';
  write_f64(out, 0.00001);
  EXPECT_EQ(out, "1e16 1e-7 1000000000000000.0 0.00001");
}

TEST(Writer, EscapesTexts) {
  std::string out;
  // 0x7F and the Korean text must pass through unchanged; JSON requires escapes only for quotes,
  // backslashes and bytes below 0x20.
  write_string(out, "a\"b\\c\nd\te\x1b\x7f\b\f\r 루메토");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u001b\x7f\\b\\f\\r 루메토\"");
}

TEST(Writer, CompactValues) {
  // The keys are deliberately out of order here: nlohmann::json sorts object members, so the
  // expected text starts with "amount". 50.0 is parsed as a float and so keeps its ".0".
  auto value = nlohmann::json::parse(R"({"op":"vignette","midpoint":50.0,"amount":0.25,
      "list":[1,-2,true,null,"x"],"nested":{}})");
  value["ev"] = static_cast<double>(0.06f);
  EXPECT_EQ(to_text(value),
            R"({"amount":0.25,"ev":0.05999999865889549,"list":[1,-2,true,null,"x"],)"
            R"("midpoint":50.0,"nested":{},"op":"vignette"})");
}

// Every finite f32 written in the stored form reads back as itself, both with
// std::from_chars and through the reader's f64-then-f32 path.
TEST(Writer, StoredFloatsReadBack) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 2'000'000; ++i) {
    // Random bits reach every exponent, including subnormals, far more evenly than random values
    // in a range would.
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // Infinities and NaNs are written as null and cannot be read back.
    if (!std::isfinite(x)) continue;
    text.clear();
    write_f32(text, x);
    float back = 0;
    // If parsing fails, back keeps its 0 and the comparison fails for any nonzero x.
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(x)) << text;
    // One draw in eight also goes through the reader, where the text is rounded twice, first to
    // f64 and then to f32; the result must still match.
    if (i % 8 == 0) {
      auto value = parse(text);
      ASSERT_TRUE(value) << text;
      float read = 0;
      ASSERT_TRUE(read_f32(*value, kStoredRecipe, read));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(x)) << text;
    }
  }
}

TEST(Writer, DoublesReadBack) {
  std::mt19937_64 random(11);
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) {
    // The 64-bit generator fills sign, exponent and fraction in one draw, so both notations of
    // write_f64 are exercised.
    const double x = std::bit_cast<double>(static_cast<std::uint64_t>(random()));
    if (!std::isfinite(x)) continue;
    text.clear();
    write_f64(text, x);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

}  // namespace
}  // namespace lumetto::json
