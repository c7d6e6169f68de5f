/*
 * Exercises errors, durations, cancellable contexts, JSON writing and reading, trimming and log
 * entries through their public calls, comparing results with exact expected text. Each test builds
 * its own inputs; what they share is the table of escapes, which the long, short and dense JSON
 * tests use to move the same pieces across block borders. Fallible calls come in two forms: the
 * parse functions give a value or an error and are true on success, while read_member gives a
 * Status that is true on failure. The log test must blank out the times before it can compare
 * whole lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vesk/context.h"
#include "vesk/duration.h"
#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/log.h"
#include "vesk/test_support.h"
#include "vesk/text.h"

namespace lumetto::vesk {
namespace {

using namespace std::chrono_literals;

struct Payload {
  int code;
};

// %w keeps the wrapped error reachable, while %q and %v only put text in the message. The chain
// here is outer, typed, base: find walks it and meets the Payload one step down, but payload looks
// at the outer error alone and so gives null.
TEST(Error, WrapsAndSearchesTheChain) {
  const Error base = Error::make("connection refused");
  const Error typed = Error::with(Payload{7}, "typed: " + base.text(), base);
  const Error outer = errorf("resolve %q: %w", "a\"b", typed);
  EXPECT_EQ(outer.text(), R"(resolve "a\"b": typed: connection refused)");
  ASSERT_NE(outer.find<Payload>(), nullptr);
  EXPECT_EQ(outer.find<Payload>()->code, 7);
  EXPECT_EQ(outer.payload<Payload>(), nullptr);
  EXPECT_TRUE(outer.is(base));
  EXPECT_FALSE(outer.is(Error::make("connection refused")));  // same text, other error
  EXPECT_TRUE(errorf("x: %w", context_canceled()).is(context_canceled()));
  EXPECT_FALSE(errorf("x: %v", context_canceled()).is(context_canceled()));  // %v does not wrap
  EXPECT_EQ(format("%s status %d: %s", "anthropic", 401, "bad"), "anthropic status 401: bad");
  EXPECT_EQ(format("100%% %d", -3), "100% -3");
}

TEST(Error, QuoteEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"back\\slash \"q\"", R"("back\\slash \"q\"")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"한글 é", "\"한글 é\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(quote(in), out) << in;
}

TEST(Duration, WritesAndReads) {
  // Units under a second take a fraction (1500ns is 1.5µs). From a minute up the lower units are
  // kept even when zero, so 2h and 3ms gives 2h0m0.003s, and a minus sign stands once in front.
  const std::pair<std::chrono::nanoseconds, std::string_view> written[] = {
      {0ns, "0s"},        {1ns, "1ns"},          {1500ns, "1.5µs"},        {1500us, "1.5ms"},
      {15min, "15m0s"},   {90s, "1m30s"},        {2h + 3ms, "2h0m0.003s"}, {-90s, "-1m30s"},
      {1s, "1s"},         {100h + 1ns, "100h0m0.000000001s"},
  };
  for (auto [d, text] : written) EXPECT_EQ(format_duration(d), text) << d.count();

  // Zero is accepted without a unit, whereas "10" is refused below. The last entry needs all nine
  // decimals to be read exactly.
  const std::pair<std::string_view, std::chrono::nanoseconds> read[] = {
      {"90s", 90s},   {"1.5h", 90min}, {"1h30m", 90min}, {"-2ms", -2ms}, {"0", 0ns},
      {"+5m", 5min},  {".5s", 500ms},  {"1µs", 1us},     {"1us", 1us},   {"300ms", 300ms},
      {"1.000000001s", 1000000001ns},
  };
  for (auto [text, d] : read) {
    auto got = parse_duration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, d) << text;
  }
  // The last entry is well formed but too large: about 3.6e22 nanoseconds, where 64 signed bits
  // end near 9.2e18.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
  };
  for (auto [text, message] : bad) {
    auto got = parse_duration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(Context, CancelReachesChildrenWithCause) {
  Context root;
  Context parent = root.with_cancel();
  Context child = parent.with_timeout(1h);
  std::atomic<int> calls = 0;
  // The registration has to stay in a variable: letting go of it withdraws the callback, as
  // DroppedRegistrationIsNotCalled shows.
  auto registration = child.on_done([&] { ++calls; });
  EXPECT_FALSE(child.err());
  parent.cancel(Error::make("user stopped"));
  EXPECT_TRUE(child.err().is(context_canceled()));
  EXPECT_EQ(child.cause().text(), "user stopped");
  // Read straight after cancel with no wait, so callbacks must have run by the time cancel
  // returns.
  EXPECT_EQ(calls, 1);
  parent.cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls, 1);
  // Cancelling goes down to children and does not reach the parent.
  EXPECT_FALSE(root.done());
  // Derived from an ended context: ended at once.
  EXPECT_TRUE(child.with_cancel().err().is(context_canceled()));
}

TEST(Context, DeadlineEndsByItself) {
  Context ctx = Context().with_timeout(20ms);
  std::atomic<bool> fired = false;
  auto registration = ctx.on_done([&] { fired = true; });
  EXPECT_TRUE(ctx.wait_for(5s));
  EXPECT_TRUE(ctx.err().is(context_deadline_exceeded()));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // Holds only if the callback has run before wait_for returns; the flag is atomic as the deadline
  // may be noticed on another thread.
  EXPECT_TRUE(fired);
  // A child cannot outlive its parent's deadline.
  Context later = ctx.with_timeout(1h);
  EXPECT_TRUE(later.done());
  // The nearer deadline counts: 1ms inside a parent of 1h ends within the wait.
  Context early = Context().with_timeout(1h).with_timeout(1ms);
  EXPECT_TRUE(early.wait_for(5s));
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  Context ctx = Context().with_cancel();
  bool called = false;
  { auto registration = ctx.on_done([&] { called = true; }); }
  // The registration went out of scope in the block above, before this cancel.
  ctx.cancel();
  EXPECT_FALSE(called);
}

TEST(Json, WritesTheLibraryForm) {
  // Members are written in the order they were added, so zeta stays ahead of alpha.
  Json record = Json::object();
  record["zeta"] = "<a&b>";
  record["alpha"] = "line\u2028sep\u2029";
  record["bad"] = std::string("x\xff" "y");
  record["ctl"] = std::string("\x01\b\f\n\t\"\\");
  record["n"] = 3;
  record["f"] = 0.5;
  record["big"] = 1e21;
  record["small"] = 1e-7;
  // Raw JSON loses the blanks between its tokens and has its strings escaped, but a number keeps
  // its digits: 2.50 does not become 2.5.
  record["raw"] = raw_json(R"( { "b" : [1, 2.50] , "a":"<" } )");
  record["empty"] = Json::object();
  record["list"] = Json::array();
  EXPECT_EQ(encode_json(record),
            R"({"zeta":"\u003ca\u0026b\u003e","alpha":"line\u2028sep\u2029","bad":"x\ufffdy",)"
            R"("ctl":"\u0001\b\f\n\t\"\\","n":3,"f":0.5,"big":1e+21,"small":1e-7,)"
            R"("raw":{"b":[1,2.50],"a":"\u003c"},"empty":{},"list":[]})");

  // Unlike the record above, this kind of object comes out sorted by key at each level: a before
  // b, and x before y.
  JsonValue map = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}, {"c", JsonValue::array({1, 2})}};
  EXPECT_EQ(encode_json_indented(map),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": 1,\n  \"c\": [\n    1,\n"
            "    2\n  ]\n}");
}

const std::pair<std::string, std::string> kEscapes[] = {
    {"\"", "\\\""}, {"<", "\\u003c"}, {"\x01", "\\u0001"}, {"\xff", "\\ufffd"},
    {"\xE2\x80\xA9", "\\u2029"}, {"\xED\x95\x9C", "\xED\x95\x9C"}, {"\xED\x95", "\\ufffd\\ufffd"}};

// Long texts are written 16 or 32 bytes at a time: each escape at every place
// around those blocks, and past the 4096-byte ones.
TEST(Json, EscapesAtEveryPlaceOfALongText) {
  for (const auto& [raw, written] : kEscapes) {
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 95, 4094, 4095, 4096, 4097}) {
      // The tail length varies with the place, so the text's end also falls at different points of
      // a block: 40 leaves 3 bytes after the escape, 4096 leaves 26.
      const std::string before(at, 'a'), after(at % 37, 'b');
      std::string out;
      append_json_string(out, before + raw + after);
      ASSERT_EQ(out, "\"" + before + written + after + "\"") << at << " " << written;
    }
  }
}

// A text's last block is read through a padded copy: each escape at every place
// of short texts, and a text cut by its length just after it.
TEST(Json, EscapesAtEveryPlaceOfAShortText) {
  for (const auto& [raw, written] : kEscapes) {
    for (std::size_t at = 0; at < 34; ++at) {
      for (std::size_t after : {0, 1, 15, 16}) {
        const std::string text = std::string(at, 'a') + raw + std::string(after, 'b');
        const std::string want = "\"" + std::string(at, 'a') + written + std::string(after, 'b') + "\"";
        std::string out;
        append_json_string(out, text);
        ASSERT_EQ(out, want) << at << " " << after << " " << written;
        // The same text again, written straight into a buffer of the size json_string_room gives.
        // The room may exceed what is used, so the returned end pointer sets the length compared.
        std::string room(json_string_room(text.size()), '\0');
        ASSERT_EQ(std::string_view(room.data(), put_json_string(room.data(), text) - room.data()), want);
      }
    }
  }
}

// Blocks holding several escapes, ASCII ones before and after other ones, as
// stream payloads do.
TEST(Json, DenseEscapesAsEachPieceAlone) {
  std::string text, want = "\"";
  for (std::size_t i = 0; i < 600; ++i) {
    // Every third piece steps through the whole table, and the others alternate between the quote
    // and '<'. So i = 0 to 5 takes entries 0, 1, 0, 1, 0, 1, and i = 8 is the first to take entry
    // 2.
    const auto& [raw, written] = kEscapes[i % 3 == 2 ? (i / 3) % std::size(kEscapes) : i % 2];
    // One to four letters, never none, so neighbouring pieces cannot join into one UTF-8 sequence
    // and the expected text is simply the pieces' forms in a row.
    const std::string plain(i % 4 + 1, 'a');
    text += raw + plain;
    want += written + plain;
  }
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, want + "\"");
}

TEST(Json, ReadsWithoutCaseLastDuplicateWins) {
  auto value = parse_json(R"({"Role":"user","count":1,"count":2,"flag":"yes"})");
  ASSERT_TRUE(value);
  std::string role;
  // A false Status means no error; "Role" is found under "role".
  EXPECT_FALSE(read_member(*value, "role", role));
  EXPECT_EQ(role, "user");
  std::int64_t count = 0;
  EXPECT_FALSE(read_member(*value, "count", count));
  EXPECT_EQ(count, 2);
  bool flag = false;
  Status wrong = read_member(*value, "flag", flag);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.text(), R"(json: cannot unmarshal string into field "flag" of type bool)");
  // A missing member is no error and leaves the target as it was.
  std::string absent = "kept";
  EXPECT_FALSE(read_member(*value, "missing", absent));
  EXPECT_EQ(absent, "kept");
  EXPECT_FALSE(parse_json("{"));
}

TEST(Text, TrimsUnicodeBlanks) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  // U+00A0 and U+3000 in front and U+2009 behind, blanks of two and three bytes.
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80z\xE2\x80\x89"), "z");
  EXPECT_EQ(trim_lower(" OpenAI "), "openai");
  EXPECT_TRUE(blank(" \n"));
  EXPECT_EQ(trim("한"), "한");
}

// Entries of a head are written in its own buffer: one begun while another is
// open takes a buffer of its own, and the head is used again after both. Numbers
// around the fast form's edges.
TEST(Log, EntriesOfOneHeadAtOnce) {
  testing::CapturedLog log;
  log::Head head("DEBUG", "m \"x\"", {{"provider", "p"}});
  {
    log::Entry outer(head);
    outer.number("a", 0).number("b", 99999999).number("c", 100000000);
    // Written while outer is still open, so its line comes first in the log and none of outer's
    // members may show up in it.
    log::Entry(head).number("d", -7).text("t", std::string(300, 'y')).write();
    outer.number("e", 10).number("f", INT64_MIN).write();
  }
  log::Entry(head).number("g", 1234567).number("h", INT64_MAX).write();
  std::string text = log.text();
  // Times differ from run to run. The search text is 8 characters long and the time 30, with Z as
  // its last; putting 30 T's in its place keeps the length, so the search can go on from the same
  // position.
  for (std::size_t at = 0; (at = text.find("\"time\":\"", at)) != std::string::npos; at += 8) {
    ASSERT_EQ(text.substr(at + 8 + 29, 1), "Z");
    text.replace(at + 8, 30, 30, 'T');
  }
  const std::string start = R"({"time":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT","level":"DEBUG","msg":"m \"x\"","provider":"p",)";
  EXPECT_EQ(text, start + R"("d":-7,"t":")" + std::string(300, 'y') + "\"}\n" +
                      start + R"("a":0,"b":99999999,"c":100000000,"e":10,"f":-9223372036854775808})" "\n" +
                      start + R"("g":1234567,"h":9223372036854775807})" "\n");
}

}  // namespace
}  // namespace lumetto::vesk
