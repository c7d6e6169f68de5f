/*
 * Pins down the strict reader's results and its exact failure texts, positions included, first
 * through parse() and then through skip_value(). The last part builds a small recipe reader on the
 * pull cursors: read_recipe walks the outer record, read_ops the list, read_op buffers one
 * operation around its tag, and op_from_body turns that buffer into an Op once the tag is known.
 * Failures found in the buffer carry no position until the enclosing list is closed. Much of the
 * checking is done by tables of input and expected text, so a changed word or column shows up as a
 * failed row.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/fields.h"

namespace lumetto::json {
namespace {

// Reads the whole text as one value: the error text, or "ok".
std::string outcome(std::string_view text) {
  auto value = parse(text);
  return value ? "ok" : value.error().text();
}

struct Case {
  std::string text;
  std::string want;
};

TEST(Parse, SyntaxMessagesWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\n\n  [1,\n x]", "expected value at line 4 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumetto::json

namespace lumetto::json {
namespace {

// Reads text that should be valid. On an error it records a test failure and returns a default
// value, so the caller goes on without touching a missing result.
BufferedValue parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().text());
  return value ? std::move(*value) : BufferedValue{};
}

TEST(Parse, NumberClasses) {
  // Without fraction or exponent a number is u64, or i64 when negative, and becomes f64 once it no
  // longer fits: 18446744073709551615 is the largest u64, and one more gives a double. A fraction
  // or exponent gives f64 even for a whole number such as 1e2. A number too small for a double
  // underflows to zero, while the too large 1e400 is an error in the table above.
  const std::pair<std::string_view, BufferedValue> cases[] = {
      {"0", {std::uint64_t{0}}},
      {"18446744073709551615", {std::uint64_t{18446744073709551615u}}},
      {"18446744073709551616", {18446744073709551616.0}},
      {"-1", {std::int64_t{-1}}},
      {"-9223372036854775808", {std::numeric_limits<std::int64_t>::min()}},
      {"-9223372036854775809", {-9223372036854775809.0}},
      {"1.0", {1.0}},
      {"1e2", {100.0}},
      {"1E+2", {100.0}},
      {"-2.5e-3", {-0.0025}},
      {"1e-400", {0.0}},
      {"0.1", {0.1}},
      {"1.7976931348623157e308", {1.7976931348623157e308}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
  // "-0" is no integer, and keeps its sign; so does an underflow.
  for (std::string_view text : {"-0", "-1e-400"}) {
    BufferedValue zero = parsed(text);
    // ASSERT ends the test here on a wrong kind, before std::get<double> would throw.
    ASSERT_EQ(zero.kind(), Kind::F64);
    // -0.0 == 0.0 holds, so comparing values would not notice a lost sign; the sign bit shows it.
    EXPECT_TRUE(std::signbit(std::get<double>(zero.data)));
  }
}

// The second `b` stays as a third member instead of replacing the first, so spotting duplicates is
// left to the caller, as read_op does below for `op`. The spaces around the object check that
// outer white space is accepted.
TEST(Parse, KeepsMembersInOrderWithDuplicates) {
  BufferedValue value = parsed(R"( {"b":1, "a":[true,null,"x"], "b":{"c":-2}} )");
  Map want;
  want.push_back({"b", {std::uint64_t{1}}});
  want.push_back({"a", {Sequence{{true}, {Unit{}}, {std::string("x")}}}});
  want.push_back({"b", {Map{{"c", {std::int64_t{-2}}}}}});
  EXPECT_EQ(value, BufferedValue{want});
}

TEST(Parse, ResolvesEscapes) {
  // The raw literal passes the backslashes on to the reader. The surrogate pair d83d de00 becomes
  // one code point of four bytes, and the last escape is a real NUL, so the expected string needs
  // an explicit length: 9 single bytes, 2 for the e9 escape, 4 for the pair and 1 NUL make 16.
  EXPECT_EQ(parsed(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000")"),
            BufferedValue{std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 16)});
  EXPECT_EQ(parsed("\"루메토\""), BufferedValue{std::string("루메토")});
}

TEST(Parse, RefusesInvalidUtf8) {
  // Inside a string the column is that of the closing quote, not of the bad byte: quote, c0, 80,
  // quote are four bytes, hence column 4.
  const Case cases[] = {
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
      {"\"\xe1\x80\"", "invalid unicode code point at line 1 column 4"},          // cut short
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\\n\xff\"]", "invalid unicode code point at line 1 column 8"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// nested(2, "1") gives `[[1]]`; without inner text the innermost array is empty.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The reader starts with 128 levels remaining and refuses the array or object that would use the
// last one, so 127 pass. Objects count too: after the five bytes `{"a":`, the 127th bracket is
// level 128, at column 5 + 127 = 132.
TEST(Parse, DepthLimit) {
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome("{\"a\":" + nested(126) + "}"), "ok");
  EXPECT_EQ(outcome("{\"a\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 132");
}

// Some messages differ from those of parse() for the same text: `[1,]` is "expected value" rather
// than "trailing comma", `1.` is "invalid number" rather than an EOF, and a control character is
// reported one column earlier, before the byte instead of after it. Sharing code between the two
// paths must keep these differences.
TEST(Skip, AnyDepthButStillWellFormed) {
  auto skip = [](std::string_view text) {
    TextReader reader(text);
    Status done = reader.skip_value();
    // finish() runs only after a successful skip, so the first failure is the one reported.
    if (done) done = reader.finish();
    return done ? std::string("ok") : done.error().text();
  };
  EXPECT_EQ(skip(nested(5000, "{\"a\":[1,2.5e-3,\"x\",{}]}")), "ok");
  EXPECT_EQ(skip("1e400"), "ok");  // skipped numbers are not converted
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1e", "invalid number at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(skip(c.text), c.want) << c.text;
}

// A small reader in the manner of the stored-recipe reader, to show where the
// cursors place each kind of failure.
constexpr std::string_view kTags[] = {"exposure", "vignette"};
constexpr Field kExposure[] = {{"ev", true}};
// The flag says whether the field must be present: a vignette without `amount` fails, one without
// `midpoint` is accepted.
constexpr Field kVignette[] = {{"amount", true}, {"midpoint", false}};

// `kind` is an index into kTags. `a` takes the first field and `b` the second; the 50 remains when
// `midpoint` is absent, and also for an exposure, which has no second field.
struct Op {
  std::size_t kind = 0;
  float a = 0;
  float b = 50;
};

// Runs after the operation's own closing bracket has been read, so a failure here is placed by the
// list around it. In `{"ops":[["exposure",0.5,1]]}` the operation ends at column 26, and the wrong
// length is reported past the list's bracket, at column 27.
Status op_from_body(std::size_t kind, BufferedValue&& body, Op& op) {
  op.kind = kind;
  const RecordShape shape = kind == 0 ? RecordShape{"struct variant EditOp::Exposure", kExposure}
                                      : RecordShape{"struct variant EditOp::Vignette", kVignette};
  return read_record(std::move(body), shape, kStoredRecipe, [&](std::size_t i, BufferedValue&& v) {
    return read_f32(v, kStoredRecipe, i == 0 ? op.a : op.b);
  });
}

// Reads one operation in array or object form. The tag may come after the fields, as in
// `{"ev":0.5,"op":"exposure"}`, so the other values are buffered and decoded when `kind` is known.
Status read_op(TextReader& r, Op& op) {
  std::size_t kind = 0;
  BufferedValue body;
  // A failed match goes back through read_string, which places it right after the tag string:
  // column 24 for `Exposure` in the table below.
  auto tag = [&](std::string_view text) { return match_name(text, kTags, kind); };
  LUMETTO_TRY(r.read_struct(
      "internally tagged enum EditOp",
      [&](TextReader::Elements& seq) -> Status {
        bool more;
        LUMETTO_TRY(seq.next(more));
        if (!more) return fail(missing_field("op"));
        LUMETTO_TRY(r.read_string("variant identifier", tag));
        // The tag stays out of the buffer, so `["vignette",20]` leaves `[20]` and the first
        // element lines up with the first field.
        Sequence rest;
        for (;;) {
          LUMETTO_TRY(seq.next(more));
          if (!more) break;
          LUMETTO_TRY(r.read_value(rest.emplace_back()));
        }
        body.data = std::move(rest);
        return {};
      },
      [&](TextReader::Members& map) -> Status {
        bool more, seen = false;
        std::string_view key;
        Map members;
        for (;;) {
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) break;
          if (key == "op") {
            // Checked before the colon is read, which decides the column: in the `"op" :` case
            // below the second key ends at 29, and the skipped space makes it 30.
            if (seen) return fail(duplicate_field("op"));
            seen = true;
            LUMETTO_TRY(map.colon());
            LUMETTO_TRY(r.read_string("variant identifier", tag));
          } else {
            Member& member = members.emplace_back();
            // Stored before colon() runs, because the key view is valid only until the next read.
            member.key = key;
            LUMETTO_TRY(map.colon());
            LUMETTO_TRY(r.read_value(member.value));
          }
        }
        // Can be decided only after the loop, since the tag may be the last member.
        if (!seen) return fail(missing_field("op"));
        body.data = std::move(members);
        return {};
      }));
  return op_from_body(kind, std::move(body), op);
}

// Fills each Op in place, so after a failure the vector may end with a half-read one; read_recipe
// then returns the error and not the vector.
Status read_ops(TextReader& r, std::vector<Op>& ops) {
  return r.read_seq("a sequence", [&](TextReader::Elements& seq) -> Status {
    for (;;) {
      bool more;
      LUMETTO_TRY(seq.next(more));
      if (!more) return {};
      LUMETTO_TRY(read_op(r, ops.emplace_back()));
    }
  });
}

Result<std::vector<Op>, Error> read_recipe(std::string_view text) {
  TextReader r(text);
  std::vector<Op> ops;
  LUMETTO_TRY(r.read_struct(
      "struct Recipe",
      [&](TextReader::Elements& seq) -> Status {
        bool more;
        LUMETTO_TRY(seq.next(more));
        if (!more) return fail(invalid_length(0, "struct Recipe with 1 element"));
        // Reads one element and does not advance the cursor again. Anything after it is refused
        // when read_struct closes the array, so `[[],1]` gives "trailing characters" at column 5.
        return read_ops(r, ops);
      },
      [&](TextReader::Members& map) -> Status {
        bool more, seen = false;
        std::string_view key;
        for (;;) {
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) break;
          if (key == "ops") {
            if (seen) return fail(duplicate_field("ops"));
            seen = true;
            LUMETTO_TRY(map.colon());
            LUMETTO_TRY(read_ops(r, ops));
          } else {
            LUMETTO_TRY(map.colon());
            // Unknown members are skipped, not buffered, so neither the depth limit nor the number
            // range applies to them: 300 nested arrays and 1e400 pass here. Inside an operation
            // read_op buffers them, and both limits hold.
            LUMETTO_TRY(r.skip_value());
          }
        }
        if (!seen) return fail(missing_field("ops"));
        return {};
      }));
  LUMETTO_TRY(r.finish());
  return ops;
}

// Lists the operations on one line, or gives the error text. std::to_string writes six decimals,
// hence `0.500000` in the expected texts.
std::string recipe_outcome(std::string_view text) {
  auto ops = read_recipe(text);
  if (!ops) return ops.error().text();
  std::string out = "ok";
  for (const Op& op : *ops) {
    out += " " + std::string(kTags[op.kind]) + "(" + std::to_string(op.a) + "," +
           std::to_string(op.b) + ")";
  }
  return out;
}

TEST(Cursors, PlaceFailuresLikeTheRecipeFormat) {
  // In the depth cases the recipe object, the `ops` array and the operation object use three
  // levels, so 124 nested arrays make 127 and pass. With 125 the innermost is level 128 and fails
  // at column 29 + 125 = 154.
  const Case cases[] = {
      {R"({"ops":[]})", "ok"},
      {"[[]]", "ok"},
      {"{}", "missing field `ops` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Recipe with 1 element at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":2,"ops":[],"x":[[{"deep":1e400}]]})", "ok"},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops` at line 1 column 15"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {"[[],]", "trailing comma at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct Recipe at line 1 column 1"},
      {"null", "invalid type: unit value, expected struct Recipe at line 1 column 4"},
      {R"({"ops":{}})", "invalid type: map, expected a sequence at line 1 column 7"},
      {R"({"ops":[{"ev":0.5,"op":"exposure"}]})", "ok exposure(0.500000,50.000000)"},
      {R"({"ops":[["vignette",20]]})", "ok vignette(20.000000,50.000000)"},
      {R"({"ops":[["exposure"]]})",
       "invalid length 0, expected struct variant EditOp::Exposure with 1 element at line 1 "
       "column 21"},
      {R"({"ops":[["exposure",0.5,1]]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 27"},
      {R"({"ops":[{"op":"Exposure","ev":1}]})",
       "unknown variant `Exposure`, expected `exposure` or `vignette` at line 1 column 24"},
      {R"({"ops":[{"op":0,"ev":1}]})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 15"},
      {R"({"ops":[{"op":"exposure","op" :"exposure"}]})",
       "duplicate field `op` at line 1 column 30"},
      {R"({"ops":[{"ev":1}]})", "missing field `op` at line 1 column 16"},
      {R"({"ops":[[]]})", "missing field `op` at line 1 column 10"},
      {R"({"ops":[3]})",
       "invalid type: integer `3`, expected internally tagged enum EditOp at "
       "line 1 column 9"},
      {R"({"ops":["exposure"]})",
       "invalid type: string \"exposure\", expected internally tagged enum EditOp at line 1 "
       "column 18"},
      {R"({"ops":[{"op":"exposure","ev":"1"}]})",
       "invalid type: string \"1\", expected f32 at line 1 column 35"},
      {R"({"ops":[{"op":"exposure","ev":null}]})",
       "invalid type: unit value, expected f32 at line 1 column 36"},
      {R"({"ops":[{"op":"exposure","ev":2,"ev":3}]})", "duplicate field `ev` at line 1 column 40"},
      {R"({"ops":[{"op":"exposure","ev":1,"strength":[1,{}]}]})",
       "ok exposure(1.000000,50.000000)"},
      {R"({"ops":[{"op":"exposure","ev":1e400}]})", "number out of range at line 1 column 35"},
      // A failure in the middle of the list is placed past the comma and the white space.
      {"{\"ops\":[[\"exposure\",1],\n  {\"op\":\"vignette\"} ,\n  [\"exposure\",2]]}",
       "missing field `amount` at line 3 column 2"},
      {"{\"ops\":[{\"op\":\"exposure\",\"x\":" + nested(124) + ",\"ev\":1}]}",
       "ok exposure(1.000000,50.000000)"},
      {"{\"ops\":[{\"op\":\"exposure\",\"x\":" + nested(125) + ",\"ev\":1}]}",
       "recursion limit exceeded at line 1 column 154"},
      {"{\"x\":" + nested(300) + ",\"ops\":[]}", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(recipe_outcome(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumetto::json
