// The subjects job over everyday photos with hand-made masks of their main subject
// (testdata/subjects/, see the README there): the union of the subject masks must cover most
// of the hand mask and stay mostly on it; portraits must show their faces. Some twenty runs
// of the program cost minutes under the sanitizers, so it runs on request:
// vision_helper_tests --gtest_also_run_disabled_tests --gtest_filter='*Evaluation*'
// (best from a build without sanitizers).
// The findings must also hold on the copies a photo meets on its way into a library
// (lossless, JPEG 95 and 75, half size, a crop): that table runs always, in process, from a
// copy of at most 320 pixels (some 140 runs, about 6 CPU minutes under the sanitizers, a test
// a photo so the shares of the program split them). From the photo as stored (400 to 640
// pixels, the sizes of a library's previews) it costs twice that, so it runs by hand:
// vision_helper_tests --gtest_also_run_disabled_tests --gtest_filter='*Stored*'
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <tuple>

#include "helpers/vision/seeding/margins.h"
#include "helpers/vision/subcommands.h"
#include "helpers/vision/test_pictures.h"
#include "helpers/vision/test_support.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

using nlohmann::json;

// What a photo must show of people and animals: kNone for photos without any.
enum class Holds { kNone, kPerson, kAnimal, kEither };

struct Photo {
  const char* name;  // under testdata/; its mask is subjects/<stem>_mask.png
  const char* category;
  bool subject;  // false: a landscape or a wall, which may give no subject
  bool face;     // a frontal or three-quarter portrait
  Holds holds;   // kEither: an animal no detector knows, neither required nor ruled out
};

const Photo kPhotos[] = {
    {"astronaut.jpg", "people", true, true, Holds::kPerson},
    {"subjects/astronaut_gray.jpg", "people", true, true, Holds::kPerson},
    {"subjects/hopper.jpg", "people", true, true, Holds::kPerson},
    {"subjects/cameraman.jpg", "people", true, true, Holds::kPerson},
    {"chelsea.jpg", "animals", true, false, Holds::kAnimal},
    {"subjects/raccoon.jpg", "animals", true, false, Holds::kEither},
    {"subjects/horse.jpg", "animals", true, false, Holds::kEither},
    {"subjects/sheep.jpg", "animals", true, false, Holds::kEither},
    {"subjects/clock.jpg", "objects, plain background", true, false, Holds::kNone},
    {"subjects/allium.jpg", "objects, plain background", true, false, Holds::kNone},
    {"subjects/acanthus.jpg", "objects, plain background", true, false, Holds::kNone},
    {"subjects/rocket.jpg", "objects, plain background", true, false, Holds::kNone},
    {"subjects/coffee.jpg", "objects, busy background", true, false, Holds::kNone},
    {"subjects/airplane.jpg", "objects, busy background", true, false, Holds::kNone},
    {"subjects/cabin.jpg", "objects, busy background", true, false, Holds::kNone},
    {"subjects/alps.jpg", "no single subject", false, false, Holds::kNone},
    {"subjects/canyon.jpg", "no single subject", false, false, Holds::kEither},
    {"subjects/boats.jpg", "no single subject", false, false, Holds::kEither},
    {"subjects/brick.jpg", "no single subject", false, false, Holds::kNone},
    {"subjects/grass.jpg", "no single subject", false, false, Holds::kNone},
    {"wall.png", "no single subject", false, false, Holds::kNone},  // written by the test
    {"subjects/fruits.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/smarties.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/aloe.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/plant.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/leuven.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/building.jpg", "no person or animal", false, false, Holds::kNone},
    {"subjects/gravel.jpg", "no person or animal", false, false, Holds::kNone},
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

// The copies a photo meets on its way into a library, made from the photo as stored and from
// a copy of at most 320 pixels (kStored: the photo itself).
constexpr int kStored = 0;

std::string sizeName(int side) { return side == kStored ? "stored" : std::to_string(side); }

struct Variant {
  const char* name;
  const char* file;
  int quality;        // JPEG quality; 0 for PNG
  double scale;       // of the size
  double crop;        // share cut off the left and the top
};

const Variant kVariants[] = {
    {"lossless", "v.png", 0, 1, 0}, {"jpeg 95", "v.jpg", 95, 1, 0}, {"jpeg 75", "v.jpg", 75, 1, 0},
    {"half", "v.png", 0, 0.5, 0},   {"crop", "v.png", 0, 1, 0.02},
};

// What a run found: whether a subject holds a person or an animal, the labels, and the share
// of the picture the subjects cover together.
struct Finding {
  bool person = false;
  bool animal = false;
  std::set<std::string> labels;
  double area = 0;
};

std::string described(const Finding& finding) {
  std::string text = finding.person ? "P" : "-";
  text += finding.animal ? "A " : "- ";
  for (const std::string& label : finding.labels) text += label + ",";
  if (!finding.labels.empty()) text.pop_back();
  char area[16];
  std::snprintf(area, sizeof area, " %.3f", finding.area);
  return text + area;
}

cv::Mat variantOf(const cv::Mat& photo, const Variant& variant) {
  cv::Mat picture = photo;
  if (variant.crop > 0) {
    int left = int(std::lround(variant.crop * photo.cols));
    int top = int(std::lround(variant.crop * photo.rows));
    picture = photo(cv::Rect(left, top, photo.cols - left, photo.rows - top)).clone();
  }
  if (variant.scale != 1) {
    cv::resize(picture, picture, cv::Size(), variant.scale, variant.scale, cv::INTER_AREA);
  }
  return picture;
}

Finding findingOf(const std::string& path, const std::string& folder) {
  std::vector<std::string> args{path, folder};
  std::filesystem::remove_all(folder);
  Reply reply = subjects(args);
  EXPECT_TRUE(reply.ok());
  Finding finding;
  if (!reply.ok()) return finding;
  const Answer& answer = reply.value();
  cv::Mat all(answer["height"].get<int>(), answer["width"].get<int>(), CV_8U, cv::Scalar(0));
  for (const Answer& subject : answer["subjects"]) {
    finding.person = finding.person || subject["person"].get<bool>();
    finding.animal = finding.animal || subject["animal"].get<bool>();
    for (const Answer& label : subject["labels"]) finding.labels.insert(label["id"]);
    std::string mask =
        folder + "/mask_" + std::to_string(subject["instance"].get<int>()) + ".png";
    all |= cv::imread(mask, cv::IMREAD_GRAYSCALE) >= 128;
  }
  finding.area = cv::countNonZero(all) / double(all.total());
  return finding;
}

bool sameLabels(const Finding& found, const Finding& first) {
  return found.person == first.person && found.animal == first.animal &&
         found.labels == first.labels;
}

// The area may move by 0.05 of the picture or 15 % of itself.
bool sameArea(const Finding& found, const Finding& first) {
  double moved = std::abs(found.area - first.area);
  return moved <= 0.05 || moved <= 0.15 * first.area;
}

// The measures of a photo's copies nearest each rule's threshold: "below < threshold <= above".
void printMargins(const std::string& photo, const MarginCollector& collected) {
  for (const auto& [rule, margin] : collected.margins()) {
    char below[24] = "-", above[24] = "-";
    if (margin.below) std::snprintf(below, sizeof below, "%.4g", *margin.below);
    if (margin.above) std::snprintf(above, sizeof above, "%.4g", *margin.above);
    std::printf("  margin %-28s %-30s %10s < %-8.4g <= %s\n", photo.c_str(), rule.c_str(), below,
                margin.threshold, above);
  }
}

// Each photo's row: every copy's labels (P person, A animal) and the area its subjects cover,
// marked with * where it moved past its bound from the lossless copy's, then each rule's
// margins over the copies. The labels must hold on every copy, and photos without people or
// animals show none; the area bound is marked, not yet held. One test a photo, so the shares
// of the test program split the table.
class FindingsHold : public ::testing::TestWithParam<std::tuple<Photo, int>> {};

TEST_P(FindingsHold, OnEveryEncoding) {
  const auto& [photo, side] = GetParam();
  testing::TempFolder folder;
  std::string path = folder.file("wall.png");
  if (photo.name == std::string("wall.png")) {
    testing::writePlainWall(path, 640, 480);
  } else {
    path = testing::testdata(photo.name);
  }
  cv::Mat original = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(original.empty());
  cv::Mat small = side == kStored ? original : reducedCopy(original, side);
  std::vector<Finding> findings;
  std::string row;
  MarginCollector margins;
  for (const Variant& variant : kVariants) {
    std::string file = folder.file(variant.file);
    std::vector<int> options;
    if (variant.quality > 0) options = {cv::IMWRITE_JPEG_QUALITY, variant.quality};
    ASSERT_TRUE(cv::imwrite(file, variantOf(small, variant), options));
    findings.push_back(findingOf(file, folder.file("out")));
    bool held = sameArea(findings.back(), findings.front());
    char cell[64];
    std::snprintf(cell, sizeof cell, " | %-8s %-18s", variant.name,
                  (described(findings.back()) + (held ? "" : "*")).c_str());
    row += cell;
  }
  std::string title = photo.name;
  title.append(" @").append(sizeName(side));
  std::printf("%-36s%s\n", title.c_str(), row.c_str());
  printMargins(title, margins);
  std::fflush(stdout);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    SCOPED_TRACE(kVariants[i].name);
    EXPECT_TRUE(sameLabels(findings[i], findings[0]))
        << described(findings[i]) << " beside " << described(findings[0]);
    switch (photo.holds) {
      case Holds::kNone:
        EXPECT_FALSE(findings[i].person || findings[i].animal);
        break;
      case Holds::kPerson:
        EXPECT_TRUE(findings[i].person);
        EXPECT_FALSE(findings[i].animal);
        break;
      case Holds::kAnimal:
        EXPECT_TRUE(findings[i].animal);
        EXPECT_FALSE(findings[i].person);
        break;
      case Holds::kEither:
        break;
    }
  }
}

std::string photoName(const ::testing::TestParamInfo<std::tuple<Photo, int>>& info) {
  const auto& [photo, side] = info.param;
  std::string name = std::filesystem::path(photo.name).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.append("_").append(sizeName(side));
}

INSTANTIATE_TEST_SUITE_P(SubjectsEvaluation, FindingsHold,
                         ::testing::Combine(::testing::ValuesIn(kPhotos), ::testing::Values(320)),
                         photoName);
INSTANTIATE_TEST_SUITE_P(DISABLED_SubjectsEvaluationStored, FindingsHold,
                         ::testing::Combine(::testing::ValuesIn(kPhotos),
                                            ::testing::Values(kStored)),
                         photoName);

}  // namespace
}  // namespace lumetto::vision_helper
