// Segmentation and the model runs, through the real program and tiny ONNX models made here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/testing/checkout.h"
#include "helpers/vision/command_line.h"
#include "helpers/vision/model_runs.h"
#include "helpers/vision/portrait.h"
#include "helpers/vision/segment.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

namespace fs = std::filesystem;
using testing::jqHolds;
using testing::runVision;
using testing::TempFolder;
using testing::testdata;

// The raw literals keep their backslashes, so the quotes inside the message are expected escaped,
// as they stand in the JSON text. Tests compare this with the whole output, closing newline
// included.
const std::string kPromptFailure =
    R"({"error":"usage","message":"the prompt must be {\"points\":[[x, y, label], ...]} with 1 )"
    R"(to 16 points"})"
    "\n";

// The tiny models, made once for all tests.
const fs::path& models() {
  // A static object, not a leaked one, so the folder goes away when the tests end.
  static const TempFolder folder;
  // The static runs the script on the first call alone, and the folder is declared above it so
  // that the script has somewhere to write. A failed run is reported in whichever test asks first;
  // later tests get the same folder without a second attempt.
  static const bool made = [] {
    testing::Run run = testing::runProgram(
        {"/usr/bin/python3",
         lumetto::checkout::source_dir() + "/helpers/vision/make_test_models.py",
         folder.path().string()});
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and the lambda must
    // return a bool.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0;
  }();
  (void)made;
  return folder.path();
}

std::string model(const std::string& name) { return (models() / name).string(); }

// Taken from the source tree as it stands, with no compile step before it, unlike the erasing
// package that the inpainting tests compile first.
std::string shippedSegmentation() {
  return lumetto::checkout::source_dir() + "/models/sam2.1-tiny";
}

// A soft grey wall with a red disc of radius 70 around (230, 140).
std::string writeDisc(const TempFolder& folder) {
  cv::Mat picture(300, 400, CV_8UC3, cv::Scalar(190, 185, 180));
  // Colours are in OpenCV's blue, green, red order, so (40, 50, 200) is red. The smoothed outline
  // mixes disc and wall, which is why tests should not judge the pixels right at radius 70.
  cv::circle(picture, {230, 140}, 70, cv::Scalar(40, 50, 200), cv::FILLED, cv::LINE_AA);
  cv::Mat noise(picture.size(), CV_8UC3);
  // The noise is stored in unsigned bytes, so its negative half is cut to 0 and the picture only
  // gets brighter: roughly half the values stay as they were and the rest rise by a few levels.
  cv::randn(noise, 0, 4);
  picture += noise;
  std::string path = folder.file("disc.png");
  cv::imwrite(path, picture);
  return path;
}

std::string writeGradient(const TempFolder& folder, int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The channels wrap at 256, so wide pictures stay in range without going flat. At x = 300, y
      // = 10 the pixel is (44, 10, 82), since 300 - 256 = 44 and 2100 + 30 = 2130 leaves 82.
      // Neighbours differ, so a shift by one pixel shows up.
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x * 7 + y * 3) % 256);
    }
  }
  std::string path = folder.file("gradient.png");
  cv::imwrite(path, picture);
  return path;
}

TEST(SegmentTest, PromptChecks) {
  // Left open after the sixteenth point on purpose: the cases below either close it, which is the
  // longest accepted prompt, or append one more point and then close it.
  std::string sixteen = R"({"points":[)";
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + "[0.5,0.5,1]";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The accepted prompts have 1 to 16 points of exactly three numbers under the key "points".
  // Coordinates outside 0 to 1 are still accepted, as in [1.2, -0.1, 1], while a string or a
  // boolean in place of a number is refused.
  const std::vector<Case> cases = {
      {R"({"points":[[0.5,0.5,1]]})", true},
      {sixteen + "]}", true},
      {sixteen + ",[0.1,0.1,0]]}", false},
      {R"({"points":[]})", false},
      {R"({"points":[[0.5,0.5]]})", false},
      {R"({"points":[[0.5,0.5,1,1]]})", false},
      {R"({"points":[[1.2,-0.1,1]]})", true},
      {R"({"points":[["0.5",0.5,1]]})", false},
      {R"({"points":[[true,0.5,1]]})", false},
      {R"({"dots":[[0.5,0.5,1]]})", false},
      {R"([[0.5,0.5,1]])", false},
      {R"("points")", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePrompt(c.text).has_value(), c.accepted);
  }
  // Labels need not be whole: 1.9 counts as 1 and -0.5 as 0, the fraction being dropped toward
  // zero. Rounding would give 2 for the first.
  auto points = parsePrompt(R"({"points":[[0.25,0.75,1.9],[0,0,-0.5]]})");
  ASSERT_TRUE(points);
  EXPECT_EQ(static_cast<int>((*points)[0].label), 1);
  EXPECT_EQ(static_cast<int>((*points)[1].label), 0);
}

TEST(SegmentTest, ProgramChecksThePromptAfterThePictureAndBeforeTheModel) {
  TempFolder folder;
  std::string image = testdata("chelsea.jpg");
  std::string missing = folder.file("none");
  for (const std::string& prompt :
       {std::string(R"({"points":[]})"), std::string(R"({"points":[[0.5,0.5]]})"),
        std::string(R"([[0.5,0.5,1]])")}) {
    // The model folder is missing as well, so getting the prompt's message shows that the prompt
    // was judged before the model was looked for.
    testing::Run run = runVision({"segment", image, missing, folder.file("m.png"), prompt});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kPromptFailure);
  }
  // An unreadable picture is reported before a bad prompt.
  testing::Run unreadable =
      runVision({"segment", folder.file("none.png"), missing, folder.file("m.png"), "[]"});
  // The prompt "[]" is wrong too, so this answer fixes which of the two failures is reported
  // first.
  EXPECT_EQ(unreadable.out, R"({"error":"file","message":"the image could not be read"})"
                            "\n");
  // A good prompt reaches the model folder, which is missing.
  testing::Run noModel =
      runVision({"segment", image, missing, folder.file("m.png"), R"({"points":[[0.5,0.5,1.9]]})"});
  EXPECT_EQ(noModel.status, 1);
  // Only the start of the message is fixed; what follows the colon may vary with the reason the
  // load failed.
  EXPECT_TRUE(jqHolds(noModel.out,
                      R"(.error == "file" and (.message | startswith("the ImageEncoder model )"
                      R"(could not be loaded: ")))"))
      << noModel.out;
  // None of the failed runs above may leave a file at the mask's path.
  EXPECT_FALSE(fs::exists(folder.file("m.png")));
}

TEST(SegmentTest, ScoresAndLogits) {
  // On a tie the earlier candidate wins: 0.9 stands at 1 and 2, and 1 is chosen. With no scores
  // there is no valid index, hence -1, which a caller must check before indexing.
  EXPECT_EQ(chosenMask({0.7f, 0.9f, 0.9f}), 1);
  EXPECT_EQ(chosenMask({0.2f}), 0);
  EXPECT_EQ(chosenMask({}), -1);
  // The expected values fit 128 + 40 times the logit, cut to 0..255 and with the fraction dropped:
  // 3.2 gives 256 and is held at 255, -3.2 gives 0. Not-a-number has a fixed answer too, 255.
  EXPECT_EQ(logitGray(0), 128);
  EXPECT_EQ(logitGray(3.2f), 255);
  EXPECT_EQ(logitGray(100), 255);
  EXPECT_EQ(logitGray(-3.2f), 0);
  EXPECT_EQ(logitGray(0.51f), 148);  // 148.4, fraction dropped
  EXPECT_EQ(logitGray(std::nanf("")), 255);
}

TEST(SegmentTest, GrabCutEngineCoversTheDiscAtThePictureSize) {
  TempFolder folder;
  std::string disc = writeDisc(folder);
  std::string mask = folder.file("mask.png");
  // Prompt points are fractions of the picture's sides: 0.575 * 400 = 230 and 0.4667 * 300 = 140,
  // the disc's centre. A change to the disc in writeDisc must be followed here.
  testing::Run run =
      runVision({"segment", disc, shippedSegmentation(), mask, R"({"points":[[0.575,0.4667,1]]})"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(jqHolds(run.out, ".done and .score > 0.95 and .score <= 1")) << run.out;
  cv::Mat gray = cv::imread(mask, cv::IMREAD_UNCHANGED);
  // Read unchanged, so that a mask written with colour or alpha channels fails here instead of
  // being turned into grey by the reader. The pixel loop below also relies on one byte per pixel.
  ASSERT_EQ(gray.type(), CV_8UC1);
  ASSERT_EQ(gray.size(), cv::Size(400, 300));
  int inside = 0, insideOn = 0, outside = 0, outsideOn = 0;
  for (int y = 0; y < gray.rows; ++y) {
    for (int x = 0; x < gray.cols; ++x) {
      double distance = std::hypot(x - 230, y - 140);
      bool on = gray.at<uint8_t>(y, x) > 128;
      // Pixels between 66 and 74 from the centre count for neither side. That leaves four pixels
      // on both sides of the outline at 70, where the edge is smoothed and the mask may fairly
      // differ.
      if (distance < 66) ++inside, insideOn += on;
      if (distance > 74) ++outside, outsideOn += on;
    }
  }
  // At least about 98 % of the disc must be in the mask and less than 1 % of the wall. Both limits
  // are whole-number divisions of pixel counts, so they are rounded down.
  EXPECT_GT(insideOn, inside * 98 / 100);
  EXPECT_LT(outsideOn, outside / 100);
}

// The engine's score falls when the part's colours are also the rest's.
TEST(SegmentTest, GrabCutScoreFallsWhenInsideAndOutsideLookAlike) {
  TempFolder folder;
  cv::Mat picture(200, 200, CV_8UC3);
  // A generator of its own with a fixed seed gives the same noise whichever tests ran before. The
  // upper bound is exclusive, so values are 0 to 255.
  cv::RNG(7).fill(picture, cv::RNG::UNIFORM, 0, 256);
  std::string noise = folder.file("noise.png");
  cv::imwrite(noise, picture);
  // The corners are surely outside, so the mask cannot take the whole picture.
  testing::Run run =
      runVision({"segment", noise, shippedSegmentation(), folder.file("m.png"),
                 R"({"points":[[0.5,0.5,1],[0.02,0.02,0],[0.98,0.02,0],[0.02,0.98,0],)"
                 R"([0.98,0.98,0]]})"});
  ASSERT_EQ(run.status, 0) << run.out;
  // The clear disc must score above 0.95, so this limit demands a visible gap between an easy and
  // a hopeless picture, not one exact score.
  EXPECT_TRUE(jqHolds(run.out, ".score < 0.8")) << run.out;
}

TEST(SegmentTest, PicturesTooSmallForTheEngineSaySo) {
  // One pixel, and two side by side. The middle point is a valid prompt for both, so the size is
  // what the answer must complain about.
  for (cv::Size size : {cv::Size(1, 1), cv::Size(2, 1)}) {
    TempFolder folder;
    std::string tiny = folder.file("tiny.png");
    cv::imwrite(tiny, cv::Mat(size, CV_8UC3, cv::Scalar(10, 200, 30)));
    testing::Run run = runVision({"segment", tiny, shippedSegmentation(), folder.file("m.png"),
                                  R"({"points":[[0.5,0.5,1]]})"});
    EXPECT_EQ(run.out, R"({"error":"failed","message":"the picture is too small to segment"})"
                       "\n")
        << size;
  }
}

// The three-part network: the candidate with the best score is written at the picture's size.
TEST(SegmentTest, NetworkRouteWritesTheBestScoredMaskAtThePictureSize) {
  TempFolder folder;
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(0, 0, 255));         // red left half
  picture(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(255, 0, 0));  // blue right half
  std::string image = folder.file("halves.png");
  cv::imwrite(image, picture);
  std::string mask = folder.file("mask.png");
  // The point (0.75, 0.5) falls on pixel (480, 240), well inside the blue half.
  testing::Run run = runVision(
      {"segment", image, (models() / "sam").string(), mask, R"({"points":[[0.75,0.5,1]]})"});
  ASSERT_EQ(run.status, 0) << run.out;
  // The score's digits are fixed as well: a 32-bit 0.9 printed in full, as 0.8999999762, would
  // fail.
  EXPECT_EQ(run.out, "{\"done\":true,\"score\":0.9}\n");
  cv::Mat gray = cv::imread(mask, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(gray.type(), CV_8UC1);
  ASSERT_EQ(gray.size(), cv::Size(640, 480));
  // The blue candidate: the right half in, the left half out.
  EXPECT_LT(cv::mean(gray(cv::Rect(0, 0, 200, 480)))[0], 1);
  // Both strips stay 120 columns from the border at 320, so any blending there when the mask is
  // brought to the picture's size does not disturb the means.
  EXPECT_GT(cv::mean(gray(cv::Rect(440, 0, 200, 480)))[0], 254);
}

TEST(ModelRunsTest, UnwritableOutputSaysItCouldNotBeWritten) {
  TempFolder folder;
  std::string image = writeGradient(folder, 40, 30);
  std::string mask = folder.file("mask.png");
  cv::imwrite(mask, cv::Mat(30, 40, CV_8UC1, cv::Scalar(255)));
  // A manifest naming an engine is all this model folder needs, so the run gets as far as writing
  // its output without a network.
  fs::create_directories(folder.path() / "fill.mlmodelc");
  std::ofstream(folder.path() / "fill.mlmodelc" / "manifest.json") << R"({"engine":"telea"})";
  // The folder "missing" is never created, so the failure can come only when the finished picture
  // is written. The inputs of both runs must stay valid, or an earlier message would answer
  // instead.
  const std::string nowhere = folder.file("missing/out.png");
  const std::vector<std::vector<std::string>> runs = {
      {"inpaint", image, mask, folder.file("fill.mlmodelc"), nowhere},
      {"upscale", image, model("nearest4"), "4", nowhere},
  };
  for (const auto& args : runs) {
    EXPECT_EQ(runVision(args).out,
              R"({"error":"failed","message":"the picture could not be written"})"
              "\n")
        << args[0];
  }
}

TEST(UpscaleTest, TileOrigins) {
  // Tiles are 512 wide and start 448 apart, so neighbours share 64 pixels. The last one is moved
  // back to end at the edge: for 1000 the third would start at 896 and end at 1408, so it starts
  // at 1000 - 512 = 488. At 1408 it fits exactly and nothing moves. A side of 512 or less takes
  // one tile.
  EXPECT_EQ(origins(400), (std::vector<int>{0}));
  EXPECT_EQ(origins(512), (std::vector<int>{0}));
  EXPECT_EQ(origins(600), (std::vector<int>{0, 88}));
  EXPECT_EQ(origins(1000), (std::vector<int>{0, 448, 488}));
  EXPECT_EQ(origins(1408), (std::vector<int>{0, 448, 896}));
}

// Every tile painted with the number of its origin shows where each one was kept.
TEST(UpscaleTest, SeamsOfATileColouredByItsOrigin) {
  cv::Mat picture(600, 1000, CV_8UC3, cv::Scalar::all(0));
  std::vector<cv::Rect> places;
  // Stands in for the network: it notes the place it was asked for and returns a tile four times
  // as large in one flat colour. Even at the right and bottom edges it must be given a full 512 x
  // 512 tile.
  auto paint = [&](const cv::Rect& place, const cv::Mat& tile) -> Outcome<cv::Mat> {
    EXPECT_EQ(tile.size(), cv::Size(512, 512));
    places.push_back(place);
    // Origins are divided by 8 to fit in a byte, and they divide evenly: 448, 488 and 88 become
    // 56, 61 and 11. columnAt and rowAt multiply by 8 to get the origin back.
    return cv::Mat(tile.size() * 4, CV_8UC3,
                   cv::Scalar(place.x / 8, place.y / 8, static_cast<double>(places.size())));
  };
  // The tiles come back at four times the size but the result is asked for at twice, so this also
  // covers the reduction from 4 to 2.
  Outcome<cv::Mat> bigger = upscaleTiles(picture, 2, paint);
  ASSERT_TRUE(bigger.ok());
  ASSERT_EQ(bigger.value().size(), cv::Size(2000, 1200));
  // Three origins across (0, 448, 488) times two down (0, 88). This must hold before the indexing
  // below.
  ASSERT_EQ(places.size(), 6u);
  // Tiles are visited along a row before the next row begins: index 1 is the second across, index
  // 5 the last in both directions.
  EXPECT_EQ(places[1], cv::Rect(448, 0, 512, 512));
  EXPECT_EQ(places[5], cv::Rect(488, 88, 512, 512));
  auto columnAt = [&](int x) { return bigger.value().at<cv::Vec3b>(0, x * 2)[0] * 8; };
  auto rowAt = [&](int y) { return bigger.value().at<cv::Vec3b>(y * 2, 0)[1] * 8; };
  // A later tile takes over 32 pixels after its own origin, half of the usual 64 shared: 448 + 32
  // = 480, 488 + 32 = 520, and down the side 88 + 32 = 120. The rule holds even where the overlap
  // is much wider, as between the tiles at 448 and 488, so the middle one is kept for only 40
  // columns.
  EXPECT_EQ(columnAt(479), 0);
  EXPECT_EQ(columnAt(480), 448);
  EXPECT_EQ(columnAt(519), 448);
  EXPECT_EQ(columnAt(520), 488);
  EXPECT_EQ(columnAt(999), 488);
  EXPECT_EQ(rowAt(119), 0);
  EXPECT_EQ(rowAt(120), 88);
  EXPECT_EQ(rowAt(599), 88);
}

TEST(UpscaleTest, NearestModelEnlargesExactly) {
  TempFolder folder;
  struct Case {
    int width, height;
    std::string scale;
  };
  // The first picture is smaller than one tile in both directions, the second needs six. "+2" also
  // checks that a leading plus sign is accepted; std::stoi below reads it as 2.
  for (const Case& c : {Case{300, 200, "4"}, Case{1000, 600, "+2"}}) {
    SCOPED_TRACE(c.width);
    std::string image = writeGradient(folder, c.width, c.height);
    std::string out = folder.file("big.png");
    testing::Run run = runVision({"upscale", image, model("nearest4"), c.scale, out});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "{\"done\":true}\n");
    int scale = std::stoi(c.scale);
    cv::Mat big = cv::imread(out, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(big.type(), CV_8UC3);
    ASSERT_EQ(big.size(), cv::Size(c.width * scale, c.height * scale));
    cv::Mat expected;
    cv::resize(cv::imread(image), expected, big.size(), 0, 0, cv::INTER_NEAREST);
    // No tolerance is needed even at 2: nearest enlargement by 4 gives blocks of equal pixels, and
    // halving those gives smaller blocks of the same values. Any difference means a misplaced tile
    // or a changed pixel.
    EXPECT_EQ(cv::norm(big, expected, cv::NORM_INF), 0);
  }
}

// The shipped network, converted at build time, against its npm package run by TensorFlow.js
// itself on the whole of a thin strip of a photo: the two agree within one 8-bit level, so
// neither the conversion nor the two tiles (origins 0 and 88) leave a trace.
TEST(UpscaleTest, ShippedNetworkMatchesItsPackageAcrossTiles) {
  TempFolder folder;
  cv::Mat photo;
  cv::resize(cv::imread(testdata("chelsea.jpg")), photo, {600, 400}, 0, 0, cv::INTER_AREA);
  cv::Mat piece = photo(cv::Rect(0, 150, 600, 24)).clone();
  // Both formats are lossless, so the two programs start from the same pixels although they read
  // different files.
  std::string png = folder.file("in.png"), ppm = folder.file("in.ppm");
  ASSERT_TRUE(cv::imwrite(png, piece) && cv::imwrite(ppm, piece));
  std::string ours = folder.file("ours.png"), theirs = folder.file("theirs.ppm");
  testing::Run run =
      runVision({"upscale", png, lumetto::checkout::binary_dir() + "/model-packages/realesrgan-x4",
                 "4", ours});
  ASSERT_EQ(run.status, 0) << run.out;
  testing::Run reference = testing::runProgram(
      {"node", lumetto::checkout::source_dir() + "/helpers/vision/tfjs_enlarge.js",
       LUMETTO_UPSCALE_PACKAGE, ppm, theirs});
  ASSERT_EQ(reference.status, 0) << reference.err;
  cv::Mat mine = cv::imread(ours, cv::IMREAD_UNCHANGED), package = cv::imread(theirs);
  ASSERT_EQ(mine.size(), cv::Size(2400, 96));
  ASSERT_EQ(package.size(), mine.size());
  // The largest difference in any channel of any pixel, not an average, so a seam one pixel wide
  // would be caught.
  EXPECT_LE(cv::norm(mine, package, cv::NORM_INF), 1);
  // Not a flat or a nearest copy: the network draws detail of its own.
  cv::Mat nearest;
  cv::resize(piece, nearest, mine.size(), 0, 0, cv::INTER_NEAREST);
  // Guards the comparison above: two programs that both merely repeated pixels would agree as
  // well.
  EXPECT_GT(cv::norm(mine, nearest, cv::NORM_INF), 20);
}

TEST(UpscaleTest, ScaleIsCheckedBeforeThePictureAndModelFailuresSayFile) {
  TempFolder folder;
  // The picture does not exist and neither does a model called "m", so a usage answer shows that
  // the scale is checked first. "4.0" and "04x" must fail because the whole text has to be a
  // permitted scale, not just its beginning.
  for (const char* scale : {"3", "x", "4.0", "", "-4", "04x"}) {
    testing::Run run = runVision({"upscale", folder.file("none.png"), "m", scale, "o.png"});
    EXPECT_EQ(run.status, 1);
    // The usage text is pasted into a jq string as it is, so a double quote in it would break the
    // filter rather than the comparison.
    EXPECT_TRUE(jqHolds(run.out,
                        ".error == \"usage\" and .message == \"" + std::string(usageText()) + "\""))
        << scale << run.out;
  }
  testing::Run noModel = runVision(
      {"upscale", testdata("chelsea.jpg"), folder.file("x.mlmodelc"), "4", folder.file("o.png")});
  EXPECT_TRUE(
      jqHolds(noModel.out,
              R"(.error == "file" and (.message | startswith("the model could not be loaded: ")))"))
      << noModel.out;
}

TEST(InpaintTest, NetworkRunAndInputNames) {
  TempFolder folder;
  std::string image = writeGradient(folder, 320, 240);
  cv::Mat spot(240, 320, CV_8UC1, cv::Scalar(0));
  // The left half is the hole, so the kept half and the filled half can be measured separately.
  spot(cv::Rect(0, 0, 160, 240)).setTo(255);
  std::string mask = folder.file("mask.png");
  cv::imwrite(mask, spot);
  std::string out = folder.file("out.png");

  testing::Run misnamed = runVision({"inpaint", image, mask, model("misnamed"), out});
  EXPECT_EQ(misnamed.status, 1);
  EXPECT_EQ(misnamed.out, R"({"error":"failed","message":"the model takes no image called image"})"
                          "\n");

  testing::Run run = runVision({"inpaint", image, mask, model("blackout"), out});
  ASSERT_EQ(run.status, 0) << run.out;
  cv::Mat filled = cv::imread(out, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(filled.size(), cv::Size(320, 240));
  // Through the model's 256 x 192 and back: the masked half black, the other half kept.
  EXPECT_LT(cv::mean(filled(cv::Rect(0, 0, 150, 240)))[0], 1);
  // Ten columns on either side of the border are left out, since scaling blends the halves there.
  // The blue channel is x % 256, whose mean over columns 170 to 319 is about 135, so 50 separates
  // a kept half from a blackened one with room to spare.
  EXPECT_GT(cv::mean(filled(cv::Rect(170, 0, 150, 240)))[0], 50);

  testing::Run missing = runVision({"inpaint", image, mask, folder.file("x.mlmodelc"), out});
  EXPECT_TRUE(jqHolds(missing.out, R"(.error == "failed")")) << missing.out;
}

// The shipped erasing package, compiled as the model store compiles it, and the quick telea
// engine the other suites install: an animal-shaped thing on the cat photo is filled from
// around it on the soft background, far closer to the true pixels than a grey fill, and nothing
// outside it changes.
TEST(InpaintTest, BuiltInEnginesFillAHoleAndKeepTheRest) {
  TempFolder folder;
  // The folder compiled/lama.mlmodelc written here is the first engine in the loop below, hence
  // the ASSERT on its status.
  testing::Run compiled = runVision(
      {"compile", lumetto::checkout::source_dir() + "/models/lama", folder.file("compiled")});
  ASSERT_EQ(compiled.status, 0) << compiled.out;
  fs::create_directories(folder.path() / "telea.mlmodelc");
  std::ofstream(folder.path() / "telea.mlmodelc" / "manifest.json") << R"({"engine":"telea"})";

  const cv::Mat original = cv::imread(testdata("chelsea.jpg"));
  cv::Mat hole(original.size(), CV_8UC1, cv::Scalar(0));
  cv::ellipse(hole, {400, 90}, {34, 13}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::circle(hole, {438, 76}, 10, cv::Scalar(255), cv::FILLED);
  for (int x : {376, 390, 410, 424}) cv::line(hole, {x, 96}, {x, 122}, cv::Scalar(255), 5);
  cv::Mat spotted = original.clone();
  // The thing to erase is magenta, far from the cat photo's colours, so an engine that let it
  // bleed into the fill or left it in place would miss the error limit.
  spotted.setTo(cv::Scalar(255, 0, 255), hole);
  const std::string image = folder.file("spotted.png"), mask = folder.file("mask.png");
  cv::imwrite(image, spotted);
  cv::imwrite(mask, hole);
  const double pixels = cv::countNonZero(hole);
  const cv::Mat grey(original.size(), CV_8UC3, cv::Scalar::all(128));
  // The absolute differences of the three channels are summed and divided by the hole's pixels.
  // The grey fill sets the scale, so the limit follows the photo instead of being a fixed number.
  const double greyError = cv::norm(grey, original, cv::NORM_L1, hole) / pixels;

  for (const std::string& engine :
       {folder.file("compiled/lama.mlmodelc"), folder.file("telea.mlmodelc")}) {
    SCOPED_TRACE(engine);
    const std::string out = folder.file("filled.png");
    testing::Run run = runVision({"inpaint", image, mask, engine, out});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "{\"done\":true}\n");
    cv::Mat filled = cv::imread(out);
    ASSERT_EQ(filled.size(), original.size());
    // Compared with the picture handed in and only where the hole is 0: there not one level may
    // change, which rules out passing the whole picture through a resize.
    EXPECT_EQ(cv::norm(filled, spotted, cv::NORM_INF, hole == 0), 0);
    EXPECT_LT(cv::norm(filled, original, cv::NORM_L1, hole) / pixels, greyError / 3);
  }
}

// An empty mask leaves the picture as it was; a model folder that is not there, or whose
// manifest names an engine of another job, is a failure.
TEST(InpaintTest, EmptyMaskAndMissingOrForeignModel) {
  TempFolder folder;
  testing::Run compiled = runVision(
      {"compile", lumetto::checkout::source_dir() + "/models/lama", folder.file("compiled")});
  ASSERT_EQ(compiled.status, 0) << compiled.out;
  const std::string image = testdata("chelsea.jpg"), mask = folder.file("empty.png");
  const cv::Mat original = cv::imread(image);
  cv::imwrite(mask, cv::Mat(original.size(), CV_8UC1, cv::Scalar(0)));
  const std::string out = folder.file("filled.png");
  testing::Run run = runVision({"inpaint", image, mask, folder.file("compiled/lama.mlmodelc"), out});
  ASSERT_EQ(run.status, 0) << run.out;
  // Zero difference, so with nothing to fill the picture must not be altered by any step between
  // reading and writing.
  EXPECT_EQ(cv::norm(cv::imread(out), original, cv::NORM_INF), 0);

  fs::create_directories(folder.path() / "cut.mlmodelc");
  // The folder exists and its manifest can be read, so this reaches the check of the engine's
  // name, while the absent folder fails before it.
  std::ofstream(folder.path() / "cut.mlmodelc" / "manifest.json") << R"({"engine":"grabcut"})";
  const std::pair<std::string, std::string> failures[] = {
      {folder.file("absent.mlmodelc"), "no model folder at " + folder.file("absent.mlmodelc")},
      {folder.file("cut.mlmodelc"), "this job has no engine called grabcut"},
  };
  for (const auto& [model, message] : failures) {
    testing::Run failed = runVision({"inpaint", image, mask, model, folder.file("none.png")});
    EXPECT_EQ(failed.status, 1);
    // The message is joined into the JSON unescaped, which works as long as the temporary folder's
    // path has no quote or backslash.
    EXPECT_EQ(failed.out, R"({"error":"failed","message":")" + message + "\"}\n");
    EXPECT_FALSE(fs::exists(folder.file("none.png")));
  }
}

TEST(DepthTest, NormalisedGreyAtThePictureSize) {
  TempFolder folder;
  cv::Mat ramp(120, 200, CV_8UC3);
  // Brightness runs from 40 to 239 and so touches neither end of the byte range. Reaching nearly 0
  // and 255 below therefore takes stretching, not just copying.
  for (int x = 0; x < 200; ++x) ramp.col(x).setTo(cv::Scalar::all(40 + x));
  std::string image = folder.file("ramp.png");
  cv::imwrite(image, ramp);
  std::string out = folder.file("depth.png");
  testing::Run run = runVision({"depth", image, model("brightness"), out});
  ASSERT_EQ(run.status, 0) << run.out;
  cv::Mat depth = cv::imread(out, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(depth.type(), CV_8UC1);
  ASSERT_EQ(depth.size(), cv::Size(200, 120));
  EXPECT_LE(depth.at<uint8_t>(60, 0), 2);
  EXPECT_GE(depth.at<uint8_t>(60, 199), 253);
  EXPECT_LT(depth.at<uint8_t>(60, 50), depth.at<uint8_t>(60, 150));

  testing::Run flat = runVision({"depth", image, model("flat"), out});
  ASSERT_EQ(flat.status, 0) << flat.out;
  // The path still holds the ramp's depth from the run before, so zeros everywhere also show that
  // it was overwritten.
  EXPECT_EQ(cv::countNonZero(cv::imread(out, cv::IMREAD_UNCHANGED)), 0);

  testing::Run wrong = runVision({"depth", image, model("nearest4"), out});
  EXPECT_EQ(wrong.out, R"({"error":"failed","message":"the model takes no image called image"})"
                       "\n");
}

// The shipped package of the built-in depth engine, run as it is compiled (its manifest).
std::string shippedDepth() { return lumetto::checkout::source_dir() + "/models/depth-anything-v2-small"; }

TEST(DepthTest, BuiltInEngineBringsThePersonNearAndTheSceneFartherTowardTheTop) {
  TempFolder folder;
  std::string out = folder.file("depth.png");
  testing::Run run = runVision({"depth", testdata("astronaut.jpg"), shippedDepth(), out});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "{\"done\":true}\n");
  cv::Mat depth = cv::imread(out, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(depth.type(), CV_8UC1);
  ASSERT_EQ(depth.size(), cv::Size(512, 512));
  cv::Mat person = cv::imread(testdata("subjects/astronaut_mask.png"), cv::IMREAD_GRAYSCALE) > 127;
  cv::Mat inside, outside;
  // The kernel reaches 15 pixels from its centre. Eroding by it gives a sure inside, dilating and
  // inverting a sure outside, and the band of about 30 pixels between them is judged separately as
  // the edge.
  cv::Mat ring = cv::getStructuringElement(cv::MORPH_ELLIPSE, {31, 31});
  cv::erode(person, inside, ring);
  cv::dilate(person, outside, ring);
  outside = ~outside;
  EXPECT_GT(cv::mean(depth, inside)[0], 0.9 * 255);
  // The clones matter: copies of a cv::Mat share pixels, so clearing rows in one would clear them
  // in the others. What remains is background in the top 64 rows and in the bottom 64.
  cv::Mat top = outside.clone(), low = outside.clone();
  top.rowRange(64, 512).setTo(0);
  low.rowRange(0, 448).setTo(0);
  const double far = cv::mean(depth, top)[0], near = cv::mean(depth, low)[0];
  // In grey levels: the background at the top stays below about 38, at the bottom it is at least
  // 76 higher yet below about 178, and the person is above 229. The person thus stays nearer than
  // the nearest ground.
  EXPECT_LT(far, 0.15 * 255);
  EXPECT_GT(near, far + 0.3 * 255);
  EXPECT_LT(near, 0.7 * 255);
  // Feathered: the edge passes through values between the scene and the person.
  cv::Mat edge = ~inside & ~outside, between = (depth > 0.7 * 255) & (depth < 0.9 * 255) & edge;
  EXPECT_GT(cv::countNonZero(between), 200);

  // Nothing stands out on grass: the scene prior alone, the same along each row.
  testing::Run grass = runVision({"depth", testdata("subjects/grass.jpg"), shippedDepth(), out});
  ASSERT_EQ(grass.status, 0) << grass.out;
  cv::Mat plain = cv::imread(out, cv::IMREAD_UNCHANGED);
  for (int y : {0, plain.rows / 2, plain.rows - 1}) {
    double low = 0, high = 0;
    cv::minMaxLoc(plain.row(y), &low, &high);
    // Least and greatest equal means that the row has a single value; the first, middle and last
    // rows are sampled.
    EXPECT_EQ(low, high) << y;
  }
  EXPECT_EQ(plain.at<uint8_t>(0, 0), 0);
  // The scene by itself runs from 0 at the top to 0.6 * 255 = 153 at the bottom, give or take one
  // level for rounding.
  EXPECT_NEAR(plain.at<uint8_t>(plain.rows - 1, 0), 0.6 * 255, 1);
}

TEST(CompileTest, ReplacesTheCompiledFolderAndChecksNames) {
  TempFolder folder;
  fs::path package = folder.path() / "RealESRGAN_x4.mlpackage";
  fs::create_directories(package);
  fs::copy_file(model("nearest4") + "/model.onnx", package / "model.onnx");
  fs::path out = folder.path() / "store" / "compiled";
  fs::path old = out / "RealESRGAN_x4.mlmodelc";
  fs::create_directories(old);
  // A leftover inside the old compiled folder: if compiling only copied over what was there, this
  // file would survive.
  std::ofstream(old / "stale.txt") << "old";

  testing::Run run = runVision({"compile", package.string(), out.string()});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, R"({"done":true,"path":")" + old.string() + "\"}\n");
  EXPECT_FALSE(fs::exists(old / "stale.txt"));
  EXPECT_TRUE(fs::is_regular_file(old / "model.onnx"));
  // The compiled model is the sole entry, so no temporary folder is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  // The compiled folder runs.
  std::string image = writeGradient(folder, 40, 30);
  EXPECT_EQ(runVision({"upscale", image, old.string(), "2", folder.file("o.png")}).status, 0);

  fs::path odd = folder.path() / "Odd.mlpackage";
  fs::create_directories(odd);
  fs::copy_file(model("misnamed") + "/model.onnx", odd / "model.onnx");
  testing::Run misfit = runVision({"compile", odd.string(), out.string()});
  EXPECT_EQ(misfit.status, 1);
  // The misfit is found while compiling, not at the first run, and no folder of that name may
  // appear in the store.
  EXPECT_TRUE(jqHolds(misfit.out, R"(.error == "failed" and (.message | contains("picture")))"))
      << misfit.out;
  EXPECT_FALSE(fs::exists(out / "Odd.mlmodelc"));

  testing::Run missing =
      runVision({"compile", (folder.path() / "LaMa.mlpackage").string(), out.string()});
  EXPECT_TRUE(jqHolds(missing.out, R"(.error == "failed")")) << missing.out;

  // A destination that does not exist yet, in a folder that does not either.
  fs::path fresh = folder.path() / "new" / "compiled";
  testing::Run first = runVision({"compile", package.string(), fresh.string()});
  EXPECT_EQ(first.out,
            R"({"done":true,"path":")" + (fresh / "RealESRGAN_x4.mlmodelc").string() + "\"}\n");
  EXPECT_TRUE(fs::is_regular_file(fresh / "RealESRGAN_x4.mlmodelc" / "model.onnx"));
}

TEST(PortraitTest, PhotosWithoutDepthData) {
  TempFolder folder;
  std::string heic = folder.file("plain.heic");
  testing::Run encoded =
      testing::runProgram({"heif-enc", "-q", "60", testdata("chelsea.jpg"), "-o", heic});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  for (const std::string& photo : {heic, testdata("chelsea.jpg")}) {
    testing::Run run = runVision({"portrait", photo, folder.file("out")});
    // A photo without depth is an ordinary answer with status 0, not a failure, and neither format
    // may cause a depth picture to be written.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"depth\":false}\n");
  }
  EXPECT_FALSE(fs::exists(folder.file("out/depth.png")));
}

TEST(PortraitTest, OrientationOfExifAndTurns) {
  // Offset word, then a big-endian TIFF with one entry: orientation 6.
  std::vector<uint8_t> exif = {0, 0,    0,    0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0,
                               1, 0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, 6, 0, 0};
  EXPECT_EQ(exifOrientation(exif), 6);
  // Byte 23 is the low byte of the orientation value. 9 lies outside the valid 1 to 8 and falls
  // back to 1, upright, as does data too short to hold a header.
  exif[23] = 9;
  EXPECT_EQ(exifOrientation(exif), 1);
  EXPECT_EQ(exifOrientation({0, 0, 0}), 1);

  cv::Mat map = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  auto row = [](const cv::Mat& m, int r) {
    return std::vector<uint8_t>(m.ptr(r), m.ptr(r) + m.cols);
  };
  // The first row after turning tells the orientations apart. 6 is a quarter turn clockwise, so
  // the left column read upward (4, 1) comes first; 8 is the opposite turn and starts with the
  // right column (3, 6). 3 is a half turn, and 5 and 7 are flips across the two diagonals.
  EXPECT_EQ(row(oriented(map, 6), 0), (std::vector<uint8_t>{4, 1}));
  EXPECT_EQ(row(oriented(map, 8), 0), (std::vector<uint8_t>{3, 6}));
  EXPECT_EQ(row(oriented(map, 3), 0), (std::vector<uint8_t>{6, 5, 4}));
  EXPECT_EQ(row(oriented(map, 5), 0), (std::vector<uint8_t>{1, 4}));
  EXPECT_EQ(row(oriented(map, 7), 0), (std::vector<uint8_t>{6, 3}));
  EXPECT_EQ(row(oriented(map, 1), 0), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace lumetto::vision_helper
