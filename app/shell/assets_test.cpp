/*
 * Checks the embedded files against the front-end build output on disk, and the generated
 * configuration against its expected constants. The asset tests walk the table through all(), then
 * compare lookup, unpacked bytes and script digests with values worked out independently from the
 * files in web/dist. The build directory must therefore hold the same front-end that was embedded.
 */
#include "app/shell/assets.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/shell/build_settings.h"
#include "app/shell/context.h"
#include "base/testing/checkout.h"

namespace lumetto::assets {
namespace {

// A file that cannot be opened reads as an empty string, so a missing build file shows up as a
// mismatch in the caller.
std::string file_bytes(const std::string& relative) {
  std::ifstream in(lumetto::checkout::binary_dir() + "/web/dist" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  // 32 digest bytes encode to 44 characters plus a terminating NUL, which fits in 64. The returned
  // count leaves the NUL out.
  int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), n) + "'";
}

TEST(Assets, EveryFileIsFoundByItsExactPathWithItsBytes) {
  ASSERT_FALSE(all().empty());
  ASSERT_TRUE(find("/index.html"));
  for (const auto& asset : all()) {
    const Asset* found = find(asset.path);
    // Compares addresses, not contents: the lookup must land on this very entry, which also rules
    // out two entries with one path.
    ASSERT_EQ(found, &asset) << asset.path;
    auto bytes = contents(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, file_bytes(std::string(asset.path))) << asset.path;
    std::string upper(asset.path);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(find(upper)) << upper;
    // Near misses still hash to some slot, so these check that the final path compare turns them
    // away: wrong case, no leading slash, an added slash.
    EXPECT_FALSE(find(asset.path.substr(1))) << asset.path;
    EXPECT_FALSE(find(std::string(asset.path) + "/")) << asset.path;
  }
  EXPECT_FALSE(find(""));
  EXPECT_FALSE(find("/"));
}

TEST(Assets, ScriptDigestsAreTheScriptsSha256) {
  std::string phone, entry;
  for (const auto& asset : all()) {
    // The middle of the name varies with the build, so the scripts are found by prefix and suffix.
    // If several matched, the last would be used.
    if (asset.path.starts_with("/assets/PhoneApp-") && asset.path.ends_with(".js")) {
      phone = std::string(asset.path);
    }
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js")) {
      entry = std::string(asset.path);
    }
  }
  ASSERT_FALSE(phone.empty());
  ASSERT_FALSE(entry.empty());
  auto digests = script_digests();
  EXPECT_EQ(digests[0], sha256_source(file_bytes(phone)));
  EXPECT_EQ(digests[1], sha256_source(file_bytes(entry)));
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(digests[0].size(), 53u);
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("/assets/index-abc.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type("/assets/f.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/assets/f.woff"), "font/woff");
}

TEST(Context, FixedValues) {
  auto config = context::generate();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identity.version, "1.0.0");
  EXPECT_EQ(config->identity.identifier, "com.fernwhistle.lumetto");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.width, 1200);
  EXPECT_EQ(config->window.min_height, 480);
  EXPECT_EQ(config->grants.size(), 95u);
  EXPECT_TRUE(context::granted(*config, "main", "plugin:opener|open_url"));
  EXPECT_FALSE(context::granted(*config, "other", "plugin:opener|open_url"));
  // Closing a window is absent from the granted list, so it is refused even for the main window.
  EXPECT_FALSE(context::granted(*config, "main", "plugin:window|close"));
  // One feed when the build names its host, none otherwise.
  ASSERT_EQ(config->updater.endpoints.size(), build::kUpdateEndpoint.empty() ? 0u : 1u);
  for (const std::string& endpoint : config->updater.endpoints) {
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
  }
  EXPECT_EQ(config->updater.pubkey.size(), 152u);
  // 32 x 32 pixels of 4 bytes.
  EXPECT_EQ(config->window_icon.size(), 4096u);
  EXPECT_EQ(config->window_icon[3], 0);                    // transparent corner
  // Row 16, column 3, alpha byte: (16 * 32 + 3) * 4 + 3 = 2063.
  EXPECT_EQ(config->window_icon[(16 * 32 + 3) * 4 + 3], 255);  // inside the square
  for (std::string_view url : {"https://a.example/", "http://a.example", "mailto:x@y", "tel:1"}) {
    EXPECT_TRUE(context::in_opener_scope(*config, url)) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "https:", "ftp://a"}) {
    EXPECT_FALSE(context::in_opener_scope(*config, url)) << url;
  }
}

}  // namespace
}  // namespace lumetto::assets
