// faces and framing, through the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "helpers/vision/test_pictures.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

using nlohmann::json;

using testing::fourDecimals;

TEST(FacesTest, APortraitHasOneFaceWithAllTenRegionsInsideItsBox) {
  testing::Run run = testing::runVision({"faces", testing::testdata("astronaut.jpg")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  json answer = json::parse(run.out);
  ASSERT_EQ(answer["faces"].size(), 1u) << run.out;
  const json& face = answer["faces"][0];
  std::vector<double> box = face["bbox"];
  ASSERT_EQ(box.size(), 4u);
  for (double value : box) EXPECT_TRUE(fourDecimals(value)) << value;
  // Eileen Collins' face sits left of the centre in the upper third.
  EXPECT_GT(box[0], 0.25);
  EXPECT_LT(box[0] + box[2], 0.65);
  EXPECT_LT(box[1] + box[3], 0.45);
  EXPECT_LT(std::abs(face["roll"].get<double>()), 0.2);
  EXPECT_LT(std::abs(face["yaw"].get<double>()), 0.5);

  const std::vector<std::string> regions = {
      "face_contour", "left_eye",   "right_eye", "left_eyebrow", "right_eyebrow",
      "outer_lips",   "inner_lips", "nose",      "left_pupil",   "right_pupil"};
  ASSERT_EQ(face["landmarks"].size(), regions.size());
  for (const std::string& region : regions) {
    ASSERT_TRUE(face["landmarks"].contains(region)) << region;
    const json& points = face["landmarks"][region];
    EXPECT_FALSE(points.empty()) << region;
    for (const json& point : points) {
      double x = point[0], y = point[1];
      EXPECT_TRUE(fourDecimals(x) && fourDecimals(y));
      EXPECT_GE(x, box[0] - 1e-4) << region;
      EXPECT_LE(x, box[0] + box[2] + 1e-4) << region;
      EXPECT_GE(y, box[1] - 1e-4) << region;
      EXPECT_LE(y, box[1] + box[3] + 1e-4) << region;
    }
  }
  EXPECT_EQ(face["landmarks"]["left_pupil"].size(), 1u);
  // The person's left eye is on the picture's right.
  EXPECT_GT(face["landmarks"]["left_pupil"][0][0].get<double>(),
            face["landmarks"]["right_pupil"][0][0].get<double>());
}

// The cameraman looks three-quarter away: the profile cascade finds him with and without the
// mirrored copy, and that is still one face.
TEST(FacesTest, AFaceTurnedPartWayIsOneFace) {
  testing::Run run = testing::runVision({"faces", testing::testdata("subjects/cameraman.jpg")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(json::parse(run.out)["faces"].size(), 1u) << run.out;
}

// The profile cascade alone finds a face in each of these (a leaf, a window, a sweet); with
// nothing else on that place to agree, none is a face.
TEST(FacesTest, AProfileHitWithoutASecondCueIsNoFace) {
  for (const char* photo :
       {"subjects/plant.jpg", "subjects/building.jpg", "subjects/smarties.jpg"}) {
    SCOPED_TRACE(photo);
    testing::Run run = testing::runVision({"faces", testing::testdata(photo)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"faces\":[]}\n");
  }
}

TEST(FacesTest, APictureWithoutFacesAnswersAnEmptyList) {
  testing::TempFolder folder;
  testing::writePlainWall(folder.file("wall.png"), 640, 480);
  testing::Run run = testing::runVision({"faces", folder.file("wall.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"faces\":[]}\n");
}

// A horizon rising to the right is turned counter-clockwise; the answer is the turn back.
TEST(FramingTest, TiltedHorizonsGiveTheirAngleNegated) {
  testing::TempFolder folder;
  for (double degrees : {5.0, -5.0, 0.0}) {
    std::string path = folder.file("horizon.png");
    testing::writeHorizon(path, degrees);
    testing::Run run = testing::runVision({"framing", path});
    ASSERT_EQ(run.status, 0) << run.out;
    json answer = json::parse(run.out);
    ASSERT_TRUE(answer["horizon"].is_number()) << degrees << " " << run.out;
    EXPECT_NEAR(answer["horizon"].get<double>(), -degrees, 1.0) << run.out;
    EXPECT_TRUE(answer["attention"].is_array());
  }
}

TEST(FramingTest, APlainWallHasNoHorizon) {
  testing::TempFolder folder;
  testing::writePlainWall(folder.file("wall.png"), 640, 480);
  testing::Run run = testing::runVision({"framing", folder.file("wall.png")});
  ASSERT_EQ(run.status, 0);
  json answer = json::parse(run.out);
  EXPECT_TRUE(answer.contains("horizon") && answer["horizon"].is_null()) << run.out;
  EXPECT_TRUE(answer["attention"].is_array());
}

TEST(FramingTest, AttentionComesHighestConfidenceFirst) {
  testing::Run run = testing::runVision({"framing", testing::testdata("astronaut.jpg")});
  ASSERT_EQ(run.status, 0);
  json attention = json::parse(run.out)["attention"];
  ASSERT_FALSE(attention.empty()) << run.out;
  for (std::size_t i = 0; i < attention.size(); ++i) {
    EXPECT_EQ(attention[i]["bbox"].size(), 4u);
    if (i > 0) {
      EXPECT_GE(attention[i - 1]["confidence"], attention[i]["confidence"]);
    }
  }
}

}  // namespace
}  // namespace lumetto::vision_helper
