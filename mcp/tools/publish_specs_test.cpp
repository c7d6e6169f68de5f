/*
 * Pins the reply text for the posting places: one test compares it byte for byte with a stored
 * file, the other checks row order, key counts and the way numbers are written. Both use the
 * encoder the tool replies with, so a change in the table or in number formatting shows up.
 */
#include "mcp/tools/publish_specs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mcp/encode.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

TEST(PublishSpecs, MatchesGoldenText) {
  const std::string text = mcp_encode::reply_text(publish_specs_value()) + "\n";
  const std::string path = "testdata/publish_specs.json";
  // With the variable set, the file is rewritten and closed before it is read back below, so that
  // run accepts the current text.
  if (std::getenv("LUMETTO_UPDATE_GOLDEN")) std::ofstream(path) << text;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

TEST(PublishSpecs, RowsAndTheirForms) {
  const std::string text = mcp_encode::reply_text(publish_specs_value());
  json specs = json::parse(text)["specs"];
  const std::pair<const char*, const char*> order[] = {
      {"instagram", "feed"}, {"instagram", "reel"}, {"instagram", "story"},
      {"youtube", "short"},  {"x", "feed"},         {"threads", "feed"}};
  ASSERT_EQ(specs.size(), std::size(order));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i]["platform"], order[i].first) << i;
    EXPECT_EQ(specs[i]["placement"], order[i].second) << i;
    // Null values count towards the size, so this catches a key left out for being empty.
    EXPECT_EQ(specs[i].size(), 12u) << i;
    if (!specs[i]["video"].is_null()) {
      EXPECT_EQ(specs[i]["video"].size(), 8u) << i;
    }
  }
  EXPECT_TRUE(specs[0]["video"].is_null());
  // Whole numbers keep a fraction; single-precision fractions show their widening.
  EXPECT_NE(text.find(R"("max_fps":60.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("max_seconds":180.0)"), std::string::npos);
  EXPECT_NE(text.find("0.05999999865889549"), std::string::npos);
  EXPECT_EQ(text.find("0.06,"), std::string::npos);
}

}  // namespace
}  // namespace lumetto::tools
