/*
 * Runs post_warnings end to end over a temporary library and compares the returned sentences word
 * for word. Each table row goes through the same chain: insert an asset, insert an edit whose
 * recipe holds the row's ops, save a post draft, then ask for warnings by the draft id that
 * save_draft returned. The rows share one library, so each gets its own asset id. A last call with
 * an id that was not saved checks the error path.
 */
#include "core/publish/drafts/warnings.h"

#include <gtest/gtest.h>

#include "core/library/test_support.h"
#include "core/publish/drafts/drafts.h"

namespace lumetto::publish {
namespace {

using edit::AspectRatio;
namespace lt = library::testing;

// Builds one text op by joining strings, so the texts must hold no quotes or backslashes. Several
// items land in one op in the order given, which is also the order their warnings are expected in.
// Positions are fractions of the picture, and std::to_string writes 0.95f as 0.950000.
std::string text_op(const std::vector<std::tuple<std::string, float, float>>& items) {
  std::string op = R"({"op":"text","items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [text, x, y] = items[i];
    if (i > 0) op += ',';
    op += R"({"text":")" + text + R"(","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
          "}";
  }
  return op + "]}";
}

TEST(PostWarnings, FindsWordsCutOffOrUnderTheButtons) {
  lt::TempDir dir;
  auto lib = lt::open_library(dir.path());
  const std::string cut = "is cut off by the 4:5 framing; move the focus or use fit blur";
  // The percentages come from the reel's safe area: its top is 0.14 and its bottom is 0.14 + 0.51
  // = 0.65. The 95% is the y of the text item itself.
  const std::string buttons =
      "sits at 95% down the frame, under instagram reel's own buttons; words are seen between "
      "14% and 65% down";
  struct Case {
    std::string name;
    std::string kind;
    std::uint32_t width, height;
    std::string ops;
    Platform platform;
    Placement placement;
    PostWords words;
    std::vector<std::string> warnings;
  };
  // A centred 4:5 crop of a 1000 by 1000 picture keeps x from 0.1 to 0.9, so text at 0.95 is lost;
  // focus 1.0 slides the window to 0.2 to 1.0 and keeps it. The quarter turn makes 1000 by 800
  // into 800 by 1000, where a square crop keeps y from 0.1 to 0.9 and loses 0.97. The long label
  // is quoted up to 20 characters, counted as characters rather than bytes.
  const Case cases[] = {
      {"no text",
       "photo",
       1000,
       1000,
       R"({"op":"exposure","ev":0.5})",
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R4x5},
       {}},
      {"cut by the crop",
       "photo",
       1000,
       1000,
       text_op({{"edge", 0.95f, 0.5f}}),
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R4x5},
       {"\"edge\" " + cut}},
      {"kept by blur",
       "photo",
       1000,
       1000,
       text_op({{"edge", 0.95f, 0.5f}}),
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R4x5, .fit = library::BlurFit{60}},
       {}},
      {"focus moved",
       "photo",
       1000,
       1000,
       text_op({{"edge", 0.95f, 0.5f}}),
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R4x5, .fit = library::CropFit{{1.0f, 0.5f}}},
       {}},
      {"reel buttons",
       "video",
       1080,
       1920,
       text_op({{"low", 0.5f, 0.95f}, {"mid", 0.5f, 0.5f}}),
       Platform::instagram,
       Placement::reel,
       {},
       {"\"low\" " + buttons}},
      {"side of a reel",
       "video",
       1080,
       1920,
       text_op({{"side", 0.97f, 0.3f}}),
       Platform::instagram,
       Placement::reel,
       {},
       {"\"side\" sits at 30% down the frame, under instagram reel's own buttons; words are seen "
        "between 14% and 65% down"}},
      {"safe edge",
       "video",
       1080,
       1920,
       text_op({{"edge", 0.5f, 0.65f}, {"top", 0.06f, 0.14f}}),
       Platform::instagram,
       Placement::reel,
       {},
       {}},
      {"threads has no buttons",
       "video",
       1080,
       1920,
       text_op({{"low", 0.5f, 0.95f}}),
       Platform::threads,
       Placement::feed,
       {.aspect = AspectRatio::R9x16},
       {}},
      {"photo story",
       "photo",
       1080,
       1920,
       text_op({{"low", 0.5f, 0.95f}}),
       Platform::instagram,
       Placement::story,
       {},
       {}},
      {"long label",
       "photo",
       1000,
       1000,
       text_op({{"가나다라마바사아자차카타파하abcdefghijk", 0.99f, 0.5f}}),
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R4x5},
       {"\"가나다라마바사아자차카타파하abcdef\" " + cut}},
      {"turned a quarter",
       "photo",
       1000,
       800,
       R"({"op":"rotate","quarter_turns":1},)" + text_op({{"low", 0.5f, 0.97f}}),
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R1x1},
       {"\"low\" is cut off by the 1:1 framing; move the focus or use fit blur"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    // Only videos get a duration; 5000 ms is within the limits of the video placements used here.
    lt::insert_asset(*lib, {.id = id,
                            .kind = c.kind,
                            .width = c.width,
                            .height = c.height,
                            .duration_ms = c.kind == "video" ? std::optional<std::int64_t>(5000)
                                                             : std::nullopt});
    lt::insert_edit(*lib, id, 1, R"({"ops":[)" + c.ops + "]}");
    auto saved = save_draft(*lib, id, c.platform, c.placement, c.words);
    ASSERT_TRUE(saved) << c.name << ": " << error::debug_text(saved.error());
    auto warnings = post_warnings(*lib, saved->draft.id);
    ASSERT_TRUE(warnings) << c.name << ": " << error::debug_text(warnings.error());
    EXPECT_EQ(*warnings, c.warnings) << c.name;
  }
  auto missing = post_warnings(*lib, "nope");
  // Stops the test here on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError(error::InvalidPost{"there is no post draft nope"}));
}

}  // namespace
}  // namespace lumetto::publish
