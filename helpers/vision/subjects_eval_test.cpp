// The subjects job over everyday photos with hand-made masks of their main subject
// (testdata/subjects/, see the README there): the union of the subject masks must cover most
// of the hand mask and stay mostly on it; portraits must show their faces. Some twenty runs
// of the program cost minutes under the sanitizers, so it runs on request:
// vision_helper_tests --gtest_also_run_disabled_tests --gtest_filter='*Evaluation*'
// (best from a build without sanitizers).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "helpers/vision/test_pictures.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

using nlohmann::json;

struct Photo {
  const char* name;  // under testdata/; its mask is subjects/<stem>_mask.png
  const char* category;
  bool subject;  // false: a landscape or a wall, which may give no subject
  bool face;     // a frontal or three-quarter portrait
};

const Photo kPhotos[] = {
    {"astronaut.jpg", "people", true, true},
    {"subjects/astronaut_gray.jpg", "people", true, true},
    {"subjects/hopper.jpg", "people", true, true},
    {"subjects/cameraman.jpg", "people", true, true},
    {"chelsea.jpg", "animals", true, false},
    {"subjects/raccoon.jpg", "animals", true, false},
    {"subjects/horse.jpg", "animals", true, false},
    {"subjects/sheep.jpg", "animals", true, false},
    {"subjects/clock.jpg", "objects, plain background", true, false},
    {"subjects/allium.jpg", "objects, plain background", true, false},
    {"subjects/acanthus.jpg", "objects, plain background", true, false},
    {"subjects/rocket.jpg", "objects, plain background", true, false},
    {"subjects/coffee.jpg", "objects, busy background", true, false},
    {"subjects/airplane.jpg", "objects, busy background", true, false},
    {"subjects/cabin.jpg", "objects, busy background", true, false},
    {"subjects/alps.jpg", "no single subject", false, false},
    {"subjects/canyon.jpg", "no single subject", false, false},
    {"subjects/boats.jpg", "no single subject", false, false},
    {"subjects/brick.jpg", "no single subject", false, false},
    {"subjects/grass.jpg", "no single subject", false, false},
    {"wall.png", "no single subject", false, false},  // written by the test
};

std::string maskOf(const std::string& name) {
  std::string stem = std::filesystem::path(name).stem().string();
  return testing::testdata("subjects/" + stem + "_mask.png");
}

struct Score {
  double covered = 0;  // share of the hand mask inside the union
  double outside = 0;  // share of the union off the hand mask
  double iou = 0;
};

Score scoreOf(const cv::Mat& found, const cv::Mat& hand) {
  double both = cv::countNonZero(found & hand), any = cv::countNonZero(found | hand);
  double found_pixels = cv::countNonZero(found), hand_pixels = cv::countNonZero(hand);
  return {hand_pixels > 0 ? both / hand_pixels : 0, found_pixels > 0 ? 1 - both / found_pixels : 0,
          any > 0 ? both / any : 0};
}

TEST(SubjectsEvaluation, DISABLED_EverydayPhotosShowTheirMainSubject) {
  testing::TempFolder folder;
  testing::writePlainWall(folder.file("wall.png"), 640, 480);
  std::map<std::string, std::pair<double, int>> by_category;
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.name);
    std::string path = photo.name == std::string("wall.png") ? folder.file("wall.png")
                                                             : testing::testdata(photo.name);
    std::string out = folder.file(std::string("out/") + photo.name);
    testing::Run run = testing::runVision({"subjects", path, out});
    ASSERT_EQ(run.status, 0) << run.out;
    json answer = json::parse(run.out);
    cv::Mat found(answer["height"].get<int>(), answer["width"].get<int>(), CV_8U, cv::Scalar(0));
    bool person = false;
    for (const json& subject : answer["subjects"]) {
      cv::Mat mask =
          cv::imread(out + "/mask_" + std::to_string(subject["instance"].get<int>()) + ".png",
                     cv::IMREAD_GRAYSCALE);
      ASSERT_EQ(mask.size(), found.size());
      found |= mask >= 128;
      person = person || subject["person"].get<bool>();
    }
    Score score;
    if (photo.subject) {
      cv::Mat hand = cv::imread(maskOf(photo.name), cv::IMREAD_GRAYSCALE);
      ASSERT_EQ(hand.size(), found.size());
      score = scoreOf(found, hand >= 128);
      EXPECT_GE(score.covered, 0.7);
      EXPECT_LE(score.outside, 0.3);
      by_category[photo.category].first += score.iou;
      ++by_category[photo.category].second;
    }
    bool faces = false;
    if (photo.face) {
      testing::Run listed = testing::runVision({"faces", path});
      faces = testing::jqHolds(listed.out, ".faces | length > 0");
      EXPECT_TRUE(faces) << listed.out;
      EXPECT_TRUE(person) << run.out;
    }
    std::printf("%-30s %-26s subjects %zu  covered %.2f  outside %.2f  IoU %.2f%s\n", photo.name,
                photo.category, answer["subjects"].size(), score.covered, score.outside, score.iou,
                photo.face ? (faces ? "  face" : "  no face") : "");
  }
  for (const auto& [category, sum] : by_category) {
    std::printf("mean IoU %-26s %.3f (%d photos)\n", category.c_str(), sum.first / sum.second,
                sum.second);
  }
}

}  // namespace
}  // namespace lumetto::vision_helper
