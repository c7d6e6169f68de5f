/*
 * Checks the text form, the parser and the file handling of a connection. The text tests work in
 * memory, comparing exact bytes, a round trip and a table of accepted and refused inputs. The file
 * tests each make their own temporary folder, prepare mcp.json with put or a link, and then look
 * at the result through slurp, file status or read_file.
 */
#include "mcp/connection.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/library/test_support.h"

namespace lumetto::connection {
namespace {

const Connection kSample{"http://127.0.0.1:52814/mcp",
                         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

// Binary mode keeps line ends as they are, so the comparison is byte for byte.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is flushed and closed at the end of the statement, so the bytes are in the
// file before the caller's next step. Old content is truncated.
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConnectionText, IsFourLinesWithoutFinalLineFeed) {
  EXPECT_EQ(to_text(kSample),
            "{\n  \"url\": \"http://127.0.0.1:52814/mcp\",\n  \"token\": "
            "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n}");
  // A quote, a backslash and control characters must be escaped, while the slash stays bare.
  EXPECT_EQ(to_text({"a\"b\\c/\x01\t", "x"}),
            "{\n  \"url\": \"a\\\"b\\\\c/\\u0001\\t\",\n  \"token\": \"x\"\n}");
}

TEST(ConnectionText, ReadsBackWhatItWrites) {
  // The second case ends its url with the two UTF-8 bytes of é and has an empty token, which parse
  // accepts.
  for (const Connection& c : {kSample, Connection{"a\"b\\c/\x01\t\xc3\xa9", ""}}) {
    auto read = parse(to_text(c));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c);
  }
}

// Every accepted row must give the same U and T, whatever its order, spacing or escapes. The row
// with a nested url shows that only members of the outer object count.
TEST(ConnectionText, ReaderTable) {
  const Connection u_t{"U", "T"};
  struct Case {
    std::string_view text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"url":"U","token":"T"})", true},
      {R"({"token":"T","url":"U"})", true},
      {R"({"token":"T","port":8080,"url":"U","extra":{"url":1}})", true},
      {"\t\r\n {\"url\":\"U\",\"token\":\"T\"} \n", true},
      {R"(["U","T"])", true},
      {R"({"url":"\u0055","token":"\u0054"})", true},
      {R"(["U","T","X"])", false},
      {R"(["U"])", false},
      {R"([])", false},
      {R"({"url":"U","url":"U","token":"T"})", false},
      {R"({"url":"U","token":"T","token":"T"})", false},
      {R"({"url":"U"})", false},
      {R"({"token":"T"})", false},
      {R"({"url":"U","token":5})", false},
      {R"({"url":null,"token":"T"})", false},
      {R"([1,"T"])", false},
      {R"({"url":"U","token":"T"}{"url":"U","token":"T"})", false},
      {R"({"url":"U","token":"T"} x)", false},
      {R"("U")", false},
      {"", false},
      {R"({"url":"U","token":"T")", false},
  };
  for (const Case& c : cases) {
    auto read = parse(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (read) {
      EXPECT_EQ(*read, u_t) << c.text;
    }
  }
}

TEST(ConnectionFile, WritesExactBytesWithOwnerOnlyModeOverAnOlderFile) {
  library::testing::TempDir dir;
  const auto path = file_path(dir.path());
  EXPECT_EQ(path, dir.path() / "mcp.json");
  put(path, "an older, longer file that must not survive in any part");
  // Loosens the old file's mode, so the 0600 found later must come from the new file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  ASSERT_TRUE(write_file(dir.path(), kSample));
  EXPECT_EQ(slurp(path), to_text(kSample));
  struct stat st{};
  // lstat looks at the name itself, so a link would show up as a link and fail the regular file
  // check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Nothing temporary is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(read_file(dir.path()), kSample);
}

TEST(ConnectionFile, ReplacesALinkInsteadOfWritingThroughIt) {
  library::testing::TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  put(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, file_path(dir.path()));
  ASSERT_TRUE(write_file(dir.path(), kSample));
  // Had the write followed the link, this file would hold the JSON instead.
  EXPECT_EQ(slurp(elsewhere), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file_path(dir.path())));
}

TEST(ConnectionFile, WriteFailsIntoAMissingFolder) {
  library::testing::TempDir dir;
  auto written = write_file(dir.path() / "missing", kSample);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOENT);
}

TEST(ConnectionFile, ReadGivesNothingForMissingOversizedOrMalformedFiles) {
  library::testing::TempDir dir;
  // Nothing has been put in the folder yet, so this is the missing file case.
  EXPECT_FALSE(read_file(dir.path()));
  put(file_path(dir.path()), to_text(kSample) + "\n");
  EXPECT_EQ(read_file(dir.path()), kSample);
  // The cut falls inside the url string: 12 bytes lead up to its text and 18 belong to it.
  put(file_path(dir.path()), to_text(kSample).substr(0, 30));
  EXPECT_FALSE(read_file(dir.path()));
  // Padded past the cap with white space, which would otherwise read.
  put(file_path(dir.path()), to_text(kSample) + std::string(kMaxFileSize, ' '));
  EXPECT_FALSE(read_file(dir.path()));
}

}  // namespace
}  // namespace lumetto::connection
