// cutout and subjects, through the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "helpers/vision/seeding/seeding.h"
#include "helpers/vision/test_pictures.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

using nlohmann::json;

// Eileen Collins' face in astronaut.jpg (512 x 512), eyes to chin.
const cv::Rect kFace(190, 90, 70, 80);

// Returns the share of region whose mask value is at least 128. Reading unchanged keeps the stored
// format, so a missing file, or one with colour, alpha or 16 bits, gives 0 and fails the caller's
// bound. The region must lie inside the mask, or OpenCV throws. For kFace, 70 x 80 = 5600 pixels,
// so a share above 0.9 needs more than 5040 of them.
double shareCovered(const std::string& mask_path, const cv::Rect& region) {
  cv::Mat mask = cv::imread(mask_path, cv::IMREAD_UNCHANGED);
  if (mask.empty() || mask.type() != CV_8UC1) return 0;
  return cv::countNonZero(mask(region) >= 128) / double(region.area());
}

using testing::fourDecimals;

TEST(SubjectsTest, APortraitHasAPersonWhoseMaskCoversTheFace) {
  testing::TempFolder folder;
  // The test itself makes neither out nor out/a, so the program has to create both levels.
  testing::Run run =
      testing::runVision({"subjects", testing::testdata("astronaut.jpg"), folder.file("out/a")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  json answer = json::parse(run.out);
  EXPECT_EQ(answer["width"], 512);
  EXPECT_EQ(answer["height"], 512);
  const json& subjects = answer["subjects"];
  ASSERT_FALSE(subjects.empty());
  bool covered = false;
  int last = 0;
  for (const json& subject : subjects) {
    int instance = subject["instance"];
    // Instance numbers must start at 1 or higher and rise strictly: 1, 3 passes, while 0 or a
    // repeated 2 fails. Each number also names its mask file, so a repeat would point two subjects
    // at one mask.
    EXPECT_GT(instance, last);
    last = instance;
    std::string mask = folder.file("out/a/mask_" + std::to_string(instance) + ".png");
    cv::Mat gray = cv::imread(mask, cv::IMREAD_UNCHANGED);
    // Stops the test before shareCovered crops the mask, since kFace reaches to column 260 and row
    // 170.
    ASSERT_EQ(gray.size(), cv::Size(512, 512)) << mask;
    for (double value : subject["bbox"]) EXPECT_TRUE(fourDecimals(value));
    EXPECT_TRUE(fourDecimals(subject["area"]));
    EXPECT_GT(subject["area"].get<double>(), 0);
    EXPECT_LE(subject["labels"].size(), 8u);
    EXPECT_FALSE(subject["animal"]) << run.out;  // the cat-face cascades once fired on the suit
    // One subject must meet both conditions: a person whose mask misses the face does not count,
    // nor does a mask over the face that belongs to no person.
    if (subject["person"] && shareCovered(mask, kFace) > 0.9) covered = true;
  }
  EXPECT_TRUE(covered) << run.out;
}

TEST(SubjectsTest, ACatPhotoHasAnAnimal) {
  testing::TempFolder folder;
  testing::Run run =
      testing::runVision({"subjects", testing::testdata("chelsea.jpg"), folder.file("out")});
  ASSERT_EQ(run.status, 0) << run.out;
  json answer = json::parse(run.out);
  EXPECT_EQ(answer["width"], 451);
  EXPECT_EQ(answer["height"], 300);
  bool animal = false;
  for (const json& subject : answer["subjects"]) {
    EXPECT_FALSE(subject["person"]);
    if (subject["animal"]) {
      animal = true;
      // Must stop the test here, because indexing an empty const array on the next lines is
      // undefined. The order of the labels matters too: cat has to come first.
      ASSERT_FALSE(subject["labels"].empty());
      EXPECT_EQ(subject["labels"][0]["id"], "cat");
    }
  }
  EXPECT_TRUE(animal) << run.out;
}

TEST(SubjectsTest, APlainWallHasNoSubject) {
  testing::TempFolder folder;
  std::string wall = folder.file("wall.png");
  testing::writePlainWall(wall, 640, 480);

  testing::Run listed = testing::runVision({"subjects", wall, folder.file("out")});
  EXPECT_EQ(listed.status, 0);
  // Compared as text, since parsing into json would sort the keys and drop the final newline,
  // hiding a change in either.
  EXPECT_EQ(listed.out, "{\"subjects\":[],\"width\":640,\"height\":480}\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder.file("out")));
  EXPECT_TRUE(std::filesystem::is_empty(folder.file("out")));

  testing::Run cut = testing::runVision({"cutout", wall, folder.file("cut.png")});
  // Finding nothing is a normal answer with status 0 for subjects, but an error for cutout, which
  // then must leave no output file behind.
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out,
            R"({"error":"no_subject","message":"no subject was found in front of a background"})"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(folder.file("cut.png")));
}

// Bricks, gravel and grass show the same colours in the same shares everywhere: a cut through
// them follows the noise, and no piece of them is a subject (from copies of a library
// preview's size, which cost less).
TEST(SubjectsTest, TexturesHaveNoSubject) {
  testing::TempFolder folder;
  for (const char* name : {"subjects/brick.jpg", "subjects/gravel.jpg", "subjects/grass.jpg"}) {
    SCOPED_TRACE(name);
    std::string copy = folder.file("texture.png");
    // Saved as PNG so that no second JPEG compression alters the texture after the reduction.
    ASSERT_TRUE(cv::imwrite(copy, reducedCopy(cv::imread(testing::testdata(name)), 320)));
    testing::Run listed = testing::runVision({"subjects", copy, folder.file("out")});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(testing::jqHolds(listed.out, ".subjects == []")) << listed.out;
  }
}

// On a faded print GrabCut joins the ewe in front to the flock behind her, which has her
// colours: her subject must be cut free of the flock and keep her shadowed underside.
TEST(SubjectsTest, TheEweInFrontIsCutFreeOfTheFlockBehind) {
  testing::TempFolder folder;
  testing::Run run =
      testing::runVision({"subjects", testing::testdata("subjects/sheep.jpg"), folder.file("out")});
  ASSERT_EQ(run.status, 0) << run.out;
  cv::Mat hand =
      cv::imread(testing::testdata("subjects/sheep_mask.png"), cv::IMREAD_GRAYSCALE) >= 128;
  cv::Mat found(hand.size(), CV_8U, cv::Scalar(0));
  json answer = json::parse(run.out);
  for (const json& subject : answer["subjects"]) {
    std::string mask =
        folder.file("out/mask_" + std::to_string(subject["instance"].get<int>()) + ".png");
    cv::Mat gray = cv::imread(mask, cv::IMREAD_GRAYSCALE);
    // The union below needs equal sizes, as OpenCV throws on a mismatch.
    ASSERT_EQ(gray.size(), hand.size()) << mask;
    found |= gray >= 128;
  }
  double both = cv::countNonZero(found & hand);
  EXPECT_GE(both / cv::countNonZero(hand), 0.7) << run.out;
  // The two shares catch opposite errors: a union spilling over the flock can pass the first, a
  // small piece of the ewe the second. With 10000 hand pixels, 12000 found and 8000 shared, they
  // are 0.8 and 0.67, so this one fails. The max keeps an empty union from dividing by zero.
  EXPECT_GE(both / std::max(1, cv::countNonZero(found)), 0.7) << run.out;
}

TEST(SubjectsTest, AFileInPlaceOfTheFolderIsRefused) {
  testing::TempFolder folder;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(folder.file("taken")) << "x";
  testing::Run run =
      testing::runVision({"subjects", testing::testdata("chelsea.jpg"), folder.file("taken")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, R"({"error":"file","message":"the output folder could not be made"})"
                     "\n");
}

// Too small for the detectors: every job still answers, with nothing found.
TEST(SubjectsTest, TinyPicturesHaveNothingInThem) {
  testing::TempFolder folder;
  // The last two sizes are small on one side only, 451 x 4 and 30 x 900, so a long other side must
  // not cause a failure either.
  for (cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(451, 4), cv::Size(30, 900)}) {
    std::string path = folder.file("tiny.png");
    cv::imwrite(path, cv::Mat(size, CV_8UC3, cv::Scalar(40, 90, 200)));
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    testing::Run listed = testing::runVision({"subjects", path, folder.file("out")});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(testing::jqHolds(listed.out, ".subjects == []")) << listed.out;
    testing::Run framed = testing::runVision({"framing", path});
    EXPECT_EQ(framed.status, 0);
    EXPECT_TRUE(testing::jqHolds(framed.out, ".horizon == null and .attention == []"))
        << framed.out;
    EXPECT_EQ(testing::runVision({"cutout", path, folder.file("cut.png")}).status, 1);
  }
}

TEST(CutoutTest, ThePortraitCutOutHoldsTheFace) {
  testing::TempFolder folder;
  testing::Run run =
      testing::runVision({"cutout", testing::testdata("astronaut.jpg"), folder.file("cut.png")});
  ASSERT_EQ(run.status, 0) << run.out;
  json answer = json::parse(run.out);
  EXPECT_EQ(answer["done"], true);
  EXPECT_EQ(answer["width"], 512);
  EXPECT_EQ(answer["height"], 512);
  EXPECT_GE(answer["count"].get<int>(), 1);
  // shareCovered gives 0 for anything but a single 8-bit channel, so this also requires the cutout
  // to be a gray mask and not a colour picture with alpha.
  EXPECT_GT(shareCovered(folder.file("cut.png"), kFace), 0.9);
}

}  // namespace
}  // namespace lumetto::vision_helper
