/*
 * Runs the mask, cut-out, depth, patch, face-part and subject-matching functions against a
 * temporary library whose helper is mostly a small shell script. Fixture masks are flat grey
 * pictures with distinct values, so the value of a returned pixel tells which source it came from.
 * Results land in the photo's render folder; tests plant or delete files there to choose between
 * the cached path and a fresh run, and the count of helper starts shows which one was taken. Tests
 * that segment an area set LUMETTO_MODELS first, because the model folder has to be found before
 * the helper can be used.
 */
#include "core/vision/masks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/testing/checkout.h"
#include "core/edit/render/composite.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/vision/face_parts.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"
#include "core/vision/segment.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::subjects {
namespace {

namespace fs = std::filesystem;
using edit::Target;

// One fake helper for every job: two subjects (a person, value 20, area 0.4; a cat, value 30,
// area 0.2), one face, a segmentation of value 200, no portrait depth, a cut-out of value 90.
struct Masks : ::testing::Test {
  // Must stay the first member: photo and folder are initialised from it, in declaration order.
  vision::testing::World world;
  library::Asset photo = world.add_photo("p", 64, 48);
  fs::path folder = vision::render_folder(*world.library, "p");

  // Can be called again in the middle of a test: the script holds a copy of subjects_answer, so a
  // changed answer takes effect only once the script is rewritten.
  void SetUp() override {
    // An ASSERT in a lambda leaves only the lambda, so a picture that fails to save marks the test
    // as failed while the remaining setup still runs.
    auto fixture = [&](const char* name, std::uint8_t value) {
      ASSERT_TRUE(image_io::save_png(world.file(name), render::Mask(64, 48, value)));
    };
    fixture("mask_1.png", 20);
    fixture("mask_2.png", 30);
    fixture("area.png", 200);
    fixture("cut.png", 90);
    const std::string d = "'" + world.dir.path().string() + "'";
    // The output path's position depends on the job: subjects gets a folder as its third argument
    // and cutout a file, while segment has the model folder there and its mask file fourth. The
    // answers sit inside single quotes, so subjects_answer must not contain one.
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
  // The cat is listed first although it is instance 2, so the tests' index 1 giving the person's
  // value 20 cannot come from the position in this list.
  std::string subjects_answer =
      R"({"subjects":[{"instance":2,"bbox":[0.5,0.5,0.3,0.3],"area":0.2,"labels":[{"id":"cat","confidence":0.9}]},)"
      R"({"instance":1,"bbox":[0.1,0.1,0.3,0.6],"area":0.4,"person":true}]})";

  // Gives none both for a part that is not there and for a failed call; the EXPECT tells them
  // apart by failing the test in the second case.
  std::optional<render::Mask> mask_of(const Target& target) {
    auto mask = target_mask(*world.library, "p", target);
    EXPECT_TRUE(mask) << error::debug_text(mask.error());
    return mask ? *mask : std::nullopt;
  }
};

TEST_F(Masks, SubjectBackgroundAndPeopleTargets) {
  auto refs = [](std::vector<edit::SubjectRef> items) { return Target{Target::Subjects{items}}; };
  // The masks join by the larger value: 20 and 30 give 30, not 50, and naming subject 2 twice adds
  // nothing.
  EXPECT_EQ(mask_of(refs({{.index = 2}, {.index = 2}, {.index = 1}})), render::Mask(64, 48, 30));
  // One unknown subject voids the whole target, even though subject 1 is there.
  EXPECT_EQ(mask_of(refs({{.index = 1}, {.index = 9}})), std::nullopt);
  // A stored box follows its subject to its new number.
  EXPECT_EQ(mask_of(refs({{.index = 2, .bbox = edit::Rect{0.1f, 0.1f, 0.3f, 0.6f}}})),
            render::Mask(64, 48, 20));
  // The background is the inverse of all subjects together: 255 - 30 = 225.
  EXPECT_EQ(mask_of({Target::Background{}}), render::Mask(64, 48, 225));
  // The cat is left out, so only the person's 20 remains.
  EXPECT_EQ(mask_of({Target::People{}}), render::Mask(64, 48, 20));
  // Five targets, one helper start: the first answer and its masks serve all the later ones.
  EXPECT_EQ(world.starts(), 1);
}

TEST_F(Masks, WithoutSubjectsTheBackgroundIsEverythingAndNobodyIsNoMask) {
  subjects_answer = R"({"subjects":[]})";
  // Rewrites the script with the empty answer; the helper has not run yet in this test, so no
  // earlier subjects are stored.
  SetUp();
  EXPECT_EQ(mask_of({Target::Background{}}), render::Mask(64, 48, 255));
  // No people gives no mask at all rather than a black one, so a caller can tell a missing part
  // from an empty area.
  EXPECT_EQ(mask_of({Target::People{}}), std::nullopt);
}

TEST_F(Masks, FacesAreDrawnOnceIntoFacesAll) {
  auto first = mask_of({Target::Faces{}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 64u);
  // Row 24, column 32. The box covers x 0.3 to 0.7 and y 0.2 to 0.7, which is columns 19 to 45 and
  // rows 10 to 34 of the 64 x 48 proxy, so the pixel is well inside and the soft edge hardly
  // reaches it.
  EXPECT_GT(first->values[24 * 64 + 32], 200);  // the middle of the face box
  EXPECT_EQ(first->values[0], 0);
  // The start count alone would miss a mask that is drawn again from stored faces, so the file's
  // write time is compared as well.
  const auto written = fs::last_write_time(folder / "faces_all.png");
  EXPECT_EQ(mask_of({Target::Faces{}}), first);
  EXPECT_EQ(fs::last_write_time(folder / "faces_all.png"), written);
  EXPECT_EQ(world.starts(), 1);

  library::Asset other = world.add_photo("q", 64, 48);
  fs::create_directories(vision::render_folder(*world.library, "q"));
  // Planted face list without faces. The script would report one face, so getting no mask below
  // shows that this file was read instead of asking the helper.
  std::ofstream(vision::render_folder(*world.library, "q") / "faces.json")
      << R"({"format":1,"faces":[]})";
  auto none = target_mask(*world.library, "q", {Target::Faces{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // Nothing is written for a photo without faces.
  EXPECT_FALSE(fs::exists(vision::render_folder(*world.library, "q") / "faces_all.png"));
}

TEST_F(Masks, SkinOfAllFacesWeightedByColour) {
  // The fake face has no landmarks, so nothing is cut out for eyes or lips and the colour weight
  // alone decides the value inside the box.
  auto skin = mask_of({Target::Skin{}});
  ASSERT_TRUE(skin);
  // Grey has Cr = Cb = 128: half its mask value.
  EXPECT_NEAR(skin->values[24 * 64 + 32], 128, 2);
  EXPECT_EQ(skin->values[0], 0);
  EXPECT_TRUE(fs::exists(folder / "skin_all.png"));
  // Asking for skin also writes the eyes file: the two are made as a pair.
  EXPECT_TRUE(fs::exists(folder / "eyes_all.png"));
}

TEST_F(Masks, AreasAreSegmentedOncePerKeyAndNarrowedByTheLasso) {
  fs::create_directories(world.file("models/sam2.1-tiny"));
  ::setenv("LUMETTO_MODELS", world.file("models").c_str(), 1);
  // One picked point with label 1 and no lasso.
  Target area{Target::Area{{{0.5f, 0.5f, 1}}, std::nullopt}};
  EXPECT_EQ(mask_of(area), render::Mask(64, 48, 200));
  // The same area again must come from the cache, so the count below stays at one.
  EXPECT_EQ(mask_of(area), render::Mask(64, 48, 200));
  EXPECT_EQ(world.starts(), 1);
  // Differs from the first area in both its point and its lasso, which costs a second run. The
  // lasso is the left half of the picture, columns 0 to 31 of 64.
  Target lassoed{Target::Area{{{0.5f, 0.6f, 1}}, std::vector<edit::Point2>{{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}}}};
  auto narrowed = mask_of(lassoed);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(world.starts(), 2);
  // Inside the lasso the segmentation's 200 passes unchanged; the lasso only takes away, it does
  // not raise values to 255.
  EXPECT_EQ(narrowed->values[10 * 64 + 5], 200);  // inside the lasso
  EXPECT_EQ(narrowed->values[10 * 64 + 60], 0);   // outside it
  EXPECT_EQ(world.temp_folders_left(), 0);
  ::unsetenv("LUMETTO_MODELS");

  world.add_photo("v", 64, 48);
  // The kind is changed in the database itself, since target_mask gets only an id and looks the
  // asset up there.
  library::testing::sqlite3_tool(world.dir.path() / "data/library.db",
                                 "UPDATE assets SET kind = 'video' WHERE id = 'v';");
  // The area that worked for the photo is refused for a video with an edit error, not reported as
  // a missing part.
  EXPECT_EQ(target_mask(*world.library, "v", area).error(),
            CoreError(error::InvalidEdit{"a part can only be picked in a photo"}));
}

TEST_F(Masks, BrushStrokesAreDrawnAtTheProxySize) {
  // A single-point stroke in the middle of the picture, which falls on row 24, column 32.
  Target brush{Target::Brush{{{{0.5f, 0.5f}}}, 0.1f}};
  auto mask = mask_of(brush);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 64u);
  EXPECT_EQ(mask->values[24 * 64 + 32], 255);
  // Strokes are drawn from the target alone, so no helper start is needed.
  EXPECT_EQ(world.starts(), 0);
}

TEST_F(Masks, CutOutFromTheCacheTheHelperOrTheKeepTarget) {
  // An edge of 40 means a feather of 20, half of it, as compared below.
  std::vector<edit::EditOp> ops = {edit::EditOp::Background{.edge = 40}};
  fs::create_directories(folder);
  // The planted value 7 differs from the helper's 90, so the result shows which of the two was
  // used.
  ASSERT_TRUE(image_io::save_png(folder / "subject_mask.png", render::Mask(64, 48, 7)));
  auto cached = vision::cutout_mask(*world.library, photo, ops);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, render::feather_mask(render::Mask(64, 48, 7), 20));
  EXPECT_EQ(world.starts(), 0);

  fs::remove(folder / "subject_mask.png");
  // With no operations there is no edge to feather, so the helper's mask comes back exactly as it
  // was, and it is stored for the next call.
  auto made = vision::cutout_mask(*world.library, photo, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, render::Mask(64, 48, 90));
  EXPECT_TRUE(fs::exists(folder / "subject_mask.png"));
  EXPECT_EQ(world.temp_folders_left(), 0);

  // From here on the photo has no subjects, so a People target finds nobody.
  subjects_answer = R"({"subjects":[]})";
  SetUp();
  library::Asset other = world.add_photo("q", 64, 48);
  std::vector<edit::EditOp> keep = {edit::EditOp::Background{.keep = Target{Target::People{}}}};
  // A keep target that finds nothing is an error here, where target_mask would return none. The
  // helper's cut-out is not used in its place, which would keep something the user did not pick.
  EXPECT_EQ(vision::cutout_mask(*world.library, other, keep).error(),
            CoreError(error::InvalidEdit{
                "the part to keep in front is not found in this photo; pick it again"}));
}

TEST_F(Masks, DepthFromTheFileElseTheModelMessage) {
  // The script's portrait answer says there is no depth, so the depth model is the next source,
  // and its absence gives the message below.
  auto missing = vision::depth_map(*world.library, photo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::core_error_text(missing.error()),
            "invalid edit: this photo has no portrait depth and the depth model is not here yet "
            "(49 MB); fetch it first");
  EXPECT_EQ(world.starts(), 1);  // the portrait job only
  // Planted after the failed call: a depth file in the folder is enough, whoever wrote it, and the
  // count stays at one.
  ASSERT_TRUE(image_io::save_png(folder / "depth.png", render::Mask(64, 48, 128)));
  auto maps = vision::depth_map(*world.library, photo);
  ASSERT_TRUE(maps);
  EXPECT_EQ(*maps->depth, render::Mask(64, 48, 128));
  // The portrait answer claimed a matte, but the script wrote no file for one, and the maps come
  // back without it.
  EXPECT_FALSE(maps->matte);
  EXPECT_EQ(world.starts(), 1);
}

TEST(CheckPatches, NamesTheFirstMissingFile) {
  vision::testing::World world;
  const fs::path patches = world.library->root() / "patches" / "p";
  fs::create_directories(patches);
  // The content is no picture. Since the error below names b.png and not a.png, the check goes by
  // the file's presence and does not decode it.
  std::ofstream(patches / "a.png") << "x";
  // A list without an erase operation has nothing to check and passes.
  EXPECT_TRUE(erase::check_patches(world.library->root(), "p", {}));
  std::vector<edit::EditOp> ops = {edit::EditOp::Erase{{{.file = "a.png"}, {.file = "b.png"}}}};
  EXPECT_EQ(erase::check_patches(world.library->root(), "p", ops).error(),
            CoreError(error::InvalidEdit{
                "erased spot b.png is not one of this photo's; erase again instead"}));
}

TEST(Segment, PromptTextAndLasso) {
  const edit::Point3 point{0.5f, 0.25f, 1};
  // Whole numbers keep their decimal, so label 1 is written as 1.0. The coordinates 0.5 and 0.25
  // are exact in binary, which keeps the expected text free of rounding tails.
  EXPECT_EQ(vision::prompt_text({&point, 1}), R"({"points":[[0.5,0.25,1.0]]})");
  // A triangle over the left half of 200 x 100: full inside, soft only just outside.
  const edit::Point2 triangle[] = {{0, 0}, {0.5f, 0.5f}, {0, 1}};
  // In pixels the corners are (0, 0), (100, 50) and (0, 100), so row 50 is filled from the left
  // edge to x = 100: column 10 is inside, column 150 outside.
  const render::Mask mask = lasso_mask(triangle, 200, 100);
  EXPECT_EQ(mask.values[50 * 200 + 10], 255);
  EXPECT_EQ(mask.values[50 * 200 + 150], 0);
  // Three points on one line enclose no area; the mask must stay blank, without even a soft
  // outline.
  const edit::Point2 line[] = {{0, 0.5f}, {0.5f, 0.5f}, {1, 0.5f}};
  EXPECT_EQ(lasso_mask(line, 20, 10), render::Mask(20, 10));
}

TEST(Segment, LassoFillsEvenOddInsideThePicture) {
  // Pixels in full must be exactly 255, those in soft strictly between 0 and 255, those in empty
  // exactly 0. That pins down where the soft edge lies, not only that there is one.
  struct Case {
    const char* name;
    std::vector<edit::Point2> lasso;
    std::uint32_t width, height;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> full, soft, empty;  // (x, y)
  } cases[] = {
      // Radius 1: row 25 is filled up to its outline at x = 51, soft only just outside.
      {"triangle", {{0, 0}, {0.5f, 0.5f}, {0, 1}}, 200, 100, {{10, 50}, {50, 25}, {1, 2}},
       {{52, 25}}, {{60, 25}, {150, 50}}},
      {"partly outside", {{-0.5f, 0}, {0.5f, 0}, {0.5f, 1}, {-0.5f, 1}}, 20, 10,
       {{0, 5}, {9, 5}}, {{10, 5}}, {{15, 5}}},
      // A bow tie crossing itself: even-odd keeps both wings, the crossing point between.
      {"self-crossing", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, 100, 100, {{2, 50}, {97, 50}}, {},
       {{50, 5}, {50, 95}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const render::Mask mask = lasso_mask(c.lasso, c.width, c.height);
    ASSERT_EQ(mask.width, c.width);
    // Values are stored row by row, so pixel (x, y) is at y * width + x.
    auto at = [&](std::pair<std::uint32_t, std::uint32_t> p) { return mask.values[p.second * c.width + p.first]; };
    for (auto p : c.full) EXPECT_EQ(at(p), 255) << p.first << "," << p.second;
    for (auto p : c.soft) EXPECT_TRUE(at(p) > 0 && at(p) < 255) << p.first << "," << p.second;
    for (auto p : c.empty) EXPECT_EQ(at(p), 0) << p.first << "," << p.second;
  }
}

TEST(Segment, PicksAreMappedBackToTheUneditedPhoto) {
  // Turned a quarter clockwise: a point (x, y) of the edited picture is (y, 1 - x) of the photo.
  const GeometryContext turned{{.quarter_turns = 1}, 400, 300};
  // All four corners are needed because a turn changes which one is smallest. They map to (0.1,
  // 0.8), (0.1, 0.4), (0.3, 0.8) and (0.3, 0.4), so the box runs from (0.1, 0.4) to (0.3, 0.8).
  const edit::Point2 corners[] = {{0.2f, 0.1f}, {0.6f, 0.1f}, {0.2f, 0.3f}, {0.6f, 0.3f}};
  const auto box = box_prompt(corners, turned);
  // The third value is the point's label: 2 for the box's smallest corner, 3 for its largest.
  EXPECT_EQ(box[0], (edit::Point3{0.1f, 0.4f, 2}));
  EXPECT_EQ(box[1], (edit::Point3{0.3f, 0.8f, 3}));
  // Unlike the box, the plain mapping keeps the order of its input: the first corner (0.2, 0.1)
  // becomes (0.1, 1 - 0.2).
  EXPECT_EQ(unmap_points(corners, turned)[0], (edit::Point2{0.1f, 0.8f}));

  const GeometryContext plain{{}, 400, 300};
  // Results are held to 0..1 and rounded to four decimals: 0.123456 becomes 0.1235, 1.5 becomes 1,
  // -0.2 becomes 0 and 0.00005 becomes 0.0001.
  const edit::Point2 picks[] = {{0.123456f, 1.5f}, {-0.2f, 0.00005f}};
  EXPECT_EQ(unmap_points(picks, plain), (std::vector<edit::Point2>{{0.1235f, 1}, {0, 0.0001f}}));
  // A NaN in one coordinate must not spoil the other axis: x still runs from 0.3 to 0.6.
  const edit::Point2 nan_pick[] = {{0.3f, std::nanf("")}, {0.6f, 0.7f}};
  const auto with_nan = box_prompt(nan_pick, plain);
  EXPECT_EQ(with_nan[0][0], 0.3f);
  EXPECT_EQ(with_nan[1][0], 0.6f);
}

TEST(Segment, TheModelFolderIsFoundOnlyWhereAllowed) {
  library::testing::TempDir dir;
  const fs::path app = dir.path() / "app/bin/lumetto";
  // All candidates exist at the start, and the test removes the preferred one each time, so every
  // answer shows the order of the search and not just that a folder can be found.
  for (const char* folder : {"app/Resources/models/sam2.1-tiny", "app/bin/models/sam2.1-tiny",
                             "app/models/sam2.1-tiny", "elsewhere/sam2.1-tiny", "empty"}) {
    fs::create_directories(dir.path() / folder);
  }
  // Paths compare element by element without being resolved, so the expected value has to keep the
  // ".." in it.
  EXPECT_EQ(vision::segment_model(nullptr, app), app.parent_path() / "../Resources/models/sam2.1-tiny");
  fs::remove_all(dir.path() / "app/Resources");
  EXPECT_EQ(vision::segment_model(nullptr, app), app.parent_path() / "models/sam2.1-tiny");
  fs::remove_all(dir.path() / "app/bin/models");
  EXPECT_EQ(vision::segment_model(nullptr, app), dir.path() / "app/models/sam2.1-tiny");
  // With neither a variable nor a program path there is nowhere to look.
  EXPECT_EQ(vision::segment_model(nullptr, std::nullopt), std::nullopt);
  // The variable, even empty, is the only place looked at.
  const std::string elsewhere = (dir.path() / "elsewhere").string();
  EXPECT_EQ(vision::segment_model(elsewhere.c_str(), app), dir.path() / "elsewhere/sam2.1-tiny");
  const std::string empty = (dir.path() / "empty").string();
  // app/models still holds the model at this point, so none here means there is no fall back from
  // a set variable to the app's folders.
  EXPECT_EQ(vision::segment_model(empty.c_str(), app), std::nullopt);
  EXPECT_EQ(vision::segment_model("", app), std::nullopt);
}

TEST(Segment, TheHelperIsAskedWithFiveArgumentsAndItsAnswerRead) {
  vision::testing::World world;
  fs::create_directories(world.file("models/sam2.1-tiny"));
  ::setenv("LUMETTO_MODELS", world.file("models").c_str(), 1);
  // The odd 8 x 6 size shows that segment_area returns the helper's picture as it is, without
  // fitting it to the proxy.
  ASSERT_TRUE(image_io::save_png(world.file("low.png"), render::Mask(8, 6, 77)));
  const std::string log = world.file("args").string();
  // The last line of output decides: text before the answer is skipped, text after it spoils it. A
  // low score of 0.01 is still accepted, while a score without done is no answer. The no_subject
  // error gets a fixed text without the helper's own message; the usage error has it appended.
  struct Case {
    std::string answer;  // the helper's output after it wrote the mask
    std::string result;  // "mask" or the failure's text
  } cases[] = {
      {R"({"done":true,"score":0.01})", "mask"},
      {R"(not an answer
{"done":true})", "mask"},
      {R"({"error":"no_subject","message":"x"})",
       "invalid edit: 이 사진에서는 배경과 구분되는 사람·물건을 찾지 못했어요. 풍경처럼 앞에 놓인 대상이 "
       "없는 사진은 배경을 지울 수 없어요."},
      {R"({"error":"usage","message":"the prompt must be"})", "invalid edit: 사진을 분석하지 못했어요: the prompt must be"},
      {R"({"score":0.5})", std::string(vision::kNoAnswer)},
      {R"({"done":true}
not an answer)", std::string(vision::kNoAnswer)},
  };
  const edit::Point3 point{0.5f, 0.25f, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The script logs one argument per line, copies the mask in every case and then prints the
    // answer, so a failure comes from the answer alone. The answer serves as printf's format
    // inside single quotes and so must hold neither a percent sign nor a single quote.
    world.fake_helper("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\ncp '" +
                      world.file("low.png").string() + "' \"$4\"\nprintf '" + c.answer + "\\n'");
    auto mask = vision::segment_area(world.file("proxy.jpg"), {&point, 1});
    if (c.result == "mask") {
      ASSERT_TRUE(mask) << error::debug_text(mask.error());
      EXPECT_EQ(*mask, render::Mask(8, 6, 77));
    } else {
      EXPECT_EQ(error::core_error_text(mask.error()), c.result);
    }
    // Each run overwrites the log, so these are the arguments of the current case; they are
    // checked for the failing answers too.
    std::ifstream in(log);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "segment");
    EXPECT_EQ(args[1], world.file("proxy.jpg").string());
    EXPECT_EQ(args[2], world.file("models/sam2.1-tiny").string());
    EXPECT_TRUE(args[3].ends_with("/mask.png"));
    EXPECT_EQ(args[4], R"({"points":[[0.5,0.25,1.0]]})");
    // The temporary folder has to go after a failure just as after a success.
    EXPECT_EQ(world.temp_folders_left(), 0);
  }
  // done without a readable mask file.
  world.fake_helper("echo '{\"done\":true}'");
  // A missing picture is told apart from a missing answer: an image error, not kNoAnswer.
  auto missing = vision::segment_area(world.file("proxy.jpg"), {&point, 1});
  EXPECT_TRUE(!missing && missing.error().is<ImageError>());
  ::setenv("LUMETTO_MODELS", world.file("nothing").c_str(), 1);
  // The script still says done without a mask, so getting this text and not the image error shows
  // that the model is looked for first.
  EXPECT_EQ(error::core_error_text(vision::segment_area(world.file("proxy.jpg"), {&point, 1}).error()),
            "영역을 고르는 모델(sam2.1-tiny)을 찾지 못했어요. 앱을 다시 설치해 주세요.");
  EXPECT_EQ(world.temp_folders_left(), 0);
  ::unsetenv("LUMETTO_MODELS");
}

TEST(Segment, TheRealHelperGivesAMaskOfTheProxysSize) {
  vision::testing::World world;
  world.counted_real_helper();
  ::setenv("LUMETTO_MODELS", (fs::path(lumetto::checkout::source_dir()) / "models").c_str(), 1);
  world.add_photo("p", 96, 64);
  Target area{Target::Area{{{0.75f, 0.5f, 1}}, std::nullopt}};
  // The variable is cleared directly after this call and before the assertions, because a failing
  // ASSERT leaves the test at once and would pass the setting on to later tests.
  auto mask = target_mask(*world.library, "p", area);
  ::unsetenv("LUMETTO_MODELS");
  // Two layers can be empty: the call may fail, or succeed without finding a part. The message
  // says which.
  ASSERT_TRUE(mask && *mask) << (mask ? "no mask" : error::debug_text(mask.error()));
  EXPECT_EQ((*mask)->width, 96u);
  EXPECT_EQ((*mask)->height, 64u);
  EXPECT_EQ(world.starts(), 1);
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST_F(Masks, MissingPartNotesNameTheLocalEditsWhosePartIsGone) {
  // Three operations, one note expected: the plain exposure has no part, the background exists in
  // any photo, and the script knows subjects 1 and 2 but not 3.
  library::testing::insert_edit(
      *world.library, "p", 1,
      R"({"ops":[{"op":"exposure","ev":0.2},)"
      R"({"op":"local","target":{"kind":"subjects","items":[{"index":3}]},"ops":[{"op":"exposure","ev":0.5}]},)"
      R"({"op":"local","target":{"kind":"background"},"ops":[{"op":"exposure","ev":-0.5}]}]})");
  auto notes = missing_part_notes(*world.library, "p");
  ASSERT_TRUE(notes) << error::debug_text(notes.error());
  EXPECT_EQ(*notes, std::vector<std::string>{"the part edit for subjects:3 was left out: that part is "
                                             "not found in the photo any more"});
  // A failing helper must surface as an error, not as a note: that people were not looked for does
  // not mean they are gone. Asset r shares the photo file but has its own id, so p's stored
  // subjects do not answer for it.
  world.fake_helper("exit 1");
  library::testing::insert_asset(*world.library, {.id = "r", .path = photo.path});
  library::testing::insert_edit(
      *world.library, "r", 1,
      R"({"ops":[{"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure","ev":0.5}]}]})");
  EXPECT_EQ(error::core_error_text(missing_part_notes(*world.library, "r").error()),
            std::string(vision::kNoAnswer));
  EXPECT_TRUE(missing_part_notes(*world.library, "nobody").error().is<error::AssetNotFound>());
}

// Face 1 with eyes and lips, face 2 (smaller) with no landmarks at all.
constexpr std::string_view kTwoFaces =
    R"({"faces":[{"bbox":[0.05,0.2,0.4,0.6],"landmarks":{)"
    R"("left_eye":[[0.1,0.3],[0.2,0.3],[0.2,0.36],[0.1,0.36]],)"
    R"("outer_lips":[[0.15,0.6],[0.35,0.6],[0.35,0.7],[0.15,0.7]]}},)"
    R"({"bbox":[0.6,0.2,0.3,0.5]}]})";

TEST(FacePartMask, ChosenFacesAreDrawnOnceAndCachedByTheirNumbers) {
  vision::testing::World world;
  const library::Asset photo = world.add_photo("p", 64, 48);
  world.fake_helper("echo '" + std::string(kTwoFaces) + "'");
  const fs::path folder = vision::render_folder(*world.library, "p");
  using Numbers = std::optional<std::vector<std::uint32_t>>;
  // The outer optional chooses the faces, none meaning all of them; the returned one is empty when
  // none of the chosen faces exists.
  auto parts = [&](Numbers numbers) {
    auto made = face_part_mask(*world.library, photo, numbers);
    EXPECT_TRUE(made) << error::debug_text(made.error());
    return made ? *made : std::nullopt;
  };
  // Turns fractions into a pixel by cutting off: (0.25, 0.65) is column 16, row 31.
  auto at = [](const library::SharedMask& m, float x, float y) {
    return m->values[static_cast<std::uint32_t>(y * 48) * 64 + static_cast<std::uint32_t>(x * 64)];
  };

  // There are only two faces, so number 3 alone gives no mask and must leave no file behind.
  EXPECT_EQ(parts(Numbers{{3}}), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / "skin_3.png"));

  auto all = parts(std::nullopt);
  ASSERT_TRUE(all);
  // The width of the widest face drawn, 0.4 against 0.3; with face 2 alone it is 0.3 further down.
  EXPECT_FLOAT_EQ(all->face_width, 0.4f);
  EXPECT_EQ(at(all->skin, 0.25f, 0.65f), 0);      // lips cut out
  EXPECT_LT(at(all->skin, 0.15f, 0.33f), 40);     // so is the eye, but for the blur
  EXPECT_NEAR(at(all->skin, 0.75f, 0.6f), 127, 2);  // grey keeps half; no lips to cut
  EXPECT_GT(at(all->eyes, 0.15f, 0.33f), 200);
  EXPECT_EQ(at(all->eyes, 0.75f, 0.4f), 0);       // no eye landmarks, no eyes
  EXPECT_TRUE(fs::exists(folder / "skin_all.png") && fs::exists(folder / "eyes_all.png"));

  // Numbers outside the faces still name the files; face 2 alone is drawn.
  auto second = parts(Numbers{{2, 5}});
  ASSERT_TRUE(second);
  EXPECT_FLOAT_EQ(second->face_width, 0.3f);
  // The middle of face 1, which was not asked for.
  EXPECT_EQ(at(second->skin, 0.25f, 0.5f), 0);
  EXPECT_TRUE(fs::exists(folder / "skin_2_5.png") && fs::exists(folder / "eyes_2_5.png"));

  // Both files there: read back without the proxy. One missing: both are made again.
  fs::remove(vision::proxy_path(*world.library, "p"));
  ASSERT_TRUE(parts(std::nullopt));
  EXPECT_FALSE(fs::exists(vision::proxy_path(*world.library, "p")));
  // The junk must not be read: with the eyes file missing the pair counts as absent, and the skin
  // file is replaced as well.
  ASSERT_TRUE(library::write_file_replacing(folder / "skin_2_5.png", std::string_view("junk")));
  fs::remove(folder / "eyes_2_5.png");
  auto again = parts(Numbers{{2, 5}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->skin, *second->skin);
  // Redrawing needs no new detection; one answer from the helper serves the whole test.
  EXPECT_EQ(world.starts(), 1);
}

// Pixels of the row from the first soft value to the first full one: 4 x the blur radius.
int soft_band(const library::SharedMask& m, std::uint32_t y) {
  const std::uint8_t* row = m->row(y);
  // Skin on grey tops out near half, so the row's own peak counts as full, not 255.
  const std::uint8_t peak = *std::max_element(row, row + m->width);
  const auto first = std::find_if(row, row + m->width, [](std::uint8_t v) { return v > 0; });
  return static_cast<int>(std::find(row, row + m->width, peak) - first);
}

TEST(FacePartMask, BlurRadiiFollowTheWidestFace) {
  vision::testing::World world;
  // Added once for its picture file. The cases below share that file under their own ids, so each
  // starts without stored faces and gets its own helper answer.
  world.add_photo("wide", 2048, 1536);
  struct Case {
    const char* id;
    float width;
    int skin_radius, eyes_radius;
  } cases[] = {{"a", 0.2f, 8, 2}, {"b", 0.05f, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const library::Asset photo = world.add_photo(c.id, 2048, 1536, world.file("wide.jpg"));
    // An eye a quarter of the face wide, on the face's upper third.
    const std::string w = std::to_string(c.width), right = std::to_string(0.41f + c.width / 4);
    world.fake_helper(R"(echo '{"faces":[{"bbox":[0.4,0.3,)" + w +
                      R"(,0.3],"landmarks":{"left_eye":[[0.41,0.39],[)" + right + ",0.39],[" +
                      right + ",0.41],[0.41,0.41]]}}]}'");
    auto parts = face_part_mask(*world.library, photo, std::nullopt);
    ASSERT_TRUE(parts && *parts) << (parts ? "" : error::debug_text(parts.error()));
    // The centre rows of the face and of the eye.
    EXPECT_NEAR(soft_band((*parts)->skin, 691), 4 * c.skin_radius, 2);
    EXPECT_NEAR(soft_band((*parts)->eyes, 614), 4 * c.eyes_radius, 2);
  }
}

TEST(MatchSubject, SameNumberThenBestOverlap) {
  const NumberedBox entries[] = {{1, {0.1f, 0.1f, 0.2f, 0.2f}}, {2, {0.7f, 0.7f, 0.2f, 0.2f}},
                                 {3, {0.1f, 0.1f, 0.2f, 0.2f}}};
  // Box 2 does not overlap the stored box, while 1 and 3 match it equally well; the later entry
  // wins the tie.
  EXPECT_EQ(match_subject({.index = 2, .bbox = edit::Rect{0.1f, 0.1f, 0.2f, 0.2f}}, entries), 3u);
  // The same tie, but now the stored number is one of the two, and it takes precedence.
  EXPECT_EQ(match_subject({.index = 1, .bbox = edit::Rect{0.1f, 0.1f, 0.2f, 0.2f}}, entries), 1u);
  EXPECT_EQ(match_subject({.index = 4}, entries), std::nullopt);
  // Without a stored box the number alone decides; an unknown number, as above, finds nothing.
  EXPECT_EQ(match_subject({.index = 2}, entries), 2u);
  // Number 2 exists, but the stored box touches none of the entries, so the number is not trusted.
  EXPECT_EQ(match_subject({.index = 2, .bbox = edit::Rect{0.4f, 0.4f, 0.1f, 0.1f}}, entries),
            std::nullopt);
}

}  // namespace
}  // namespace lumetto::subjects
