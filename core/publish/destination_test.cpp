/*
 * Holds the encoder to a table of texts and each platform to its exact address. The same long text
 * goes to both fixed pages to show that they leave it out.
 */
#include "core/publish/destination.h"

#include <gtest/gtest.h>

namespace lumetto::publish {
namespace {

TEST(PercentEncode, Table) {
  // The last row gives its length because a plain literal would end at the NUL, and it covers the
  // lowest and the highest byte. The Korean row shows that encoding goes by bytes: one character
  // becomes three groups.
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c#d\ne", "a%20b%26c%23d%0Ae"},
      {"가", "%EA%B0%80"},
      {"100%+/?=", "100%25%2B%2F%3F%3D"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(DestinationUrl, FixedPagesAndIntents) {
  const std::string long_text(5000, 'z');
  EXPECT_EQ(destination_url(Platform::instagram, long_text), "https://" LUMETTO_INSTAGRAM_HOST "/");
  EXPECT_EQ(destination_url(Platform::youtube, long_text), "https://" LUMETTO_YOUTUBE_HOST "/");
  EXPECT_EQ(destination_url(Platform::x, "봄 #꽃"),
            "https://" LUMETTO_X_HOST "/intent/post?text=%EB%B4%84%20%23%EA%BD%83");
  EXPECT_EQ(destination_url(Platform::threads, "hi & bye"),
            "https://" LUMETTO_THREADS_HOST "/intent/post?text=hi%20%26%20bye");
}

}  // namespace
}  // namespace lumetto::publish
