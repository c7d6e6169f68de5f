/*
 * Runs respond on a real clip in a temporary folder and compares status, headers and bytes. The
 * fixture writes the clip and allows its canonical path, so each 404 below comes from the form of
 * the path or from what has become of the file. Bytes are read back in two ways: drained calls
 * FileSpan directly, and streamed goes through the window's GInputStream. The tests that shorten
 * or replace the clip do so after it was allowed or opened, to show what a change under way leads
 * to.
 */
#include "app/shell/asset_scheme.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/allowed_assets.h"
#include "app/shell/percent.h"
#include "app/shell/span_stream.h"
#include "core/library/test_support.h"

namespace lumetto::asset_scheme {
namespace {

namespace fs = std::filesystem;

// Every byte of the path percent-encoded, so "/" is "%2F".
std::string encoded(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 from giving a negative index. "/" is 0x2F, so its halves 2
  // and 15 pick "2" and "F".
  for (unsigned char c : path) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string header(const Response& res, const std::string& name) {
  for (const auto& [key, value] : res.headers) {
    if (key == name) return value;
  }
  // A missing header reads as empty, which is what the row without a range expects of
  // Content-Range.
  return {};
}

// The served bytes, read in small pieces; "<cut>" when the file could not give them.
std::string drained(Response& res) {
  std::string out = res.body;
  // Seven does not divide 1000, so a full read takes 142 whole pieces and a last one of 6 bytes.
  char piece[7];
  while (res.file.left() > 0) {
    auto got = res.file.read(piece, sizeof piece);
    if (!got) return "<cut>";
    out.append(piece, *got);
  }
  return out;
}

TEST(PercentDecoded, RefusesBrokenEscapesAndAnEncodedNul) {
  const struct {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"get_asset", "get_asset"},  {"a%20b", "a b"},   {"%2F%2f", "//"}, {"%C3%A9", "\xC3\xA9"},
      {"", ""},                    {"%", std::nullopt}, {"%4", std::nullopt}, {"a%zz", std::nullopt},
      {"%00", std::nullopt},       {"%0G", std::nullopt},
  };
  // A refusal is an empty optional, which differs from the empty string that empty input decodes
  // to.
  for (const auto& row : cases) {
    EXPECT_EQ(shell::percent_decoded(row.text), row.decoded) << row.text;
  }
}

struct AssetScheme : ::testing::Test {
  library::testing::TempDir dir;
  // Uses dir, so it has to be declared after it.
  fs::path clip = fs::canonical(dir.path()) / "clip.mp4";
  std::string bytes;
  void SetUp() override {
    // The values repeat only every 256 bytes, so a span that is off by a few bytes does not match.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
    std::ofstream(clip, std::ios::binary) << bytes;
    // The folder must exist for "sub/../clip.mp4" to name a real file in the path test.
    fs::create_directories(clip.parent_path() / "sub");
    shell::allow_asset(clip);
  }
};

TEST_F(AssetScheme, RangesOfAnAllowedFile) {
  struct Row {
    std::optional<std::string> range;
    int status;
    std::size_t first, length;
    std::string content_range;
  };
  // "bytes=500-" reaches the end because 500 bytes are far below the open-range limit, and an end
  // past the file is cut to 999.
  const Row rows[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=990-2000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=500-", 206, 500, 500, "bytes 500-999/1000"},
      {std::nullopt, 200, 0, 1000, ""},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5-2", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 416, 0, 0, "bytes */1000"},
      {"items=0-1", 416, 0, 0, "bytes */1000"},
  };
  for (const Row& row : rows) {
    Response res = respond(encoded(clip.string()), row.range);
    const std::string label = row.range.value_or("none");
    EXPECT_EQ(res.status, row.status) << label;
    EXPECT_EQ(header(res, "Content-Range"), row.content_range) << label;
    if (row.status < 300) {
      EXPECT_EQ(res.length(), row.length) << label;
      EXPECT_EQ(drained(res), bytes.substr(row.first, row.length)) << label;
      EXPECT_EQ(header(res, "Content-Type"), "video/mp4") << label;
      EXPECT_EQ(header(res, "Accept-Ranges"), "bytes") << label;
    }
  }
}

TEST_F(AssetScheme, AFileCutShorterWhileSentFailsTheRead) {
  Response res = respond(encoded(clip.string()), std::nullopt);
  ASSERT_EQ(res.status, 200);
  // The span still counts 1000 bytes. Fourteen reads give 98, the next gets 2 more and then meets
  // the end of the file, so it fails.
  fs::resize_file(clip, 100);
  EXPECT_EQ(drained(res), "<cut>");
}

// What a reader of the window's stream gets, read as WebKit reads it (asynchronously, in its
// own pieces); "<failed>" when a read fails.
std::string streamed(Response& res) {
  // The stream takes the open file over, and the response's own span is empty afterwards.
  GInputStream* stream = shell::span_stream_new(std::move(res.file));
  // A context of its own, made this thread's default, lets the loop below run the stream's
  // callback here.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::string out;
  for (bool more = true; more;) {
    GBytes* got = nullptr;
    bool failed = false, done = false;
    struct Wait {
      GBytes** got;
      bool* failed;
      bool* done;
    } wait{&got, &failed, &done};
    // The callback is a plain C function and cannot capture, so it reaches the locals through
    // `wait`. That struct is on the stack, so the loop must not leave before `done` is set.
    g_input_stream_read_bytes_async(
        stream, 100000, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          *w->got = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
          *w->failed = *w->got == nullptr;
          *w->done = true;
        },
        &wait);
    while (!done) g_main_context_iteration(context, TRUE);
    if (failed) {
      out = "<failed>";
      break;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(got, &size));
    out.append(data, size);
    // An empty block of bytes is how the stream reports its end; a failure gives null instead.
    more = size > 0;
    g_bytes_unref(got);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(stream);
  return out;
}

TEST_F(AssetScheme, TheWindowsStreamGivesTheSpanAndFailsOnACutFile) {
  // Bigger than one piece of a read.
  std::string big;
  // The size is 2 * 262144 + 777 = 525065 bytes. Adding i / 999 shifts the pattern as it goes, so
  // pieces that are swapped or repeated show up.
  for (std::size_t i = 0; i < kSendPiece * 2 + 777; ++i) big.push_back(static_cast<char>(i * 13 + i / 999));
  std::ofstream(clip, std::ios::binary | std::ios::trunc) << big;
  Response whole = respond(encoded(clip.string()), std::nullopt);
  // Compared inside EXPECT_TRUE so that a mismatch does not print half a mebibyte.
  EXPECT_TRUE(streamed(whole) == big);
  Response part = respond(encoded(clip.string()), "bytes=1000-");
  EXPECT_TRUE(streamed(part) == big.substr(1000));
  Response cut = respond(encoded(clip.string()), std::nullopt);
  // The response was made before the cut, so the failure has to come from the stream while it
  // reads.
  fs::resize_file(clip, 5000);
  EXPECT_EQ(streamed(cut), "<failed>");
}

TEST_F(AssetScheme, OnlyTheExactAllowedPathIsServed) {
  // This file exists but was not allowed, so its 404 cannot come from a missing file.
  std::ofstream(dir.path() / "other.mp4") << "secret";
  const fs::path root = fs::canonical(dir.path());
  // The spellings with dots or a double slash lead to the allowed clip on disk, yet are refused
  // because their text differs. The rest are a relative path, two broken escapes and an encoded
  // NUL.
  const std::string forms[] = {
      encoded((root / "other.mp4").string()),
      encoded((root / "sub" / ".." / "clip.mp4").string()),
      encoded((root / "." / "clip.mp4").string()),
      encoded(root.string() + "//clip.mp4"),
      encoded("clip.mp4"),
      encoded(clip.string()) + "%",
      encoded(clip.string()) + "%zz",
      encoded(clip.string() + std::string(1, '\0')),
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(respond(form, "bytes=0-99").status, 404) << form;
  }
  // Plain slashes are a form of the same path.
  EXPECT_EQ(respond(clip.string(), "bytes=0-99").status, 206);
}

TEST_F(AssetScheme, AFileReplacedByALinkIsNotFollowed) {
  fs::path target = dir.path() / "secret.txt";
  std::ofstream(target) << "secret";
  fs::remove(clip);
  // The path still has the allowed text, but its last part is now a link to a readable file.
  fs::create_symlink(target, clip);
  EXPECT_EQ(respond(encoded(clip.string()), std::nullopt).status, 404);
}

}  // namespace
}  // namespace lumetto::asset_scheme
