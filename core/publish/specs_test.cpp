/*
 * Checks the table and its validators, mostly by exact text, so rewording a message or reordering
 * a row or a shape fails here. The JSON is compared with a golden file, the lookups with known
 * hits and misses, and check_shape and check_clip with case tables. In those tables an empty error
 * string means the call must succeed. Rows come from one static copy of the table, so the cases
 * can hold pointers to them.
 */
#include "core/publish/specs.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace lumetto::publish {
namespace {

using edit::AspectRatio;
using library::BlurFit;
using library::CropFit;
using library::Fit;
using library::PadFit;

// Turns any other error kind into text that cannot match an expected message, so a wrong kind
// shows up as a readable mismatch instead of a null dereference.
std::string invalid_post_text(const CoreError& e) {
  const auto* post = e.get_if<error::InvalidPost>();
  return post ? post->message : "not InvalidPost: " + error::debug_text(e);
}

const PlacementSpec& row(Platform platform, Placement placement) {
  // Static because all_specs returns a new vector each time; the references handed out must stay
  // valid for the case tables that store their addresses.
  static const std::vector<PlacementSpec> rows = all_specs();
  for (const PlacementSpec& spec : rows) {
    if (spec.platform == platform && spec.placement == placement) return spec;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a row must still be
  // returned.
  ADD_FAILURE() << "no row";
  return rows.front();
}

TEST(Specs, JsonMatchesGolden) {
  // The path is relative, so the test has to run from the directory that contains testdata.
  std::ifstream in("testdata/specs.json");
  ASSERT_TRUE(in) << "testdata/specs.json";
  std::stringstream golden;
  golden << in.rdbuf();
  std::string text = golden.str();
  // Drops a single final newline, which a file usually ends with and specs_json does not write.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(specs_json(), text);
}

TEST(Specs, LookUps) {
  const std::vector<PlacementSpec> rows = all_specs();
  ASSERT_EQ(rows.size(), 6u);
  std::string order;
  for (const PlacementSpec& spec : rows) {
    order += std::string(platform_name(spec.platform)) + " " +
             std::string(placement_name(spec.placement)) + ",";
  }
  // Fixes the row order, which is also the order of the JSON list.
  EXPECT_EQ(order,
            "instagram feed,instagram reel,instagram story,youtube short,x feed,threads feed,");

  auto threads = spec_for(Platform::threads, Placement::feed);
  ASSERT_TRUE(threads);
  // The pointer refers into *threads, so threads has to stay in scope while it is read.
  auto threads_video = video_spec(*threads);
  ASSERT_TRUE(threads_video);
  EXPECT_FALSE((*threads_video)->safe_area);

  struct Miss {
    Platform platform;
    Placement placement;
    const char* text;
  } misses[] = {
      {Platform::x, Placement::story, "x has no story placement; use feed"},
      {Platform::youtube, Placement::feed, "youtube has no feed placement; use short"},
  };
  for (const Miss& m : misses) {
    auto spec = spec_for(m.platform, m.placement);
    ASSERT_FALSE(spec) << m.text;
    EXPECT_EQ(invalid_post_text(spec.error()), m.text);
  }
  // Passing the row directly is fine here, as it refers to the static table and not to a
  // temporary.
  auto photos_only = video_spec(row(Platform::instagram, Placement::feed));
  ASSERT_FALSE(photos_only);
  EXPECT_EQ(invalid_post_text(photos_only.error()),
            "instagram feed takes photos only; a video goes to Instagram as a reel");
}

// Uses an order that differs from the table's, to show that names follow the list given. The span
// must end up empty, while the list itself is const.
TEST(Specs, AspectNamesInListOrder) {
  const std::vector<AspectRatio> list = {AspectRatio::R191x100, AspectRatio::Original,
                                         AspectRatio::R4x5};
  std::span<const AspectRatio> rest = list;
  std::vector<std::string_view> names;
  while (auto name = next_aspect_name(rest)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"1.91:1", "original", "4:5"}));
  EXPECT_TRUE(rest.empty());
}

// Covers both ends of each range (blur 0 and 100, focus 1 and 0), values outside them, and NaN.
// The row with 16:9 and blur 200 has two faults and expects the shape message, which fixes the
// order of the checks.
TEST(Specs, CheckShape) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PlacementSpec& ig = row(Platform::instagram, Placement::feed);
  const PlacementSpec& x = row(Platform::x, Placement::feed);
  struct Case {
    const PlacementSpec* spec;
    AspectRatio aspect;
    Fit fit;
    const char* error;  // empty: passes
  } cases[] = {
      {&x, AspectRatio::Original, PadFit{}, ""},
      {&ig, AspectRatio::Original, PadFit{},
       "instagram feed does not take that shape; use one of: 4:5, 1:1, 1.91:1, 3:4"},
      {&ig, AspectRatio::R16x9, BlurFit{200},
       "instagram feed does not take that shape; use one of: 4:5, 1:1, 1.91:1, 3:4"},
      {&ig, AspectRatio::R4x5, BlurFit{100}, ""},
      {&ig, AspectRatio::R4x5, BlurFit{0}, ""},
      {&ig, AspectRatio::R4x5, BlurFit{150}, "blur amount must be between 0 and 100, got 150"},
      {&ig, AspectRatio::R4x5, BlurFit{-12.5f}, "blur amount must be between 0 and 100, got -12.5"},
      {&ig, AspectRatio::R4x5, BlurFit{nan}, "blur amount must be between 0 and 100, got NaN"},
      {&ig, AspectRatio::R1x1, CropFit{{1.0f, 0.0f}}, ""},
      {&ig, AspectRatio::R1x1, CropFit{{2.0f, 0.5f}},
       "focus must be two numbers between 0 and 1, got [2.0, 0.5]"},
      {&ig, AspectRatio::R1x1, CropFit{{0.25f, -0.5f}},
       "focus must be two numbers between 0 and 1, got [0.25, -0.5]"},
      {&ig, AspectRatio::R1x1, CropFit{{nan, 0.5f}},
       "focus must be two numbers between 0 and 1, got [NaN, 0.5]"},
  };
  for (const Case& c : cases) {
    auto result = check_shape(*c.spec, c.aspect, c.fit);
    // The message is the switch between the two outcomes, so a case that should fail needs its
    // full text.
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << invalid_post_text(result.error());
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(invalid_post_text(result.error()), c.error);
    }
  }
}

// Walks the limits by number. At 60.04 seconds a story is within the 0.05 allowance, while 75 is
// not and reads as 1:15. An end of 10.05 in a video of 10 seconds is cut to 10, while 12 is
// refused. A NaN start fails the minimum length, and the photo-only feed is refused although its
// clip is otherwise valid.
TEST(Specs, CheckClip) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PlacementSpec& story = row(Platform::instagram, Placement::story);
  const PlacementSpec& x = row(Platform::x, Placement::feed);
  const PlacementSpec& ig = row(Platform::instagram, Placement::feed);
  struct Case {
    const PlacementSpec* spec;
    std::optional<Clip> clip;
    float length;
    // Rows that expect an error put 0 here; those values are not compared.
    float start, end;   // the answer, when no error
    const char* error;  // empty: passes
  } cases[] = {
      {&story, std::nullopt, 75, 0, 0,
       "this video is 1:15 long and instagram story takes up to 1:00; choose the part to post "
       "with clip"},
      {&story, std::nullopt, 60.04f, 0, 60.04f, ""},
      {&x, Clip{0.4f, 141.5f}, 200, 0, 0,
       "this video is 2:21 long and x feed takes up to 2:20; choose the part to post with clip"},
      {&story, std::nullopt, 0.4f, 0, 0,
       "the clip must be at least half a second within the edited video (0 to 0.4 seconds), "
       "got 0.0 to 0.4"},
      {&story, Clip{2, 12}, 10, 0, 0,
       "the clip must be at least half a second within the edited video (0 to 10.0 seconds), "
       "got 2.0 to 12.0"},
      {&story, Clip{2, 10.05f}, 10, 2, 10, ""},
      {&story, Clip{-0.5f, 3}, 10, 0, 0,
       "the clip must be at least half a second within the edited video (0 to 10.0 seconds), "
       "got -0.5 to 3.0"},
      {&story, Clip{5, 4}, 10, 0, 0,
       "the clip must be at least half a second within the edited video (0 to 10.0 seconds), "
       "got 5.0 to 4.0"},
      {&story, Clip{nan, 4}, 10, 0, 0,
       "the clip must be at least half a second within the edited video (0 to 10.0 seconds), "
       "got nan to 4.0"},
      {&ig, Clip{0, 4}, 10, 0, 0,
       "instagram feed takes photos only; a video goes to Instagram as a reel"},
  };
  for (const Case& c : cases) {
    auto result = check_clip(*c.spec, c.clip, c.length);
    if (*c.error == '\0') {
      ASSERT_TRUE(result) << invalid_post_text(result.error());
      // Exact comparison works for these floats because check_clip returns the start as given, and
      // as the end either the value given or the length, without arithmetic on them.
      EXPECT_EQ(result->first, c.start);
      EXPECT_EQ(result->second, c.end);
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(invalid_post_text(result.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace lumetto::publish
