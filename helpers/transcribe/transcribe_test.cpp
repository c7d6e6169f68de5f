/*
 * Checks the parts of the command that need neither a model nor audio: argument parsing, locale
 * matching, rounding and the JSON lines. Cases sit in tables and each failure message names its
 * input. The expected lines are compared as whole strings, so key order and spacing are part of
 * what is tested.
 */
#include "helpers/transcribe/transcribe.h"

#include <gtest/gtest.h>

namespace lumetto::transcribe {
namespace {

TEST(ParseArguments, FollowsTheLocaleRules) {
  struct Case {
    std::vector<std::string> args;
    std::string locale;  // empty: usage failure
    std::string audio;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"a.wav", "b.wav"}, "", ""},
      {{"a.wav", "--locale"}, "", ""},  // a trailing option is not an option
      {{"--locale", "en-US"}, "", ""},
      {{"a.wav"}, "ko-KR", "a.wav"},
      {{"--locale", "en-US", "a.wav"}, "en-US", "a.wav"},
      {{"a.wav", "--locale", "en-US"}, "en-US", "a.wav"},
      {{"--locale"}, "ko-KR", "--locale"},
      {{"a.wav", "--locale", "--locale"}, "--locale", "a.wav"},
      {{"--locale", "en-US", "--locale", "fr-FR", "a.wav"}, "", ""},  // only the first is taken
  };
  for (const auto& c : cases) {
    const auto parsed = parse_arguments(c.args);
    if (c.locale.empty()) {
      // ASSERT leaves the test here, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Failure>(parsed)) << ::testing::PrintToString(c.args);
      EXPECT_EQ(std::get<Failure>(parsed).code, "usage");
      EXPECT_EQ(std::get<Failure>(parsed).message, kUsage);
    } else {
      ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << ::testing::PrintToString(c.args);
      EXPECT_EQ(std::get<Arguments>(parsed).locale, c.locale);
      EXPECT_EQ(std::get<Arguments>(parsed).audio_path, c.audio);
    }
  }
}

TEST(SupportedLocale, MatchesEquivalentSpellingsOfEnglish) {
  for (const char* id : {"en-US", "en_US", "en-us", "EN_us", "en"}) {
    EXPECT_EQ(supported_locale(id), "en-US") << id;
  }
  // "english" and "en-US-x" show that the whole identifier is compared, not just its beginning.
  for (const char* id : {"ko-KR", "en-GB", "fr", "", "english", "en-US-x"}) {
    EXPECT_EQ(supported_locale(id), std::nullopt) << id;
  }
}

TEST(Lines, AreCompactJsonWithTwoDecimalTimes) {
  // 0.125 is exact in binary, so this is a true half: 12.5 rounds to 13. A value such as 0.145 has
  // no exact form and would not test the tie.
  EXPECT_EQ(round_seconds(0.125), 0.13);
  EXPECT_EQ(round_seconds(0.124), 0.12);
  EXPECT_EQ(round_seconds(2.0), 2.0);
  // The start is rounded inside heard_line(), while 1.5 is written without padding zeros.
  EXPECT_EQ(heard_line(0.125, 1.5, "hello"), R"({"end":1.5,"start":0.13,"text":"hello"})");
  EXPECT_EQ(done_line("en-US"), R"({"done":true,"locale":"en-US"})");
  EXPECT_EQ(failure_line({"usage", std::string(kUsage)}),
            R"({"error":"usage","message":"lumetto-transcribe [--locale ko-KR] <audio file>"})");
  // A locale from the command line need not be UTF-8; the line is still written.
  EXPECT_EQ(failure_line({"locale", "\xff is not a language this Mac can write down"}),
            "{\"error\":\"locale\",\"message\":\"\xef\xbf\xbd is not a language this Mac can "
            "write down\"}");
}

}  // namespace
}  // namespace lumetto::transcribe
