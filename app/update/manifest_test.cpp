/*
 * Checks version parsing and order, manifest reading and the whole-word version search on literal
 * inputs, with no network or files. The tables put one case on a row and print the row on failure,
 * so a new case is one more row.
 */
#include "app/update/manifest.h"

#include <gtest/gtest.h>

#include "app/update/updater.h"

namespace lumetto::update {
namespace {

TEST(Versions, OrderAndLeadingVs) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // `order` is the exact value compare returns, not just its sign. The pairs 1.2.0 with 1.10.0 and
  // "2" with "10" would come out reversed if compared as text.
  const Row rows[] = {
      {"1.2.0", "v1.2.0", 0},       {"vv1.2.0", "1.2.0", 0},   {"1.2.0", "1.10.0", -1},
      {"1.0.0-beta", "1.0.0", -1},  {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-2", "1.0.0-a", -1},
      {"1.0.0-a", "1.0.0-a.1", -1}, {"1.0.0+7", "1.0.0", 0},   {"2.0.0", "1.99.99", 1},
  };
  for (const Row& row : rows) {
    auto a = parse_version(row.a), b = parse_version(row.b);
    // Stops before the dereferences below, which need both versions to have parsed.
    ASSERT_TRUE(a && b) << row.a << " " << row.b;
    EXPECT_EQ(compare(*a, *b), row.order) << row.a << " " << row.b;
  }
  EXPECT_EQ(parse_version("v1.2.0")->text, "1.2.0");
  // Near misses: "1.2.0-" has an empty pre part, "01.2.0" a leading zero, and "a1.2.0" a leading
  // letter that is not "v".
  for (const char* bad : {"", "1.2", "1.2.x", "01.2.0", "1.2.0-", "1.2.0-a..b", "a1.2.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Manifest, ReadsThePlatformEntryOrTheTopLevel) {
  // The other platform's entry holds different values, so choosing the wrong one would show.
  auto release = read_manifest(nlohmann::json::parse(R"({
      "version": "v1.2.0", "notes": "fixes", "pub_date": "2024-05-01T12:00:00.5+09:00",
      "platforms": {"darwin-aarch64": {"url": "x", "signature": "y"},
                    "linux-x86_64": {"url": "https://h/a.tar.xz", "signature": "c2ln"}}})"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version.text, "1.2.0");
  EXPECT_EQ(release->notes, "fixes");
  EXPECT_EQ(release->url, "https://h/a.tar.xz");
  EXPECT_EQ(release->signature, "c2ln");

  // Without "platforms" the url and signature come from the top level, and "name" stands in for
  // "version".
  auto top = read_manifest(nlohmann::json::parse(
      R"({"name": "1.3.0", "url": "https://h/b.tar.xz", "signature": "s"})"));
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->version.text, "1.3.0");
  EXPECT_EQ(top->notes, std::nullopt);
  EXPECT_EQ(top->url, "https://h/b.tar.xz");
}

TEST(Manifest, FaultsFailTheCheck) {
  // Rows are checked for failure alone, not for the message, so a new row should carry a single
  // fault; otherwise another check may be what refuses it.
  const char* rows[] = {
      R"([])",
      R"({"url": "u", "signature": "s"})",
      R"({"version": "one", "url": "u", "signature": "s"})",
      R"({"version": "1.2.0", "signature": "s"})",
      R"({"version": "1.2.0", "url": "u"})",
      R"({"version": "1.2.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
      R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
      R"({"version": "1.2.0", "url": "u", "signature": "s", "pub_date": "yesterday"})",
      R"({"version": "1.2.0", "url": "u", "signature": "s", "pub_date": "2024-13-01T00:00:00Z"})",
      R"({"version": "1.2.0", "url": "u", "signature": "s", "pub_date": "2024-05-01 12:00"})",
      R"({"version": "1.2.0", "url": "u", "signature": "s", "notes": 5})",
  };
  for (const char* row : rows) EXPECT_FALSE(read_manifest(nlohmann::json::parse(row))) << row;
}

TEST(TrustedComment, NamesTheVersionAsAWholeWord) {
  EXPECT_TRUE(names_version("timestamp:1\tfile:lumetto-1.2.0-linux-x86_64.tar.xz", "1.2.0"));
  EXPECT_TRUE(names_version("lumetto 1.2.0", "1.2.0"));
  EXPECT_FALSE(names_version("lumetto 11.2.0", "1.2.0"));
  EXPECT_FALSE(names_version("lumetto 1.2.01", "1.2.0"));
  EXPECT_FALSE(names_version("lumetto 1.2.0.1", "1.2.0"));
  EXPECT_FALSE(names_version("lumetto 1.1.0", "1.2.0"));
}

}  // namespace
}  // namespace lumetto::update
