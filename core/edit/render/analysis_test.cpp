/*
 * Runs analyze_image on small synthetic pictures whose measures can be worked out by hand. One
 * table compares complete lists of findings, so wording, rounding and order are all pinned; the
 * other tests check single measures and the blown-out rule. Solid fills, a black and white split
 * and a picture without pixels cover the extremes.
 */
#include "core/edit/render/analysis.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace lumetto::analyze {
namespace {

using render::RgbImage;

// Relies on pixels being three interleaved bytes without row padding, so i % 3 picks the channel.
RgbImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  RgbImage p(w, h);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = rgb[i % 3];
  return p;
}

// The lower five rows become white; 30 bytes are the 10 pixels of a row.
RgbImage half_and_half() {
  RgbImage p = filled(10, 10, {0, 0, 0});
  for (std::uint32_t y = 5; y < 10; ++y) std::fill_n(p.row(y), 30, 255);
  return p;
}

TEST(AnalyzeImage, FixturesGiveTheirFindings) {
  struct Case {
    const char* name;
    RgbImage picture;
    std::vector<std::string> findings;
  };
  // Warm grey has brightness 129.6, which rounds to level 130 and prints as 51. Its saturation of
  // 17.9 lies between the muted and strong limits, and its -0.4 green lean is under the threshold
  // of 4, so neither is reported.
  const Case cases[] = {
      {"white",
       filled(8, 8, {255, 255, 255}),
       {"100.0% of the photo is blown out to pure white; lower highlights or whites (or "
        "exposure) to bring detail back.",
        "Bright overall (average brightness 100/100).",
        "Flat: most tones sit between 100 and 100 out of 100, so it lacks contrast.",
        "Colors are muted."}},
      {"black",
       filled(8, 8, {0, 0, 0}),
       {"100.0% of the photo is crushed to pure black; raise shadows or blacks.",
        "Dark overall (average brightness 0/100).",
        "Flat: most tones sit between 0 and 0 out of 100, so it lacks contrast.",
        "Colors are muted."}},
      {"half and half",
       half_and_half(),
       {"50.0% of the photo is blown out to pure white; lower highlights or whites (or "
        "exposure) to bring detail back.",
        "50.0% of the photo is crushed to pure black; raise shadows or blacks.",
        "Very high contrast: both deep blacks and bright whites are present.",
        "Colors are muted."}},
      {"warm grey",
       filled(8, 8, {140, 128, 115}),
       {"Flat: most tones sit between 51 and 51 out of 100, so it lacks contrast.",
        "Neutral areas lean warm/orange (+20)."}},
      {"empty",
       RgbImage(0, 0),
       {"Dark overall (average brightness 0/100).",
        "Flat: most tones sit between 100 and 100 out of 100, so it lacks contrast.",
        "Colors are muted."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyze_image(c.picture).findings, c.findings);
  }
}

TEST(AnalyzeImage, Measures) {
  const PhotoAnalysis white = analyze_image(filled(4, 4, {255, 255, 255}));
  EXPECT_FLOAT_EQ(white.clipped_highlights_pct, 100);
  EXPECT_FLOAT_EQ(white.mean_brightness, 100);
  EXPECT_FLOAT_EQ(white.dark_point, 100);
  EXPECT_FLOAT_EQ(white.bright_point, 100);
  // Level 255 falls into band 255 / 16 = 15, the last one.
  EXPECT_FLOAT_EQ(white.histogram[15], 100);
  // White has brightness 1, above the 0.85 limit for neutral pixels, so no cast is computed.
  EXPECT_FALSE(white.color_cast);

  const PhotoAnalysis half = analyze_image(half_and_half());
  // 50 black pixels already exceed the 5% limit of 5 at level 0, while the 95% limit of 95 is
  // passed first at level 255.
  EXPECT_FLOAT_EQ(half.dark_point, 0);
  EXPECT_FLOAT_EQ(half.bright_point, 100);
  EXPECT_FLOAT_EQ(half.mean_brightness, 50);

  const PhotoAnalysis grey = analyze_image(filled(4, 4, {140, 128, 115}));
  // Must be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(grey.color_cast);
  EXPECT_NEAR(grey.color_cast->warm_cool, 19.6, 0.05);
  EXPECT_NEAR(grey.color_cast->magenta_green, -0.4, 0.05);

  const PhotoAnalysis empty = analyze_image(RgbImage(0, 0));
  EXPECT_FLOAT_EQ(empty.mean_brightness, 0);
  // With no pixels the running count stays at 0 and does not exceed a limit of 0, so the point
  // falls through to 100.
  EXPECT_FLOAT_EQ(empty.dark_point, 100);
}

TEST(AnalyzeImage, TwoChannelsAtTwoFiftyAreBlownOut) {
  // Two channels reach 250 here; in the next picture just one does, which is not enough.
  EXPECT_FLOAT_EQ(analyze_image(filled(2, 2, {255, 255, 200})).clipped_highlights_pct, 100);
  EXPECT_FLOAT_EQ(analyze_image(filled(2, 2, {255, 240, 240})).clipped_highlights_pct, 0);
}

}  // namespace
}  // namespace lumetto::analyze
