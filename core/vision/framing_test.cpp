/*
 * Checks the way from a photo to a suggested crop or straighten angle: first the stored
 * composition, then the box arithmetic alone, then the calls that join them. For most tests a
 * shell script takes the helper's place and prints fixed JSON, while `world.starts()` counts its
 * runs; a count that stands still shows that an answer came from a file or was given before any
 * analysis. A readable stored composition keeps the helper from running, so tests delete or write
 * that file before the call they check. One test runs the real helper on a drawn picture.
 */
#include "core/vision/framing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/vision/composition.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::framing {
namespace {

namespace fs = std::filesystem;
using library::testing::recipe_of;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(library::write_file_replacing(path, text));
}

// Mapped boxes carry the rounding of (x + w) - x.
void expect_near(const std::vector<Box>& got, const std::vector<Box>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[k][i], want[k][i], 1e-6f) << k << "," << i;
  }
}

std::vector<edit::EditOp> ops_of(std::string_view ops) {
  return recipe_of("{\"ops\":" + std::string(ops) + "}").ops;
}

// A recomputed file must hold exactly this text, so member order and spacing matter. The digit 2
// sits at offset 10, which the format 1 case overwrites by position.
constexpr std::string_view kFound =
    R"({"format":2,"composition":{"horizon":-2.5,"attention":[{"bbox":[0.1,0.2,0.3,0.4],"confidence":0.75}]}})";

// googletest builds a new fixture, and with it a new `World`, for every test, but cases looped
// inside one test share it. The members depend on their order, as `photo` and `stored` are built
// from `world`.
struct Framing : ::testing::Test {
  vision::testing::World world;
  library::Asset photo = world.add_photo("p", 64, 48);
  fs::path stored = vision::render_folder(*world.library, "p") / "composition.json";

  void SetUp() override {
    // The script picks its line by the first argument. Faces and subjects come back empty, so the
    // attention box alone steers a crop unless a test installs another script.
    world.fake_helper(
        "case \"$1\" in\n"
        "framing) echo '{\"horizon\":-2.5,\"attention\":[{\"bbox\":[0.1,0.2,0.3,0.4],"
        "\"confidence\":0.75}]}';;\n"
        "faces) echo '{\"faces\":[]}';;\n"
        "subjects) echo '{\"subjects\":[]}';;\n"
        "esac");
  }
};

// A readable file must be used as it stands, any other replaced. The start count and the bytes
// left in the file tell the two apart. The duplicate and three-number cases carry horizon 1, so
// reading them by mistake would also show in the -2.5 check.
TEST_F(Framing, CompositionIsKeptInFormatTwoAndRecomputedWhenItDoesNotRead) {
  struct Case {
    const char* name;
    std::string before;  // empty: no file
    bool recomputed;
  } cases[] = {
      {"no file", "", true},
      {"format 1", std::string(kFound).replace(10, 1, "1"), true},
      {"an extra member", R"({"format":2,"composition":{"note":"x","horizon":-2.5,"attention":[{"bbox":[0.1,0.2,0.3,0.4],"confidence":0.75}]}})", false},
      {"members in another order", R"({"composition":{"attention":[{"confidence":0.75,"bbox":[0.1,0.2,0.3,0.4]}],"horizon":-2.5},"format":2})", false},
      {"a duplicate member", R"({"format":2,"format":2,"composition":{"horizon":1,"attention":[]}})", true},
      {"a box of three numbers", R"({"format":2,"composition":{"horizon":1,"attention":[{"bbox":[0.1,0.2,0.3],"confidence":1}]}})", true},
      {"text after the object", std::string(kFound) + "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(stored, ec);
    if (!c.before.empty()) {
      fs::create_directories(stored.parent_path());
      write_text(stored, c.before);
    }
    const int starts = world.starts();
    auto found = vision::composition(*world.library, photo);
    ASSERT_TRUE(found) << error::debug_text(found.error());
    EXPECT_EQ(found->horizon, -2.5f);
    ASSERT_EQ(found->attention.size(), 1u);
    EXPECT_EQ(found->attention[0], (vision::Attention{{0.1f, 0.2f, 0.3f, 0.4f}, 0.75f}));
    EXPECT_EQ(world.starts() - starts, c.recomputed ? 1 : 0);
    EXPECT_EQ(read_text(stored), c.recomputed ? std::string(kFound) : c.before);
  }
}

// A horizon that is null or absent is still an answer, stored as null, but an absent attention
// list is not. An error member wins over an attention list beside it, and without a message the
// text ends after the prefix.
TEST_F(Framing, CompositionAnswersAndFailures) {
  struct Case {
    std::string line;
    std::string result;  // the file written, or the failure's text
  } cases[] = {
      {R"({"horizon":null,"attention":[]})", R"({"format":2,"composition":{"horizon":null,"attention":[]}})"},
      {R"({"attention":[]})", R"({"format":2,"composition":{"horizon":null,"attention":[]}})"},
      {R"({"error":"file","message":"the image could not be read"})", "invalid edit: 사진을 분석하지 못했어요: the image could not be read"},
      {R"({"error":"x","attention":[]})", "invalid edit: 사진을 분석하지 못했어요: "},
      {R"({"horizon":3})", std::string(vision::kNoAnswer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::error_code ec;
    fs::remove(stored, ec);
    world.fake_helper("echo '" + c.line + "'");
    auto found = vision::composition(*world.library, photo);
    if (found) {
      EXPECT_EQ(read_text(stored), c.result);
    } else {
      EXPECT_EQ(error::core_error_text(found.error()), c.result);
      EXPECT_FALSE(fs::exists(stored));
    }
  }
}

TEST(Composition, TheRealHelperLevelsATiltedHorizon) {
  vision::testing::World world;
  // Light sky over dark ground, the border rising 4 degrees to the right.
  render::RgbImage picture(640, 480);
  // Rows count downwards, so a border rising to the right has a falling y: 240 + 320 x 0.0699,
  // about 262, at the left edge and about 218 at the right. Such a tilt is reported as a negative
  // angle.
  const double slope = std::tan(4.0 * M_PI / 180.0);
  for (std::uint32_t y = 0; y < 480; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      const bool sky = y < 240 - (static_cast<double>(x) - 320) * slope;
      std::fill_n(picture.row(y) + x * 3, 3, sky ? 210 : 50);
    }
  }
  auto jpeg = library::encode_jpeg(picture, 92);
  ASSERT_TRUE(jpeg && library::write_file_replacing(world.file("tilt.jpg"), *jpeg));
  const library::Asset asset = world.add_photo("t", 640, 480, world.file("tilt.jpg"));
  world.counted_real_helper();
  auto found = vision::composition(*world.library, asset);
  ASSERT_TRUE(found) << error::debug_text(found.error());
  ASSERT_TRUE(found->horizon);
  EXPECT_NEAR(*found->horizon, -4.0f, 0.5f);
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST(FitCrop, PlacesTheLargestWindowAroundWhatMatters) {
  struct Case {
    const char* name;
    // The two union cases have a window of 2048 pixels. The first union spans 2048.5 and is
    // centred on: 0.5001 - 0.25 = 0.2501. The second spans 2049, so only its larger box is centred
    // on: 0.6251 - 0.25 = 0.3751.
    std::vector<Box> main, attention;
    float width, height, aspect;
    // A square in 4000 x 3000 is 0.75 of the width, and (1 - 0.75) / 2 = 0.125 centres it. The
    // small face at 0.7 in a window 0.5 wide gives 0.7 - 0.5 x 2/3 = 0.3667. At 0.9 with a window
    // 0.75 wide the same rule asks for 0.4, but 0.25 is the furthest start that fits.
    Box window;
  } cases[] = {
      {"nothing: centred", {}, {}, 4000, 3000, 1.0f, {0.125f, 0, 0.75f, 1}},
      {"a tall window", {}, {}, 4000, 3000, 0.5f, {0.3125f, 0, 0.375f, 1}},
      {"a wide window", {}, {}, 3000, 3000, 2.0f, {0, 0.25f, 1, 0.5f}},
      // Centre 0.7: a sixth of the window towards the middle puts it on the right third.
      {"a small face off centre", {{0.68f, 0.4f, 0.04f, 0.05f}}, {}, 6000, 3000, 1.0f,
       {0.3667f, 0, 0.5f, 1}},
      {"a small face near the centre stays centred", {{0.53f, 0.4f, 0.04f, 0.05f}}, {}, 6000,
       3000, 1.0f, {0.3f, 0, 0.5f, 1}},
      {"the frame's edge wins over the thirds", {{0.88f, 0.4f, 0.04f, 0.05f}}, {}, 4000, 3000,
       1.0f, {0.25f, 0, 0.75f, 1}},
      {"the first attention box without subjects", {}, {{0.0f, 0.0f, 0.2f, 0.2f}, {0.8f, 0, 0.2f, 0.2f}},
       4000, 3000, 1.0f, {0, 0, 0.75f, 1}},
      // Within half a pixel of the window the union still counts ...
      {"a union half a pixel wider", {{0.25f, 0.25f, 0.1f, 0.1f}, {0.5f, 0.25f, 0.2501220703125f, 0.1f}},
       {}, 4096, 2048, 1.0f, {0.2501f, 0, 0.5f, 1}},
      // ... a pixel more and the larger box alone is the focus.
      {"a union a pixel wider", {{0.25f, 0.25f, 0.1f, 0.1f}, {0.5f, 0.25f, 0.250244140625f, 0.1f}},
       {}, 4096, 2048, 1.0f, {0.3751f, 0, 0.5f, 1}},
      {"equal areas: the later box", {{0, 0.125f, 0.125f, 0.125f}, {0.75f, 0.125f, 0.125f, 0.125f}},
       {}, 4096, 1024, 1.0f, {0.6875f, 0, 0.25f, 1}},
      {"boxes outside are clamped", {{-0.5f, -0.5f, 0.6f, 0.6f}}, {}, 4000, 3000, 1.0f,
       {0, 0, 0.75f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_crop(c.main, c.attention, c.width, c.height, c.aspect), c.window);
  }
}

TEST(MapBox, BoundsTheMappedCornersAndPassesOverNaN) {
  // A clockwise quarter turn: (x, y) goes to (1 - y, x).
  FrameContext turned{.geometry = {.quarter_turns = 1}, .width = 400, .height = 200};
  // The corners span x 0.1 to 0.4 and y 0.2 to 0.6; turned, x runs from 1 - 0.6 = 0.4 to 0.8 and y
  // from 0.1 to 0.4.
  expect_near({map_box({0.1f, 0.2f, 0.3f, 0.4f}, turned)}, {{0.4f, 0.1f, 0.4f, 0.3f}});
  FrameContext plain{.width = 400, .height = 200};
  const float nan = std::nanf("");
  // A y that is not a number must not spoil x, which keeps its start and width, while the mapped y
  // has nothing to be bounded by and stays NaN.
  const Box mapped = map_box({0.1f, nan, 0.3f, 0.4f}, plain);
  EXPECT_FLOAT_EQ(mapped[0], 0.1f);
  EXPECT_FLOAT_EQ(mapped[2], 0.3f);
  EXPECT_TRUE(std::isnan(mapped[1]));

  // Only boxes that overlap the frame come out of the walk, faces first.
  const Box faces[] = {{0.1f, 0.1f, 0.1f, 0.1f}, {1.2f, 0.1f, 0.1f, 0.1f}};
  // The second box ends exactly at y = 0: touching the frame's edge without sharing any area does
  // not count as overlap.
  const Box subjects[] = {{0.5f, 0.5f, 0.2f, 0.2f}, {0.5f, -0.3f, 0.2f, 0.3f}};
  FrameBoxWalk walk{faces, subjects, plain};
  std::vector<Box> kept;
  while (auto box = next_frame_box(walk)) kept.push_back(*box);
  expect_near(kept, {faces[0], subjects[0]});
}

TEST_F(Framing, SubjectBoxesNeedTheProxyAndTakeConfidentAttention) {
  auto missing = subject_boxes(*world.library, "p", {}, Frame::edited);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ImageError>());
  EXPECT_EQ(world.starts(), 0);

  ASSERT_TRUE(vision::ensure_proxy(*world.library, photo));
  world.fake_helper(
      "case \"$1\" in\n"
      "framing) echo '{\"horizon\":null,\"attention\":[{\"bbox\":[0.6,0.6,0.2,0.2],"
      "\"confidence\":0.3},{\"bbox\":[2,2,0.1,0.1],\"confidence\":0.9},"
      "{\"bbox\":[0.1,0.1,0.1,0.1],\"confidence\":0.29}]}';;\n"
      "faces) echo '{\"faces\":[{\"bbox\":[0.1,0.1,0.2,0.2]},{\"bbox\":[1.5,0.1,0.1,0.1]}]}';;\n"
      "subjects) echo '{\"subjects\":[]}';;\n"
      "esac");
  auto boxes = subject_boxes(*world.library, "p", {}, Frame::straightened);
  ASSERT_TRUE(boxes) << error::debug_text(boxes.error());
  // The face at x 1.5 lies outside and is dropped, while the attention box at (2, 2) stays because
  // confidence alone filters attention. The limit includes 0.3 itself; 0.29 falls out.
  expect_near(boxes->main, {{0.1f, 0.1f, 0.2f, 0.2f}});
  expect_near(boxes->attention, {{0.6f, 0.6f, 0.2f, 0.2f}, {2, 2, 0.1f, 0.1f}});
}

TEST_F(Framing, SuggestedCropsLeaveTheCropOutAndFollowTheTurns) {
  // The one attention box sits in the top-left corner.
  struct Case {
    std::string ops;
    edit::AspectRatio aspect;
    // With three turns and 16:9, the 48 x 64 frame takes a window 27 high, 27 / 64 = 0.4219. The
    // box maps to y 0.6 to 0.9, centre 0.75, so the top is 0.75 - 0.2109 = 0.5391. In the other
    // cases centring on the box would pass the edge, so the window stops at 0.
    Box crop;
  } cases[] = {
      {"[]", edit::AspectRatio::R1x1, {0, 0, 0.75f, 1}},
      {R"([{"op":"crop","x":0.5,"y":0.5,"width":0.5,"height":0.5}])", edit::AspectRatio::R1x1,
       {0, 0, 0.75f, 1}},
      // Turned once the frame stands 48 x 64; the box now lies along the right edge.
      {R"([{"op":"rotate","quarter_turns":1}])", edit::AspectRatio::R1x1, {0, 0, 1, 0.75f}},
      {R"([{"op":"rotate","quarter_turns":3}])", edit::AspectRatio::R16x9, {0, 0.5391f, 1, 0.4219f}},
      {"[]", edit::AspectRatio::R3x4, {0, 0, 0.5625f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    auto crop = suggest_crop(*world.library, "p", ops_of(c.ops), c.aspect);
    ASSERT_TRUE(crop) << error::debug_text(crop.error());
    EXPECT_EQ(*crop, c.crop);
  }
  // A turn count of 7 gets through `ops_of` and is refused by the suggestion itself.
  auto invalid = suggest_crop(*world.library, "p", ops_of(R"([{"op":"rotate","quarter_turns":7}])"),
                              edit::AspectRatio::R1x1);
  EXPECT_TRUE(!invalid && invalid.error().is<error::InvalidEdit>());
}

TEST_F(Framing, OriginalTakesTheStoredProportionsWhateverTheTurns) {
  // Stored as 4000 x 3000, the original file itself is small.
  library::testing::insert_asset(*world.library, {.id = "big", .path = photo.path});
  for (const char* ops : {"[]", R"([{"op":"rotate","quarter_turns":1}])"}) {
    auto crop = suggest_crop(*world.library, "big", ops_of(ops), edit::AspectRatio::Original);
    ASSERT_TRUE(crop) << error::debug_text(crop.error());
    // Compares the crop's shape in pixels: the second character of the operations tells the plain
    // 64 x 48 frame from the turned 48 x 64 one. Turned, a full-width crop is 0.5625 high, 48 by
    // 36 pixels, so the proportions do not swap with the frame.
    EXPECT_FLOAT_EQ((*crop)[2] * (ops[1] == ']' ? 64.0f : 48.0f) /
                        ((*crop)[3] * (ops[1] == ']' ? 48.0f : 64.0f)),
                    4000.0f / 3000.0f);
  }
}

TEST_F(Framing, StraightenSuggestions) {
  fs::create_directories(stored.parent_path());
  struct Case {
    const char* horizon;
    const char* ops;
    // The limits apply before rounding: 0.25 would round to 0.3 and 10.04 to 10.0, yet both give
    // none. One flip mirrors the tilt and changes its sign; two flips, or a half turn, keep it.
    std::optional<float> angle;
  } cases[] = {
      {"0.25", "[]", std::nullopt},
      {"0.3", "[]", 0.3f},
      {"-0.3", "[]", -0.3f},
      {"10", "[]", 10.0f},
      {"10.04", "[]", std::nullopt},
      {"null", "[]", std::nullopt},
      {"2.25", "[]", 2.3f},
      {"2.25", R"([{"op":"flip","horizontal":true}])", -2.3f},
      {"2.25", R"([{"op":"flip","vertical":true}])", -2.3f},
      {"2.25", R"([{"op":"flip","horizontal":true,"vertical":true}])", 2.3f},
      {"-2.25", R"([{"op":"rotate","quarter_turns":2}])", -2.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.horizon) + " " + c.ops);
    write_text(stored, std::string(R"({"format":2,"composition":{"horizon":)") + c.horizon +
                           R"(,"attention":[]}})");
    auto angle = suggest_straighten(*world.library, "p", ops_of(c.ops));
    ASSERT_TRUE(angle) << error::debug_text(angle.error());
    EXPECT_EQ(*angle, c.angle);
  }
  EXPECT_EQ(world.starts(), 0);
}

TEST_F(Framing, OddTurnsAndVideosAnswerBeforeAnyAnalysis) {
  for (const char* turns : {"1", "3"}) {
    auto angle = suggest_straighten(
        *world.library, "p", ops_of(std::string(R"([{"op":"rotate","quarter_turns":)") + turns + "}]"));
    ASSERT_TRUE(angle);
    EXPECT_EQ(*angle, std::nullopt);
  }
  EXPECT_EQ(world.starts(), 0);
  // Not even the proxy may be made for an answer that the turns alone decide.
  EXPECT_FALSE(fs::exists(vision::proxy_path(*world.library, "p")));

  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video", .duration_ms = 1000});
  auto crop = suggest_crop(*world.library, "v", {}, edit::AspectRatio::R1x1);
  EXPECT_EQ(error::core_error_text(crop.error()), "invalid edit: only a photo can be framed here");
  auto level = suggest_straighten(*world.library, "v", {});
  EXPECT_EQ(error::core_error_text(level.error()), "invalid edit: only a photo can be leveled here");
  auto gone = suggest_straighten(*world.library, "nobody", {});
  EXPECT_TRUE(!gone && gone.error().is<error::AssetNotFound>());
  EXPECT_EQ(world.starts(), 0);
}

}  // namespace
}  // namespace lumetto::framing
