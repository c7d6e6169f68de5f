#include "core/vision/masks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/edit/render/composite.h"
#include "core/library/picture_file.h"
#include "core/vision/face_parts.h"
#include "core/vision/proxy.h"
#include "core/vision/segment.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::subjects {
namespace {

namespace fs = std::filesystem;
using edit::Target;

// One fake helper for every job: two subjects (a person, value 20, area 0.4; a cat, value 30,
// area 0.2), one face, a segmentation of value 200, no portrait depth, a cut-out of value 90.
struct Masks : ::testing::Test {
  vision::testing::World world;
  library::Asset photo = world.add_photo("p", 64, 48);
  fs::path folder = vision::render_folder(*world.library, "p");

  void SetUp() override {
    auto fixture = [&](const char* name, std::uint8_t value) {
      ASSERT_TRUE(image_io::save_png(world.file(name), render::Mask(64, 48, value)));
    };
    fixture("mask_1.png", 20);
    fixture("mask_2.png", 30);
    fixture("area.png", 200);
    fixture("cut.png", 90);
    const std::string d = "'" + world.dir.path().string() + "'";
    world.fake_helper(
        "case \"$1\" in\n"
        "subjects) cp " + d + "/mask_*.png \"$3\"/; echo '" +
        subjects_answer + "';;\n"
        "faces) echo '{\"faces\":[{\"bbox\":[0.3,0.2,0.4,0.5]}]}';;\n"
        "segment) cp " + d + "/area.png \"$4\"; echo '{\"done\":true,\"score\":0.1}';;\n"
        "cutout) cp " + d + "/cut.png \"$3\"; echo '{\"done\":true}';;\n"
        "portrait) echo '{\"depth\":false,\"matte\":true}';;\n"
        "esac");
  }
  std::string subjects_answer =
      R"({"subjects":[{"instance":2,"bbox":[0.5,0.5,0.3,0.3],"area":0.2,"labels":[{"id":"cat","confidence":0.9}]},)"
      R"({"instance":1,"bbox":[0.1,0.1,0.3,0.6],"area":0.4,"person":true}]})";

  std::optional<render::Mask> mask_of(const Target& target) {
    auto mask = target_mask(*world.library, "p", target);
    EXPECT_TRUE(mask) << error::debug_text(mask.error());
    return mask ? *mask : std::nullopt;
  }
};

TEST_F(Masks, SubjectBackgroundAndPeopleTargets) {
  auto refs = [](std::vector<edit::SubjectRef> items) { return Target{Target::Subjects{items}}; };
  EXPECT_EQ(mask_of(refs({{.index = 2}, {.index = 2}, {.index = 1}})), render::Mask(64, 48, 30));
  EXPECT_EQ(mask_of(refs({{.index = 1}, {.index = 9}})), std::nullopt);
  // A stored box follows its subject to its new number.
  EXPECT_EQ(mask_of(refs({{.index = 2, .bbox = edit::Rect{0.1f, 0.1f, 0.3f, 0.6f}}})),
            render::Mask(64, 48, 20));
  EXPECT_EQ(mask_of({Target::Background{}}), render::Mask(64, 48, 225));
  EXPECT_EQ(mask_of({Target::People{}}), render::Mask(64, 48, 20));
  EXPECT_EQ(world.starts(), 1);
}

TEST_F(Masks, WithoutSubjectsTheBackgroundIsEverythingAndNobodyIsNoMask) {
  subjects_answer = R"({"subjects":[]})";
  SetUp();
  EXPECT_EQ(mask_of({Target::Background{}}), render::Mask(64, 48, 255));
  EXPECT_EQ(mask_of({Target::People{}}), std::nullopt);
}

TEST_F(Masks, FacesAreDrawnOnceIntoFacesAll) {
  auto first = mask_of({Target::Faces{}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 64u);
  EXPECT_GT(first->values[24 * 64 + 32], 200);  // the middle of the face box
  EXPECT_EQ(first->values[0], 0);
  const auto written = fs::last_write_time(folder / "faces_all.png");
  EXPECT_EQ(mask_of({Target::Faces{}}), first);
  EXPECT_EQ(fs::last_write_time(folder / "faces_all.png"), written);
  EXPECT_EQ(world.starts(), 1);

  library::Asset other = world.add_photo("q", 64, 48);
  fs::create_directories(vision::render_folder(*world.library, "q"));
  std::ofstream(vision::render_folder(*world.library, "q") / "faces.json")
      << R"({"format":1,"faces":[]})";
  auto none = target_mask(*world.library, "q", {Target::Faces{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(vision::render_folder(*world.library, "q") / "faces_all.png"));
}

TEST_F(Masks, SkinOfAllFacesWeightedByColour) {
  auto skin = mask_of({Target::Skin{}});
  ASSERT_TRUE(skin);
  // Grey has Cr = Cb = 128: half its mask value.
  EXPECT_NEAR(skin->values[24 * 64 + 32], 128, 2);
  EXPECT_EQ(skin->values[0], 0);
  EXPECT_TRUE(fs::exists(folder / "skin_all.png"));
  EXPECT_TRUE(fs::exists(folder / "eyes_all.png"));
}

TEST_F(Masks, AreasAreSegmentedOncePerKeyAndNarrowedByTheLasso) {
  fs::create_directories(world.file("models/sam2.1-tiny"));
  ::setenv("LUMETTO_MODELS", world.file("models").c_str(), 1);
  Target area{Target::Area{{{0.5f, 0.5f, 1}}, std::nullopt}};
  EXPECT_EQ(mask_of(area), render::Mask(64, 48, 200));
  EXPECT_EQ(mask_of(area), render::Mask(64, 48, 200));
  EXPECT_EQ(world.starts(), 1);
  Target lassoed{Target::Area{{{0.5f, 0.6f, 1}}, std::vector<edit::Point2>{{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}}}};
  auto narrowed = mask_of(lassoed);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(world.starts(), 2);
  EXPECT_EQ(narrowed->values[10 * 64 + 5], 200);  // inside the lasso
  EXPECT_EQ(narrowed->values[10 * 64 + 60], 0);   // outside it
  EXPECT_EQ(world.temp_folders_left(), 0);
  ::unsetenv("LUMETTO_MODELS");

  world.add_photo("v", 64, 48);
  library::testing::sqlite3_tool(world.dir.path() / "data/library.db",
                                 "UPDATE assets SET kind = 'video' WHERE id = 'v';");
  EXPECT_EQ(target_mask(*world.library, "v", area).error(),
            CoreError(error::InvalidEdit{"a part can only be picked in a photo"}));
}

TEST_F(Masks, BrushStrokesAreDrawnAtTheProxySize) {
  Target brush{Target::Brush{{{{0.5f, 0.5f}}}, 0.1f}};
  auto mask = mask_of(brush);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 64u);
  EXPECT_EQ(mask->values[24 * 64 + 32], 255);
  EXPECT_EQ(world.starts(), 0);
}

TEST_F(Masks, CutOutFromTheCacheTheHelperOrTheKeepTarget) {
  std::vector<edit::EditOp> ops = {edit::EditOp::Background{.edge = 40}};
  fs::create_directories(folder);
  ASSERT_TRUE(image_io::save_png(folder / "subject_mask.png", render::Mask(64, 48, 7)));
  auto cached = vision::cutout_mask(*world.library, photo, ops);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, render::feather_mask(render::Mask(64, 48, 7), 20));
  EXPECT_EQ(world.starts(), 0);

  fs::remove(folder / "subject_mask.png");
  auto made = vision::cutout_mask(*world.library, photo, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, render::Mask(64, 48, 90));
  EXPECT_TRUE(fs::exists(folder / "subject_mask.png"));
  EXPECT_EQ(world.temp_folders_left(), 0);

  subjects_answer = R"({"subjects":[]})";
  SetUp();
  library::Asset other = world.add_photo("q", 64, 48);
  std::vector<edit::EditOp> keep = {edit::EditOp::Background{.keep = Target{Target::People{}}}};
  EXPECT_EQ(vision::cutout_mask(*world.library, other, keep).error(),
            CoreError(error::InvalidEdit{
                "the part to keep in front is not found in this photo; pick it again"}));
}

TEST_F(Masks, DepthFromTheFileElseTheModelMessage) {
  auto missing = vision::depth_map(*world.library, photo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::core_error_text(missing.error()),
            "invalid edit: this photo has no portrait depth and the depth model is not here yet "
            "(49 MB); fetch it first");
  EXPECT_EQ(world.starts(), 1);  // the portrait job only
  ASSERT_TRUE(image_io::save_png(folder / "depth.png", render::Mask(64, 48, 128)));
  auto maps = vision::depth_map(*world.library, photo);
  ASSERT_TRUE(maps);
  EXPECT_EQ(*maps->depth, render::Mask(64, 48, 128));
  EXPECT_FALSE(maps->matte);
  EXPECT_EQ(world.starts(), 1);
}

TEST(CheckPatches, NamesTheFirstMissingFile) {
  vision::testing::World world;
  const fs::path patches = world.library->root() / "patches" / "p";
  fs::create_directories(patches);
  std::ofstream(patches / "a.png") << "x";
  EXPECT_TRUE(erase::check_patches(world.library->root(), "p", {}));
  std::vector<edit::EditOp> ops = {edit::EditOp::Erase{{{.file = "a.png"}, {.file = "b.png"}}}};
  EXPECT_EQ(erase::check_patches(world.library->root(), "p", ops).error(),
            CoreError(error::InvalidEdit{
                "erased spot b.png is not one of this photo's; erase again instead"}));
}

TEST(Segment, PromptTextAndLasso) {
  const edit::Point3 point{0.5f, 0.25f, 1};
  EXPECT_EQ(vision::prompt_text({&point, 1}), R"({"points":[[0.5,0.25,1.0]]})");
  // A triangle over the left half of 200 x 100: full inside, soft only just outside.
  const edit::Point2 triangle[] = {{0, 0}, {0.5f, 0.5f}, {0, 1}};
  const render::Mask mask = lasso_mask(triangle, 200, 100);
  EXPECT_EQ(mask.values[50 * 200 + 10], 255);
  EXPECT_EQ(mask.values[50 * 200 + 150], 0);
  const edit::Point2 line[] = {{0, 0.5f}, {0.5f, 0.5f}, {1, 0.5f}};
  EXPECT_EQ(lasso_mask(line, 20, 10), render::Mask(20, 10));
}

TEST(MatchSubject, SameNumberThenBestOverlap) {
  const NumberedBox entries[] = {{1, {0.1f, 0.1f, 0.2f, 0.2f}}, {2, {0.7f, 0.7f, 0.2f, 0.2f}},
                                 {3, {0.1f, 0.1f, 0.2f, 0.2f}}};
  EXPECT_EQ(match_subject({.index = 2, .bbox = edit::Rect{0.1f, 0.1f, 0.2f, 0.2f}}, entries), 3u);
  EXPECT_EQ(match_subject({.index = 1, .bbox = edit::Rect{0.1f, 0.1f, 0.2f, 0.2f}}, entries), 1u);
  EXPECT_EQ(match_subject({.index = 4}, entries), std::nullopt);
  EXPECT_EQ(match_subject({.index = 2}, entries), 2u);
  EXPECT_EQ(match_subject({.index = 2, .bbox = edit::Rect{0.4f, 0.4f, 0.1f, 0.1f}}, entries),
            std::nullopt);
}

}  // namespace
}  // namespace lumetto::subjects
