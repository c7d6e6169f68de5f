/*
 * Checks the field readers, the error wording and the conversion to and from nlohmann::json.
 * Inputs are written as JSON text and go through the real parser, so the expectations also depend
 * on which number kind the parser picks for a literal. Failures are compared as whole message
 * strings, which fixes both the wording and which of several possible errors is reported first. A
 * wording constant passed to a call selects the phrases and the optional forms that are accepted.
 */
#include "base/json/fields.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace lumetto::json {
namespace {

// A text that does not parse is recorded as a test failure, and a default value is returned so
// that the calling test can go on.
BufferedValue v(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : BufferedValue{};
}

// Success becomes "ok", so one string comparison covers both the outcome and the text.
std::string message(const Status& status) { return status ? "ok" : status.error().text(); }

TEST(Describe, FoundTexts) {
  // The same null is named differently by the two wordings.
  EXPECT_EQ(describe(v("null"), kStoredRecipe), "unit value");
  EXPECT_EQ(describe(v("null"), kTool), "null");
  EXPECT_EQ(describe(v("true"), kTool), "boolean `true`");
  EXPECT_EQ(describe(v("-12"), kTool), "integer `-12`");
  // 2^64 - 1 is the largest literal that stays an integer.
  EXPECT_EQ(describe(v("18446744073709551615"), kTool), "integer `18446744073709551615`");
  EXPECT_EQ(describe(v("2.0"), kTool), "floating point `2.0`");
  // The parser reads "-0" as the double -0.0, since no integer kind can hold the sign.
  EXPECT_EQ(describe(v("-0"), kTool), "floating point `-0.0`");
  EXPECT_EQ(describe(v("0.1"), kTool), "floating point `0.1`");
  // The text uses plain notation without an exponent, however small or large the number.
  EXPECT_EQ(describe(v("1.5e-7"), kTool), "floating point `0.00000015`");
  EXPECT_EQ(describe(v("1e20"), kTool), "floating point `100000000000000000000.0`");
  // Quotes, backslashes and control characters come out escaped, including U+007F and U+0085,
  // while the space and the Hangul letter stay as they are.
  EXPECT_EQ(describe(v(R"("a\"b\\c\n\t\r\u0000\u001b\u007f\u0085 한")"), kTool),
            R"(string "a\"b\\c\n\t\r\0\u{1b}\u{7f}\u{85} 한")");
  EXPECT_EQ(describe(v("[]"), kTool), "sequence");
  EXPECT_EQ(describe(v("{}"), kTool), "map");
}

TEST(Messages, Forms) {
  constexpr std::string_view two[] = {"gemini", "openai"};
  constexpr std::string_view three[] = {"rect", "ellipse", "blob"};
  EXPECT_EQ(unknown_variant("x", two).message,
            "unknown variant `x`, expected `gemini` or `openai`");
  EXPECT_EQ(unknown_variant("x", three).message,
            "unknown variant `x`, expected one of `rect`, `ellipse`, `blob`");
  // A span of length 1 over the same array reaches the single-name form.
  EXPECT_EQ(unknown_variant("x", std::span(three, 1)).message,
            "unknown variant `x`, expected `rect`");
  EXPECT_EQ(missing_field("op").text(), "missing field `op`");
  EXPECT_EQ(duplicate_field("ev").text(), "duplicate field `ev`");
  // The count found and the count expected are separate numbers; the singular follows the expected
  // 1.
  EXPECT_EQ(invalid_length(2, elements_in_sequence(1)).message,
            "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(with_elements("struct ErasePatch", 3), "struct ErasePatch with 3 elements");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
}

TEST(Fields, F32) {
  float out = 0;
  ASSERT_TRUE(read_f32(v("15"), kStoredRecipe, out));
  EXPECT_EQ(out, 15.0f);
  ASSERT_TRUE(read_f32(v("-3"), kStoredRecipe, out));
  EXPECT_EQ(out, -3.0f);
  // A number that fits f64 but not f32 becomes an infinity of its sign and is not an error.
  ASSERT_TRUE(read_f32(v("1e39"), kStoredRecipe, out));
  EXPECT_EQ(out, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(read_f32(v("-1e39"), kStoredRecipe, out));
  EXPECT_EQ(out, -std::numeric_limits<float>::infinity());
  // As a double this literal lies just above FLT_MAX but below the midpoint to 2^128, so it takes
  // the clamping branch and gives FLT_MAX.
  ASSERT_TRUE(read_f32(v("3.4028235e38"), kStoredRecipe, out));
  EXPECT_EQ(out, std::numeric_limits<float>::max());
  ASSERT_TRUE(read_f32(v("-0.0"), kStoredRecipe, out));
  // -0.0 compares equal to 0.0, so the sign bit has to be tested by itself.
  EXPECT_TRUE(std::signbit(out));
  // A float goes through f64 first: 1.00000005960464477539062501 is just above the
  // midpoint between 1 and the next f32, but its nearest f64 is the midpoint itself,
  // which then rounds to even.
  ASSERT_TRUE(read_f32(v("1.00000005960464477539062501"), kStoredRecipe, out));
  EXPECT_EQ(out, 1.0f);
  // An integer is rounded directly: 2^60 + 2^36 + 1 lies above the midpoint.
  ASSERT_TRUE(read_f32(v("1152921573326323713"), kStoredRecipe, out));
  // Floats near 2^60 are 2^37 apart, so the midpoint is 2^60 + 2^36 and the extra 1 tips the
  // result upward. Doubles there are 256 apart and would lose that 1, leaving a tie that rounds
  // down to 2^60.
  EXPECT_EQ(out, std::nextafter(1152921504606846976.0f, 2e18f));
  EXPECT_EQ(message(read_f32(v("\"1\""), kStoredRecipe, out)),
            "invalid type: string \"1\", expected f32");
  EXPECT_EQ(message(read_f32(v("null"), kStoredRecipe, out)),
            "invalid type: unit value, expected f32");
  EXPECT_EQ(message(read_f32(v("null"), kCommand, out)), "invalid type: null, expected f32");
}

TEST(Fields, Integers) {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  ASSERT_TRUE(read_u8(v("255"), kTool, u8));
  EXPECT_EQ(u8, 255);
  ASSERT_TRUE(read_u32(v("4294967295"), kTool, u32));
  EXPECT_EQ(u32, 4294967295u);
  // 256 and -1 are integers of the wrong size and give "invalid value". 1.0 below is whole but was
  // read as a float, so it gives "invalid type".
  EXPECT_EQ(message(read_u8(v("256"), kTool, u8)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message(read_u8(v("-1"), kTool, u8)), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(message(read_u32(v("4294967296"), kTool, u32)),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(message(read_u8(v("1.0"), kTool, u8)),
            "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(message(read_u8(v("true"), kTool, u8)), "invalid type: boolean `true`, expected u8");
}

TEST(Fields, BoolStringAndArrays) {
  bool b = false;
  std::string s;
  float pair[2];
  EXPECT_TRUE(read_bool(v("true"), kTool, b) && b);
  EXPECT_EQ(message(read_bool(v("1"), kTool, b)), "invalid type: integer `1`, expected a boolean");
  ASSERT_TRUE(read_string(v("\"루메토\""), kTool, s));
  EXPECT_EQ(s, "루메토");
  EXPECT_EQ(message(read_string(v("[]"), kTool, s)), "invalid type: sequence, expected a string");
  ASSERT_TRUE(read_f32_array(v("[1,0.5]"), kTool, pair));
  EXPECT_EQ(pair[1], 0.5f);
  // A short array names the length wanted, while a long one says how many elements were expected
  // in the sequence.
  EXPECT_EQ(message(read_f32_array(v("[1]"), kTool, pair)),
            "invalid length 1, expected an array of length 2");
  EXPECT_EQ(message(read_f32_array(v("[1,2,3]"), kTool, pair)),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(message(read_f32_array(v("[\"a\"]"), kTool, pair)),
            "invalid type: string \"a\", expected f32");
  EXPECT_EQ(message(read_f32_array(v("{}"), kTool, pair)),
            "invalid type: map, expected an array of length 2");
}

TEST(Fields, Lists) {
  std::vector<float> list;
  // Ignores nothing on failure: the status of read_f32 is returned as it is, and read_list passes
  // it on.
  auto element = [](BufferedValue&& item, float& out) { return read_f32(item, kTool, out); };
  ASSERT_TRUE(read_list(v("[1,2,3]"), kTool, list, element));
  EXPECT_EQ(list, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(message(read_list(v("null"), kTool, list, element)),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(message(read_list(v("[1,true]"), kTool, list, element)),
            "invalid type: boolean `true`, expected f32");
  // Each element takes 4096 bytes, so the cap of 1 MiB allows room for 256 of them, whatever count
  // was asked for.
  std::vector<std::array<char, 4096>> big;
  reserve_capped(big, 1'000'000'000);
  EXPECT_LE(big.capacity() * sizeof(big[0]), 1024u * 1024u);
}

TEST(Fields, Names) {
  constexpr std::string_view bands[] = {"red", "orange", "yellow"};
  // Starts outside the valid indices 0 to 2, so a match that forgot to write the index would show.
  std::size_t i = 9;
  ASSERT_TRUE(read_name(v("\"orange\""), bands, kTool, i));
  EXPECT_EQ(i, 1u);
  ASSERT_TRUE(read_name(v(R"({"yellow":null})"), bands, kCommand, i));
  EXPECT_EQ(i, 2u);
  // An empty object as payload passes under these two wordings and is refused under kCommand just
  // below.
  ASSERT_TRUE(read_name(v(R"({"red":{}})"), bands, kStoredRecipe, i));
  ASSERT_TRUE(read_name(v(R"({"red":{}})"), bands, kTool, i));
  EXPECT_EQ(message(read_name(v(R"({"red":{}})"), bands, kCommand, i)),
            "invalid type: map, expected unit");
  EXPECT_EQ(message(read_name(v(R"({"red":1})"), bands, kTool, i)),
            "invalid type: integer `1`, expected unit");
  // Both two members and none break the single-key rule, and the rule is checked before any key is
  // matched.
  EXPECT_EQ(message(read_name(v(R"({"red":null,"orange":null})"), bands, kTool, i)),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(message(read_name(v("{}"), bands, kTool, i)),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(message(read_name(v("3"), bands, kTool, i)),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(message(read_name(v("\"Red\""), bands, kTool, i)),
            "unknown variant `Red`, expected one of `red`, `orange`, `yellow`");
  // The name and the payload are both wrong here; the name is checked first and decides the
  // message.
  EXPECT_EQ(message(read_name(v(R"({"Red":7})"), bands, kTool, i)),
            "unknown variant `Red`, expected one of `red`, `orange`, `yellow`");
}

TEST(Fields, Variants) {
  constexpr std::string_view kinds[] = {"subjects", "background", "people"};
  std::size_t i = 9;
  ASSERT_TRUE(read_variant(v("2"), kinds, kTool, i));
  EXPECT_EQ(i, 2u);
  ASSERT_TRUE(read_variant(v("\"background\""), kinds, kTool, i));
  EXPECT_EQ(i, 1u);
  // Three names allow the indices 0, 1 and 2, so 3 is the first one out of range.
  EXPECT_EQ(message(read_variant(v("3"), kinds, kTool, i)),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // -1 is held as a signed integer, which is not taken as an index at all, hence a type error and
  // not a range error.
  EXPECT_EQ(message(read_variant(v("-1"), kinds, kTool, i)),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(message(read_variant(v("1.0"), kinds, kStoredRecipe, i)),
            "invalid type: floating point `1.0`, expected variant identifier");
}

// The first two fields are required and the last may be left out. The shape refers to this array
// through a span, so the array must live as long as the shape.
constexpr Field kPatch[] = {{"file", true}, {"rect", true}, {"redrawn", false}};
constexpr RecordShape kPatchShape{"struct ErasePatch", kPatch};

// Returns "ok " and the indices in the order the callback received them, or the error text. The
// callback refuses anything but null for field 2, which lets a test provoke a failure inside a
// field.
std::string patch(std::string_view text, const Wording& w = kStoredRecipe) {
  std::string seen;
  Status read = read_record(v(text), kPatchShape, w, [&](std::size_t i, BufferedValue&& value) {
    seen += std::to_string(i);
    return i == 2 && !value.is_unit() ? Status(fail(invalid_type(describe(value, w), "x")))
                                      : Status();
  });
  return read ? "ok " + seen : read.error().text();
}

TEST(Fields, Records) {
  // Object members arrive in input order, so rect (1) comes before file (0); the unknown x never
  // reaches the callback.
  EXPECT_EQ(patch(R"({"rect":1,"x":[{}],"file":2})"), "ok 10");
  EXPECT_EQ(patch(R"(["f",[1]])"), "ok 01");
  EXPECT_EQ(patch(R"(["f",[1],null])"), "ok 012");
  EXPECT_EQ(patch(R"({"file":1})"), "missing field `rect`");
  // file and rect are both missing, and the one declared first is named.
  EXPECT_EQ(patch(R"({"redrawn":null})"), "missing field `file`");
  EXPECT_EQ(patch(R"({"file":1,"file":2,"rect":1})"), "duplicate field `file`");
  // The first value already fails in the callback, so the repeated key is never reached.
  EXPECT_EQ(patch(R"({"redrawn":3,"redrawn":4})"), "invalid type: integer `3`, expected x");
  EXPECT_EQ(patch("[]"), "invalid length 0, expected struct ErasePatch with 3 elements");
  EXPECT_EQ(patch("[1]"), "invalid length 1, expected struct ErasePatch with 3 elements");
  // The null satisfies field 2, so all three fields succeed before the fourth element is refused.
  EXPECT_EQ(patch("[1,2,null,4]"), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(patch("\"f\""), "invalid type: string \"f\", expected struct ErasePatch");
  EXPECT_EQ(patch("null", kTool), "invalid type: null, expected struct ErasePatch");
}

TEST(Conversion, WithNlohmann) {
  auto value = nlohmann::json::parse(R"({"b":[1,-2,2.5,"t",null,true],"a":{"x":{}}})");
  BufferedValue buffered = from_nlohmann(std::move(value));
  // Members come in the object's (sorted) order.
  EXPECT_EQ(buffered, v(R"({"a":{"x":{}},"b":[1,-2,2.5,"t",null,true]})"));
  EXPECT_EQ(to_nlohmann(std::move(buffered)).dump(),
            R"({"a":{"x":{}},"b":[1,-2,2.5,"t",null,true]})");
  // A buffered map keeps both members with the same key; in the nlohmann object the later one
  // wins.
  EXPECT_EQ(to_nlohmann(v(R"({"a":1,"a":2})")).dump(), R"({"a":2})");
  // A non-negative signed integer must come back as U64, because readers such as read_u8 treat I64
  // as out of range.
  BufferedValue unsigned_again = from_nlohmann(nlohmann::json(std::int64_t{5}));
  EXPECT_EQ(unsigned_again.kind(), Kind::U64);
}

}  // namespace
}  // namespace lumetto::json
