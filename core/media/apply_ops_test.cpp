/*
 * Runs edit lists through the steps that lead to a stored version: check_kind, resolve_targets,
 * check_recipe, apply_ops and apply_ops_to_many. ApplyOpsTest builds a fresh library for every
 * test and puts a shell script in place of the vision helper; the script answers by photo, so face
 * and subject numbers are fixed. Tables of cases drive the first two steps, and the edit history
 * shows what the later ones stored. world.starts() counts helper runs. The last test holds one
 * apply inside the helper while a second one arrives.
 */
#include "core/media/apply_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/edit/recipe_writer.h"
#include "core/library/history.h"
#include "core/library/picture_file.h"
#include "core/vision/depth.h"
#include "core/vision/proxy.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using edit::EditOp;
using testing::recipe_of;

// Wraps a bare JSON array in a recipe object, so the tables below hold just the operations.
std::vector<EditOp> ops_of(std::string_view list) {
  return recipe_of(std::string(R"({"ops":)") + std::string(list) + "}").ops;
}
using testing::text_of;
// Writes the list out in full, so fields left out of the input appear in the expected texts: a
// retouch with smooth 50 alone comes back with brighten, even_tone and eyes at 0.0.
std::string ops_text(const std::vector<EditOp>& ops) { return recipe::recipe_to_json({ops}); }

// Photo "p" has two faces and two subjects (a person, then an animal); "pets" has no face and
// one animal; "bare" has neither. "v" is a 10-second video, "still" a video of unknown length.
struct ApplyOpsTest : ::testing::Test {
  vision::testing::World world;
  Library& library = *world.library;
  Asset photo = world.add_photo("p", 64, 48);
  Asset pets = world.add_photo("pets", 64, 48);
  Asset bare = world.add_photo("bare", 64, 48);
  Asset video;
  Asset still;
  Asset odd;  // 12.35 seconds long

  void SetUp() override {
    testing::insert_asset(library, {.id = "v", .kind = "video", .duration_ms = 10000});
    testing::insert_asset(library, {.id = "still", .kind = "video"});
    video = *asset_where(library, "v", Where::live);
    still = *asset_where(library, "still", Where::live);
    testing::insert_asset(library, {.id = "odd", .kind = "video", .duration_ms = 12350});
    odd = *asset_where(library, "odd", Where::live);
    fs::create_directories(world.file("masks"));
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(image_io::save_png(world.file("masks") / ("mask_" + std::to_string(i) + ".png"),
                                     render::Mask(64, 48, 200)));
    }
    const std::string masks = world.file("masks").string();
    // Branches on the command and on a folder named after the photo in the path. The shell takes
    // the first pattern that matches, so the specific branches have to stand before faces* and
    // subjects*, or p would report nothing found. For subjects $3 is a folder that gets one mask
    // per instance; cutout copies its single mask straight to $3.
    world.fake_helper(
        "case \"$1 $2\" in\n"
        "\"faces \"*/p/*) echo '" R"({"faces":[{"bbox":[0.1,0.1,0.3,0.4]},{"bbox":[0.6,0.1,0.2,0.3]}]})" "';;\n"
        "faces*) echo '{\"faces\":[]}';;\n"
        "\"subjects \"*/p/*) cp '" + masks + "'/mask_1.png '" + masks + "'/mask_2.png \"$3\"/; echo '"
        R"({"subjects":[{"instance":1,"bbox":[0.1,0.1,0.5,0.6],"area":0.3,"person":true},)"
        R"({"instance":2,"bbox":[0.6,0.5,0.3,0.3],"area":0.09,"animal":true}]})" "';;\n"
        "\"subjects \"*/pets/*) cp '" + masks + "'/mask_1.png \"$3\"/; echo '"
        R"({"subjects":[{"instance":1,"bbox":[0.2,0.2,0.4,0.4],"area":0.16,"animal":true}]})" "';;\n"
        "subjects*) echo '{\"subjects\":[]}';;\n"
        "cutout*) cp '" + masks + "'/mask_1.png \"$3\"; echo '{\"done\":true}';;\n"
        "portrait*) echo '{\"depth\":false}';;\n"
        "esac");
  }
};

// Covers which operations fit a photo or a video and how much video a trim must leave. With two
// trims the later one counts, so 9.5 followed by 1 passes. A start at 9 leaves 1 second of the 10
// and passes, while 9.5 leaves exactly half a second and is refused.
TEST_F(ApplyOpsTest, KindChecks) {
  struct Case {
    const Asset& asset;
    const char* ops;
    const char* error;  // empty: accepted
  };
  // A video of unknown length counts as 0 seconds, so even a plain exposure fails on it. The
  // half-second minimum is measured in original time: 2 to 2.3 is refused although factor 0.25
  // would stretch it to 1.2 seconds. An end past the video is cut to its length, so 2 to 30 uses
  // the 8 seconds up to 10. When two operations don't fit, background is reported ahead of an
  // earlier local, and speed ahead of a later trim.
  const Case cases[] = {
      {video, R"([{"op":"trim","start":9.5}])",
       "trim start 9.5 is past the end of this 10.0-second video"},
      {video, R"([{"op":"trim","start":9}])", ""},
      {odd, R"([{"op":"trim","start":12.25}])",
       "trim start 12.25 is past the end of this 12.4-second video"},
      {video, R"([{"op":"trim","start":9.5},{"op":"trim","start":1}])", ""},
      {still, R"([{"op":"exposure","ev":0.5}])",
       "trim start 0 is past the end of this 0.0-second video"},
      {video, R"([{"op":"trim","start":2,"end":2.3}])",
       "the trim leaves less than half a second of video"},
      {video, R"([{"op":"trim","start":2,"end":2.3},{"op":"speed","factor":0.25}])",
       "the trim leaves less than half a second of video"},
      {video, R"([{"op":"trim","start":2,"end":2.3},{"op":"speed","factor":4}])",
       "the trim leaves less than half a second of video"},
      {video, R"([{"op":"trim","start":2,"end":30},{"op":"speed","factor":4}])", ""},
      {video, R"([{"op":"background","style":"original"}])", ""},
      {video, R"([{"op":"background","style":"blur"}])",
       "replacing the background is for photos; this is a video"},
      {video, R"([{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":1}]},)"
              R"({"op":"background","style":"color"}])",
       "replacing the background is for photos; this is a video"},
      {video, R"([{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":1}]}])",
       "editing one part (local) is for photos; this is a video"},
      {video, R"([{"op":"retouch","smooth":50},{"op":"depth_blur","amount":40}])", ""},
      {photo, R"([{"op":"mute"}])", "mute is for videos; this is a photo"},
      {photo, R"([{"op":"exposure","ev":1},{"op":"speed","factor":2},{"op":"trim","start":1}])",
       "speed is for videos; this is a photo"},
      {photo, R"([{"op":"erase","patches":[{"file":"gone.png","rect":[0,0,0.1,0.1]}]}])",
       "erased spot gone.png is not one of this photo's; erase again instead"},
      {photo, R"([{"op":"erase","patches":[]},{"op":"background","style":"original"}])", ""},
  };
  for (const Case& c : cases) {
    auto checked = check_kind(library, c.asset, ops_of(c.ops));
    EXPECT_EQ(checked ? "" : text_of(checked.error()), std::string(*c.error ? "invalid edit: " : "") + c.error)
        << c.asset.id << " " << c.ops;
  }
  EXPECT_EQ(world.starts(), 0) << "nothing above needs the helper";
}

// On a photo the check can start the helper: replacing the background needs a cut-out, and
// check_kind leaves it as subject_mask.png in the photo's render folder. The script answers
// portrait with depth false, and depth_blur is refused with the missing-model error.
TEST_F(ApplyOpsTest, KindChecksPrepareTheCutOutAndTheDepthOfAPhoto) {
  ASSERT_TRUE(check_kind(library, photo, ops_of(R"([{"op":"background","style":"color"}])")));
  EXPECT_TRUE(fs::exists(vision::render_folder(library, "p") / "subject_mask.png"));
  auto depth = check_kind(library, photo, ops_of(R"([{"op":"depth_blur","amount":40}])"));
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error(), vision::depth_model_missing());
}

// Fills in parts that a list names by number. An index without a bbox gains the finder's bbox and
// a display name, or is refused when the photo has no such number. An index that brings its own
// bbox is kept as it stands: face 7 passes on a photo with two faces, and subject 1 on a photo
// with none.
TEST_F(ApplyOpsTest, ResolveTargets) {
  struct Case {
    const Asset& asset;
    const char* ops;
    const char* result;  // the resolved list, or the failure's text
  };
  // A retouch that names no face still needs one in the photo, so pets fails, as does a local edit
  // on skin. The people target stays unexpanded in the result but needs a person; the lone animal
  // in pets is not enough. Retouch on a video, which check_kind accepts, is refused here.
  const Case cases[] = {
      {photo, R"([{"op":"retouch","smooth":50,"faces":[{"index":2}]}])",
       R"({"ops":[{"op":"retouch","smooth":50.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0,)"
       R"("faces":[{"index":2,"bbox":[0.6,0.1,0.2,0.3],"name":"얼굴 2"}]}]})"},
      {photo, R"([{"op":"retouch","smooth":50,"faces":[{"index":3}]}])",
       "invalid edit: this photo has no face 3; it has 2"},
      {photo, R"([{"op":"retouch","smooth":50,"faces":[{"index":7,"bbox":[0,0,0.5,0.5]}]}])",
       R"({"ops":[{"op":"retouch","smooth":50.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0,)"
       R"("faces":[{"index":7,"bbox":[0.0,0.0,0.5,0.5]}]}]})"},
      {pets, R"([{"op":"retouch","smooth":50}])",
       "invalid edit: no face was found in this photo, so there is nothing to retouch"},
      {pets, R"([{"op":"local","target":{"kind":"skin"},"ops":[{"op":"exposure","ev":1}]}])",
       "invalid edit: no face was found in this photo, so there is nothing to retouch"},
      {photo, R"([{"op":"local","target":{"kind":"subjects","items":[{"index":2}]},)"
              R"("ops":[{"op":"exposure","ev":1}]}])",
       R"({"ops":[{"op":"local","target":{"kind":"subjects","items":[{"index":2,)"
       R"("bbox":[0.6,0.5,0.3,0.3],"name":"동물"}]},"ops":[{"op":"exposure","ev":1.0}],"feather":30.0}]})"},
      {photo, R"([{"op":"depth_blur","amount":40,"focus":{"kind":"subjects","items":[{"index":4}]}}])",
       "invalid edit: this photo has no subject 4; find_subjects numbers them 1 to 2"},
      {bare, R"([{"op":"background","style":"blur","keep":{"kind":"subjects","items":[{"index":1}]}}])",
       "invalid edit: this photo has no subjects to edit on their own (find_subjects found none); "
       "use background or edit the whole photo"},
      {bare, R"([{"op":"background","style":"blur","keep":{"kind":"subjects","items":[{"index":1,"bbox":[0,0,1,1]}]}}])",
       R"({"ops":[{"op":"background","style":"blur","color":"#FFFFFF","amount":60.0,)"
       R"("keep":{"kind":"subjects","items":[{"index":1,"bbox":[0.0,0.0,1.0,1.0]}]},"edge":0.0}]})"},
      {pets, R"([{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":1}]}])",
       "invalid edit: no person was found in this photo; pick subjects by number from "
       "find_subjects instead"},
      {photo, R"([{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":1}]}])",
       R"({"ops":[{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":1.0}],"feather":30.0}]})"},
      {video, R"([{"op":"retouch","smooth":50}])", "invalid edit: faces can only be found in a photo"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_targets(library, c.asset, ops_of(c.ops));
    EXPECT_EQ(resolved ? ops_text(*resolved) : text_of(resolved.error()), c.result)
        << c.asset.id << " " << c.ops;
  }
}

// A background of style original and a depth_blur of amount 0 need no cut-out, subject or depth,
// so the list comes back equal to the input without vision work.
TEST_F(ApplyOpsTest, ListsThatNameNoPartStartNoHelper) {
  const auto ops = ops_of(R"([{"op":"exposure","ev":1},{"op":"background","style":"original"},)"
                          R"({"op":"depth_blur","amount":0}])");
  auto resolved = resolve_targets(library, photo, ops);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, ops);
  EXPECT_EQ(world.starts(), 0);
}

// The later exposure replaces the earlier one, so 1 then 0.5 gives 0.5 and not 1.5. The contrast
// of 0 is dropped, and subject 1 gains its bbox and name. The history stays empty throughout.
TEST_F(ApplyOpsTest, CheckRecipeMergesChecksAndResolvesWithoutStoring) {
  auto checked = check_recipe(
      library, photo,
      ops_of(R"([{"op":"exposure","ev":1},{"op":"exposure","ev":0.5},{"op":"contrast","amount":0},)"
             R"({"op":"local","target":{"kind":"subjects","items":[{"index":1}]},"ops":[{"op":"exposure","ev":1}]}])"));
  ASSERT_TRUE(checked) << text_of(checked.error());
  EXPECT_EQ(ops_text(*checked),
            R"({"ops":[{"op":"exposure","ev":0.5},{"op":"local","target":{"kind":"subjects","items":[{"index":1,)"
            R"("bbox":[0.1,0.1,0.5,0.6],"name":"사람"}]},"ops":[{"op":"exposure","ev":1.0}],"feather":30.0}]})");
  EXPECT_EQ(edit_history(library, "p")->size(), 0u);

  auto too_far = check_recipe(library, photo, ops_of(R"([{"op":"exposure","ev":9}])"));
  ASSERT_FALSE(too_far);
  EXPECT_TRUE(too_far.error().is<error::InvalidEdit>());
}

// Each successful apply adds a version on top of the latest recipe, so the expected numbers depend
// on the order of the calls. The row inserted by hand is version 1.
TEST_F(ApplyOpsTest, ApplyMergesIntoTheCurrentRecipeAndAFailureStoresNothing) {
  testing::insert_edit(library, "p", 1, R"({"ops":[{"op":"exposure","ev":0.5}]})");
  // An empty list still stores a version: number 2, with the recipe of version 1 unchanged.
  auto same = apply_ops(library, "p", {}, "again");
  ASSERT_TRUE(same) << text_of(same.error());
  EXPECT_EQ(same->version, 2u);
  EXPECT_EQ(*latest_recipe(library, "p"), recipe_of(R"({"ops":[{"op":"exposure","ev":0.5}]})"));

  auto more = apply_ops(library, "p", ops_of(R"([{"op":"retouch","smooth":40,"faces":[{"index":1}]}])"),
                        "retouch");
  ASSERT_TRUE(more) << text_of(more.error());
  EXPECT_EQ(more->version, 3u);
  EXPECT_EQ(recipe::recipe_to_json(*latest_recipe(library, "p")),
            R"({"ops":[{"op":"exposure","ev":0.5},{"op":"retouch","smooth":40.0,"brighten":0.0,)"
            R"("even_tone":0.0,"eyes":0.0,"faces":[{"index":1,"bbox":[0.1,0.1,0.3,0.4],"name":"얼굴 1"}]}]})");

  for (const char* refused : {R"([{"op":"retouch","smooth":40,"faces":[{"index":9}]}])",
                              R"([{"op":"mute"}])", R"([{"op":"exposure","ev":9}])"}) {
    auto failed = apply_ops(library, "p", ops_of(refused), "no");
    ASSERT_FALSE(failed) << refused;
    EXPECT_TRUE(failed.error().is<error::InvalidEdit>()) << refused;
  }
  EXPECT_EQ(edit_history(library, "p")->size(), 3u);
}

// A failure stays with its own asset: v still gets its version after gone is refused, and the
// results follow the order of the ids.
TEST_F(ApplyOpsTest, BatchRecordsEachAssetAndGoesOnPastATrashedOne) {
  testing::insert_asset(library, {.id = "gone", .deleted_at = "2024-05-02 12:00:00"});
  const std::vector<std::string> ids{"p", "gone", "v"};
  const auto results = apply_ops_to_many(library, ids, ops_of(R"([{"op":"exposure","ev":1}])"), "batch");
  const std::vector<BatchResult> expected{
      {.id = "p", .ok = true, .version = 1},
      {.id = "gone", .ok = false, .error = "photo not found: gone"},
      {.id = "v", .ok = true, .version = 1}};
  EXPECT_EQ(results, expected);
  EXPECT_TRUE(apply_ops_to_many(library, {}, {}, "none").empty());
}

// The first apply waits inside the face finder until the second apply is waiting for the
// asset's lock (or ten seconds have passed). Without the lock the second saves in between and
// the first then stores a recipe without the second's change.
TEST_F(ApplyOpsTest, TwoAppliesToOneAssetLoseNothing) {
  // The file carries the signal from this process to the shell script. The script polls for it 200
  // times at 0.05 seconds, so a signal that doesn't come ends in a failed check and not in a hang.
  const fs::path flag = world.file("second-waits");
  world.fake_helper("i=0; while [ ! -e '" + flag.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "echo '{\"faces\":[{\"bbox\":[0.1,0.1,0.3,0.4]}]}'");
  library.set_edit_wait_hook([&] { std::ofstream{flag}; });
  // The retouch names no face but still has to ask the finder whether there is one, which keeps
  // this apply inside the script while it holds the asset's lock.
  std::thread first([&] {
    auto saved = apply_ops(library, "p", ops_of(R"([{"op":"retouch","smooth":40}])"), "first");
    EXPECT_TRUE(saved) << text_of(saved.error());
  });
  // Starting the second apply before the first is in the helper could let it take the lock first,
  // and then nothing would wait. 400 rounds of 25 milliseconds cap this at ten seconds.
  for (int i = 0; i < 400 && world.starts() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(world.starts(), 1);
  auto second = apply_ops(library, "p", ops_of(R"([{"op":"contrast","amount":20}])"), "second");
  first.join();
  ASSERT_TRUE(second) << text_of(second.error());
  // Without this check the test could pass although the two applies had not overlapped.
  EXPECT_TRUE(fs::exists(flag)) << "the second apply never waited";

  auto history = edit_history(library, "p");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  for (const HistoryEntry& entry : *history) {
    EXPECT_TRUE(entry.removed.empty()) << "version " << entry.version << " dropped a change";
  }
  EXPECT_EQ(recipe::recipe_to_json(*latest_recipe(library, "p")),
            R"({"ops":[{"op":"retouch","smooth":40.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0},)"
            R"({"op":"contrast","amount":20.0}]})");
}

}  // namespace
}  // namespace lumetto::library
