/*
 * Pins the exact sentences of explain_shooting with a table that pairs a stored JSON summary with
 * the full list expected from it. Each summary goes through exif::read_summary first, so the cases
 * also depend on how that reads the JSON keys. The lists are compared whole, so a missing, extra
 * or reordered sentence fails as surely as a changed word. A change to the wording or to a bound
 * in the class functions has to be made here too.
 */
#include "mcp/tools/analyze_photo.h"

#include <gtest/gtest.h>

namespace lumetto::tools {
namespace {

// The class words of each sentence, at both sides of every bound.
TEST(ExplainShooting, ClassBoundsAndNumberForms) {
  // Most cases set a single field, so a failure points at one chain of bounds. The case with both
  // focal lengths shows that the 35mm one wins, and the last case, with all four settings, fixes
  // the order of the sentences. The 6.86 case covers rounding to 7, and 2 beside 2.8 shows that a
  // whole f-number prints without a decimal point.
  const struct {
    const char* summary;  // as stored
    // An empty list means the summary is readable but gives nothing to say, as with no fields at
    // all or with a shutter of "1/0", "fast" or "1/x".
    std::vector<std::string> sentences;
  } cases[] = {
      {"{}", {}},
      {R"({"focal_length_35mm":20})",
       {"Focal length 20mm (35mm equivalent) is ultra-wide: takes in a very broad scene and "
        "stretches things near the edges."}},
      {R"({"focal_length_mm":50,"focal_length_35mm":21})",
       {"Focal length 21mm (35mm equivalent) is wide angle: good for landscapes and rooms, "
        "makes distant things look small."}},
      {R"({"focal_length_35mm":36})",
       {"Focal length 36mm (35mm equivalent) is standard: close to how the eye sees, with "
        "natural proportions."}},
      {R"({"focal_length_35mm":61})",
       {"Focal length 61mm (35mm equivalent) is short telephoto: flattering for portraits, "
        "brings the background closer."}},
      {R"({"focal_length_35mm":136})",
       {"Focal length 136mm (35mm equivalent) is telephoto: magnifies distant subjects and "
        "compresses depth."}},
      {R"({"focal_length_mm":6.86})",
       {"Focal length 7mm (actual lens; the 35mm equivalent was not recorded)."}},
      {R"({"aperture":2})",
       {"Aperture f/2 is a wide-open lens: lets in a lot of light and blurs the background, "
        "though on a phone the blur is slight unless the subject is close."}},
      {R"({"aperture":2.8})",
       {"Aperture f/2.8 is a fairly open lens: good light with a softly blurred background."}},
      {R"({"aperture":4})",
       {"Aperture f/4 is a fairly open lens: good light with a softly blurred background."}},
      {R"({"aperture":8})", {"Aperture f/8 is a mid aperture: most of the scene is sharp."}},
      {R"({"aperture":11})",
       {"Aperture f/11 is a small aperture: everything from near to far is sharp, but it needs "
        "more light."}},
      {R"({"shutter":"1/500"})",
       {"Shutter speed 1/500s is fast enough to freeze motion; there was plenty of light."}},
      {R"({"shutter":"1/60"})",
       {"Shutter speed 1/60s is fine for handheld shots of still subjects."}},
      {R"({"shutter":"1/15"})",
       {"Shutter speed 1/15s is slow: hand shake or a moving subject can blur the photo."}},
      {R"({"shutter":"2"})",
       {"Shutter speed 2s is very slow: without a tripod the photo is likely blurred, and "
        "moving things streak."}},
      {R"({"shutter":"1/0"})", {}},
      {R"({"shutter":"fast"})", {}},
      {R"({"shutter":"1/x"})", {}},
      {R"({"iso":200})", {"ISO 200 is low: clean image with little grain."}},
      {R"({"iso":800})", {"ISO 800 is moderate: slight grain in dark areas."}},
      {R"({"iso":3200})",
       {"ISO 3200 is high: the scene was dim, expect visible grain and softer detail."}},
      {R"({"iso":3201})",
       {"ISO 3201 is very high: heavy grain; brightening the shadows will make it worse."}},
      {R"({"focal_length_35mm":26,"aperture":1.8,"shutter":"1/120","iso":50})",
       {"Focal length 26mm (35mm equivalent) is wide angle: good for landscapes and rooms, "
        "makes distant things look small.",
        "Aperture f/1.8 is a wide-open lens: lets in a lot of light and blurs the background, "
        "though on a phone the blur is slight unless the subject is close.",
        "Shutter speed 1/120s is fine for handheld shots of still subjects.",
        "ISO 50 is low: clean image with little grain."}},
  };
  for (const auto& c : cases) {
    auto summary = exif::read_summary(c.summary);
    // Stops the test at a summary that cannot be read, since the next line dereferences it.
    ASSERT_TRUE(summary) << c.summary;
    // A mismatch does not end the loop, so one run reports every wrong case, each labelled with
    // its JSON.
    EXPECT_EQ(explain_shooting(*summary), c.sentences) << c.summary;
  }
}

}  // namespace
}  // namespace lumetto::tools
