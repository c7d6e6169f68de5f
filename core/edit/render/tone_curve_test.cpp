/*
 * Checks the curve tables at entries whose values can be worked out by hand: at the points,
 * outside them, beside a peak and where levels clip. Most cases go through build_curve_table; the
 * clamp is tested on sample_curve directly, with tangents the builder would not produce.
 */
#include "core/edit/render/tone_curve.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumetto::tone {
namespace {

TEST(ToneCurve, IdentityCurveGivesTheInputAtEveryEntry) {
  const CurvePoint points[] = {{0, 0}, {1, 1}};
  const CurveTable table = build_curve_table(points);
  for (int i = 0; i <= 1024; ++i) EXPECT_FLOAT_EQ(table[i], i / 1024.0f) << i;
}

TEST(ToneCurve, SCurvePassesThroughItsPoints) {
  const CurvePoint points[] = {{0, 0}, {0.25f, 0.2f}, {0.75f, 0.8f}, {1, 1}};
  const CurveTable table = build_curve_table(points);
  EXPECT_EQ(table[0], 0.0f);
  // Entry 256 is x = 0.25 exactly, a curve point, so the value must match without tolerance.
  EXPECT_EQ(table[256], 0.2f);
  EXPECT_EQ(table[768], 0.8f);
  EXPECT_EQ(table[1024], 1.0f);
  // The points are symmetric about the middle, so the curve crosses it at 0.5.
  EXPECT_NEAR(table[512], 0.5f, 1e-6f);
}

TEST(ToneCurve, FlatOutsideThePoints) {
  const CurvePoint points[] = {{0.2f, 0.1f}, {0.8f, 0.9f}};
  const CurveTable table = build_curve_table(points);
  for (int i = 0; i <= 1024; ++i) {
    if (i / 1024.0f <= 0.2f) {
      EXPECT_EQ(table[i], 0.1f) << i;
    }
    if (i / 1024.0f >= 0.8f) {
      EXPECT_EQ(table[i], 0.9f) << i;
    }
  }
  EXPECT_NEAR(table[512], 0.5f, 1e-6f);  // a straight line between the two points
}

TEST(ToneCurve, SlopeChangingSignGetsAFlatTangent) {
  // The slopes are 1.6 and -1.6, so the peak's tangent is 0. One entry away the curve falls by
  // about 0.00001, where a straight line would fall by 0.0016.
  const CurvePoint points[] = {{0, 0}, {0.5f, 0.8f}, {1, 0}};
  const CurveTable table = build_curve_table(points);
  EXPECT_EQ(table[512], 0.8f);
  EXPECT_LT(table[511], 0.8f);
  EXPECT_LT(table[513], 0.8f);
  // With a zero tangent the first step away from the peak is tiny (quadratic, not linear).
  EXPECT_LT(0.8f - table[513], 1e-4f);
}

TEST(ToneCurve, OvershootIsClamped) {
  const CurvePoint points[] = {{0, 0.5f}, {1, 0.5f}};
  // For these level points the builder would choose zero tangents. Slopes of 40 push the raw value
  // to about 3.3 at entry 100 and -2.3 at entry 924.
  const std::vector<float> tangents = {40, 40};
  for (int i = 0; i <= 1024; ++i) {
    const float v = sample_curve(points, tangents, i);
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_EQ(sample_curve(points, tangents, 100), 1.0f);
  EXPECT_EQ(sample_curve(points, tangents, 924), 0.0f);
}

TEST(LevelsTable, BlacksAndWhitesClipAndLift) {
  struct Case {
    float blacks, whites;
    float input, expected;
  };
  const Case cases[] = {
      {-1, 0, 0.05f, 0.0f},                          // blacks -100: the darkest tenth goes black
      {-1, 0, 0.099f, 0.0f}, {0, 1, 0.9015f, 1.0f},  // whites +100: the brightest tenth goes white
      {0, 1, 0.95f, 1.0f},   {1, 0, 0.0f, 0.1f},     // blacks +100 lifts black to 0.1
      {0, -1, 1.0f, 0.9f},                           // whites -100 pulls white to 0.9
      {0, 0, 0.3f, 0.3f},
  };
  for (const Case& c : cases) {
    const CurveTable table = levels_table(c.blacks, 0, 0, c.whites);
    // Reads interpolate between two entries, so both must lie past the cut: 0.099 falls between
    // entries 101 and 102, and both are below 0.1.
    EXPECT_NEAR(read_table(table, c.input), c.expected, 2e-6f)
        << c.blacks << " " << c.whites << " " << c.input;
  }
}

}  // namespace
}  // namespace lumetto::tone
