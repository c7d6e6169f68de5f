/*
 * Pins down the exact error texts, the handling of broken UTF-8 beneath them, and how failures
 * travel through Result and LUMETTO_TRY. Most tests walk a table of inputs and expected results,
 * so a new edge case is usually one more row. The expected strings are what users and logs see,
 * and changing a wording in the code means changing it here as well. Two small helper functions at
 * the end stand in for real callers of the macro.
 */
#include "base/error/core_error.h"

#include <gtest/gtest.h>

#include "base/error/utf8.h"

namespace lumetto {
namespace {

using error::core_error_text;

// The rows are listed by hand, so a new CoreError case needs its own row; nothing here notices one
// that is left out. The codes 5 and 2 in the DbError and IoError rows do not appear in the
// expected text.
TEST(CoreErrorTest, DisplayTextOfEveryCase) {
  struct Case {
    CoreError error;
    std::string text;
  };
  const Case cases[] = {
      {error::AssetNotFound{"a1"}, "photo not found: a1"},
      {error::AlbumNotFound{"여행"}, "album not found: 여행"},
      {error::InvalidPost{"no platform"}, "invalid post: no platform"},
      {error::InvalidAlbum{"name is empty"}, "invalid album: name is empty"},
      {error::Cloud{"연결할 수 없어요"}, "연결할 수 없어요"},
      {error::Cloud{""}, ""},
      {error::Refused{404}, "Google Photos가 요청을 거절했어요 (오류 404)"},
      {error::Refused{0}, "Google Photos가 요청을 거절했어요 (오류 0)"},
      {error::Reconnect{}, "Google 연결이 만료됐어요. 다시 연결해 주세요."},
      {error::Video{""}, ""},
      {error::OriginalMissing{"/a/b.jpg"}, "original file is missing: /a/b.jpg"},
      {error::Unsupported{"bmp"}, "unsupported image format: bmp"},
      {error::InvalidEdit{"ev must be"}, "invalid edit: ev must be"},
      {error::WouldOverwriteOriginal{"/x.jpg"}, "refusing to overwrite the original file: /x.jpg"},
      {ImageError{"bad huffman"}, "image error: bad huffman"},
      {DbError{5, "database is locked"}, "database error: database is locked"},
      {IoError{2, "No such file"}, "io error: No such file"},
      {JsonError{"expected value at line 1 column 1"},
       "json error: expected value at line 1 column 1"},
  };
  // The debugging form labels a failure because display texts can coincide: the empty Cloud and
  // the empty Video both show nothing.
  for (const auto& c : cases)
    EXPECT_EQ(core_error_text(c.error), c.text) << error::debug_text(c.error);
}

TEST(CoreErrorTest, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // Neither FF nor FE can begin a UTF-8 sequence, so each becomes its own replacement character.
  // The x after them is not a hex digit and ends the escape.
  CoreError e = error::OriginalMissing{std::filesystem::path("/p/\xFF\xFEx.jpg")};
  EXPECT_EQ(core_error_text(e), "original file is missing: /p/\xEF\xBF\xBD\xEF\xBF\xBDx.jpg");
}

TEST(CoreErrorTest, LossyUtf8) {
  // The number of replacements matters as much as their presence. After ED only 80 to 9F may
  // follow, so in ED A0 80 the first byte fails alone and the other two are stray continuations:
  // three replacements. E2 82 is a valid start that merely ends early, so it gives one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"한글", "한글"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                            // cut short: one replacement
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(error::lossy_utf8(in), out);
}

// A written-out U+FFFD (EF BF BD) counts as valid, so validity cannot be judged by the decoded
// scalar alone.
TEST(Utf8Test, WellFormedOnlyWithoutBrokenSequences) {
  for (const char* good : {"", "photo.jpg", "\xEC\x82\xAC\xEC\xA7\x84", "\xEF\xBF\xBD", "\xF0\x9F\x93\xB7"}) {
    EXPECT_TRUE(utf8::is_valid(good)) << good;
  }
  // A lone continuation, an overlong form, a surrogate, a four-byte form cut at its last byte.
  for (const char* bad : {"a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x93" "A"}) {
    // The last literal is split in two because A is a hex digit and would otherwise be read as
    // part of the escape before it.
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
  }
}

TEST(Utf8Test, DecodesScalarsAndTakesBrokenSequencesAsFewBytesAsPossible) {
  struct Case {
    std::string_view bytes;
    char32_t scalar;
    std::size_t length;
  };
  // The length separates a real character from a broken one when the scalar is U+FFFD, and tells
  // the caller where to go on. In the last row it is 2, not 3: the A after the cut sequence must
  // stay available for the next step.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xED\x95\x9C", 0xD55C, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFF", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 2},          // cut short
      {"\xE2\x82"
       "A",
       0xFFFD, 2},
  };
  for (const Case& c : cases) {
    const utf8::Decoded d = utf8::decode_at(c.bytes, 0);
    // PrintToString escapes the raw bytes, which would be unreadable in a failure message.
    EXPECT_EQ(d.scalar, c.scalar) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(std::string(c.bytes));
  }
  // Five bytes become three scalars: the letter, one replacement for FF, and E3 80 80 as U+3000.
  EXPECT_EQ(utf8::decode("a\xFF\xE3\x80\x80"), (std::u32string{U'a', 0xFFFD, 0x3000}));
  for (char32_t c : {U' ', U'\t', char32_t{0x3000}, char32_t{0x2028}, char32_t{0xA0}}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << std::uint32_t{c};
  }
  // The zero width space and the byte order mark look blank but do not have Unicode's White_Space
  // property.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << std::uint32_t{c};
  }
}

TEST(CoreErrorTest, SourceIsTheWrappedErrorOnly) {
  // InvalidEdit carries a message too, yet it has no source, since it wraps no library error.
  EXPECT_FALSE(error::source(error::InvalidEdit{"x"}).has_value());
  EXPECT_FALSE(error::source(error::Reconnect{}).has_value());
  EXPECT_EQ(error::source(DbError{1, "no such table: assets"}), "no such table: assets");
}

TEST(CoreErrorTest, DebugForm) {
  EXPECT_EQ(error::debug_text(error::AssetNotFound{"id\"1"}), "AssetNotFound(\"id\\\"1\")");
  EXPECT_EQ(error::debug_text(error::Reconnect{}), "Reconnect");
  EXPECT_EQ(error::debug_text(error::Refused{403}), "Refused(403)");
}

// Fails on odd input, negative odd numbers included, since -3 % 2 is -1. The InvalidEdit given to
// fail is converted to a CoreError by the returned Result.
CoreResult<int> half(int n) {
  if (n % 2 != 0) return fail(error::InvalidEdit{"odd"});
  return n / 2;
}

// Writes out only after both halvings succeed. The results are kept in named variables because
// LUMETTO_TRY is a statement that yields no value; dereferencing h is valid only after it has
// passed.
CoreResult<void> quarter(int n, int& out) {
  auto h = half(n);
  LUMETTO_TRY(h);
  auto q = half(*h);
  LUMETTO_TRY(q);
  out = *q;
  return {};
}

TEST(ResultTest, ValuesAndErrorsTravel) {
  int out = 0;
  EXPECT_TRUE(quarter(8, out));
  EXPECT_EQ(out, 2);
  // 6 halves to 3 and the second step fails, so the error comes from the inner call and passes
  // through quarter unchanged.
  auto failed = quarter(6, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(error::InvalidEdit{"odd"}));
}

}  // namespace
}  // namespace lumetto
