#include "app/shell/asset_scheme.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/allowed_assets.h"
#include "app/shell/percent.h"
#include "core/library/test_support.h"

namespace lumetto::asset_scheme {
namespace {

namespace fs = std::filesystem;

// Every byte of the path percent-encoded, so "/" is "%2F".
std::string encoded(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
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
  return {};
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
  for (const auto& row : cases) {
    EXPECT_EQ(shell::percent_decoded(row.text), row.decoded) << row.text;
  }
}

struct AssetScheme : ::testing::Test {
  library::testing::TempDir dir;
  fs::path clip = fs::canonical(dir.path()) / "clip.mp4";
  std::string bytes;
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
    std::ofstream(clip, std::ios::binary) << bytes;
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
      EXPECT_EQ(res.body, bytes.substr(row.first, row.length)) << label;
      EXPECT_EQ(header(res, "Content-Type"), "video/mp4") << label;
      EXPECT_EQ(header(res, "Accept-Ranges"), "bytes") << label;
    }
  }
}

TEST_F(AssetScheme, OnlyTheExactAllowedPathIsServed) {
  std::ofstream(dir.path() / "other.mp4") << "secret";
  const fs::path root = fs::canonical(dir.path());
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
  fs::create_symlink(target, clip);
  EXPECT_EQ(respond(encoded(clip.string()), std::nullopt).status, 404);
}

}  // namespace
}  // namespace lumetto::asset_scheme
