// The shared utilities, called directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "helpers/vision/test_support.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

TEST(UtilitiesTest, RoundedKeepsFourDecimalsWithHalvesAwayFromZero) {
  // 0.03125 is exact in binary, so multiplying by 10000 lands precisely on the half 312.5 and
  // really tests the tie, in both directions.
  const std::vector<std::pair<double, double>> cases = {
      {0.03125, 0.0313}, {-0.03125, -0.0313}, {0.12344, 0.1234}, {0.99996, 1.0}, {0, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(rounded(in), out) << in;
}

TEST(UtilitiesTest, ClampedLimitsToZeroOne) {
  EXPECT_EQ(clamped(0.25), 0.25);
  EXPECT_EQ(clamped(-0.1), 0);
  EXPECT_EQ(clamped(1.5), 1);
  // NaN must come out as 0, since the clamped value is converted to a byte when pictures are
  // written.
  EXPECT_EQ(clamped(std::nan("")), 0);
}

TEST(UtilitiesTest, ExtentCountsPixelsAboveOneHalf) {
  // The background sits exactly on the threshold, so these checks fail if the comparison ever
  // becomes "at least".
  cv::Mat mask(30, 40, CV_32F, cv::Scalar(0.5));
  Extent none = extent(mask);
  EXPECT_EQ(none.area, 0);
  EXPECT_EQ(none.box.width, 0);

  // A single pixel must give a box one pixel wide and high, not an empty one; the area is 1 of 40
  // x 30 = 1200.
  mask.at<float>(7, 11) = 0.51f;
  Extent one = extent(mask);
  EXPECT_DOUBLE_EQ(one.box.x, 11.0 / 40);
  EXPECT_DOUBLE_EQ(one.box.y, 7.0 / 30);
  EXPECT_DOUBLE_EQ(one.box.width, 1.0 / 40);
  EXPECT_DOUBLE_EQ(one.box.height, 1.0 / 30);
  EXPECT_DOUBLE_EQ(one.area, 1.0 / 1200);

  mask(cv::Rect(20, 10, 10, 5)).setTo(1.0);  // columns 20..29, rows 10..14
  Extent two = extent(mask);
  // The box spans the lone pixel and the new block: columns 11 to 29 are 19, rows 7 to 14 are 8.
  // The area counts just the marked pixels, 50 + 1, not the whole box.
  EXPECT_DOUBLE_EQ(two.box.x, 11.0 / 40);
  EXPECT_DOUBLE_EQ(two.box.width, 19.0 / 40);
  EXPECT_DOUBLE_EQ(two.box.height, 8.0 / 30);
  EXPECT_DOUBLE_EQ(two.area, 51.0 / 1200);
}

TEST(UtilitiesTest, MostlyInsideAsksForHalfOfTheRectangle) {
  Rect region{0, 0, 0.5, 1};
  // The rectangle runs from 0.25 to 0.75 and the region ends at 0.5, so 0.25 of its 0.5 width is
  // inside.
  EXPECT_TRUE(mostlyInside({0.25, 0.2, 0.5, 0.2}, region));   // exactly half
  EXPECT_FALSE(mostlyInside({0.26, 0.2, 0.5, 0.2}, region));  // 0.48
  EXPECT_FALSE(mostlyInside({0.1, 0.1, 0, 0.2}, region));     // no width
  // The overlap in x is 0.5 - 0.6, which is negative and must not count as an area.
  EXPECT_FALSE(mostlyInside({0.6, 0.1, 0.2, 0.2}, region));   // apart
  EXPECT_TRUE(mostlyInside({0.1, 0.1, 0.1, 0.1}, region));
  // The share of the rectangle counts, not of the region.
  EXPECT_TRUE(mostlyInside({0.1, 0.1, 0.1, 0.1}, {0, 0, 1, 1}));
  // The overlap is 0.01 of a rectangle with area 1, far below half, although it fills the region
  // completely.
  EXPECT_FALSE(mostlyInside({0, 0, 1, 1}, {0.1, 0.1, 0.1, 0.1}));
}

TEST(UtilitiesTest, RangeSkipsNonFiniteValuesAndWidensAFlatBuffer) {
  cv::Mat flat(4, 5, CV_32F, cv::Scalar(3.0));
  // A flat buffer gets an upper end one above its value.
  EXPECT_EQ(range(flat), std::make_pair(3.0f, 4.0f));
  flat.at<float>(1, 1) = std::numeric_limits<float>::quiet_NaN();
  flat.at<float>(2, 2) = std::numeric_limits<float>::infinity();
  EXPECT_EQ(range(flat), std::make_pair(3.0f, 4.0f));
  // A second finite value ends the flat case, so the true highest value, 3, comes back instead of
  // 4.
  flat.at<float>(3, 3) = -2.0f;
  EXPECT_EQ(range(flat), std::make_pair(-2.0f, 3.0f));

  cv::Mat half;
  // -2 and 3 are exact in half precision, so the 16-bit path can be compared for equality.
  flat.convertTo(half, CV_16F);
  EXPECT_EQ(range(half), std::make_pair(-2.0f, 3.0f));
  cv::Mat nothing(2, 2, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(range(nothing), std::make_pair(0.0f, 1.0f));
}

TEST(UtilitiesTest, NormalizedStretchesToZeroOne) {
  // The range 2 to 6 puts the middle value at (4 - 2) / 4 = 0.5.
  cv::Mat ramp = (cv::Mat_<float>(1, 3) << 2, 4, 6);
  cv::Mat stretched = normalized(ramp);
  EXPECT_FLOAT_EQ(stretched.at<float>(0, 0), 0);
  EXPECT_FLOAT_EQ(stretched.at<float>(0, 1), 0.5);
  EXPECT_FLOAT_EQ(stretched.at<float>(0, 2), 1);

  testing::TempFolder folder;
  cv::Mat flat(6, 8, CV_32F, cv::Scalar(3.0));
  // The flat buffer's range is 3 to 4, so each pixel normalizes to 0 and the picture comes out
  // black.
  ASSERT_TRUE(writeGray(normalized(flat), folder.file("flat.png")));
  cv::Mat black = cv::imread(folder.file("flat.png"), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(black.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(black), 0);
  // Writing creates no missing folders, so the stream fails to open and the function returns
  // false.
  EXPECT_FALSE(writeGray(flat, folder.file("no/such/folder.png")));
}

TEST(UtilitiesTest, WriteMaskWritesEightBitGrayAtTheMaskSize) {
  testing::TempFolder folder;
  cv::Mat mask(3, 4, CV_32F, cv::Scalar(0));
  mask.at<float>(0, 0) = 1;
  mask.at<float>(0, 1) = 0.5f;  // 127.5 rounds up
  // Values outside 0..1 are clamped and do not wrap around in the byte.
  mask.at<float>(0, 2) = 2;
  mask.at<float>(0, 3) = -1;
  Outcome<cv::Mat> written = writeMask(mask, folder.file("m.png"));
  ASSERT_TRUE(written.ok());
  // cv::Size takes the width first, while the mask above was built as rows, then columns.
  EXPECT_EQ(written.value().size(), cv::Size(4, 3));
  // Read back unchanged, because the default flags would turn the gray file into three channels
  // and hide its type.
  cv::Mat back = cv::imread(folder.file("m.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC1);
  EXPECT_EQ(back.at<uint8_t>(0, 0), 255);
  EXPECT_EQ(back.at<uint8_t>(0, 1), 128);
  EXPECT_EQ(back.at<uint8_t>(0, 2), 255);
  EXPECT_EQ(back.at<uint8_t>(0, 3), 0);

  Outcome<cv::Mat> refused = writeMask(mask, folder.file("no/such/folder/m.png"));
  // The PNG is made but can't be stored, so the message must name the writing step.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().code, "failed");
  EXPECT_EQ(refused.failure().message, "the mask could not be written");
}

TEST(UtilitiesTest, LoadImageKeepsTheStoredGrid) {
  Outcome<cv::Mat> cat = loadImage(testing::testdata("chelsea.jpg"));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat.value().size(), cv::Size(451, 300));
  EXPECT_EQ(cat.value().type(), CV_8UC3);
  // A missing path is reported like an undecodable picture, with the same code and message.
  Outcome<cv::Mat> missing = loadImage("/nonexistent/picture.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().code, "file");
  EXPECT_EQ(missing.failure().message, "the image could not be read");
}

TEST(UtilitiesTest, LoadImageReadsHeic) {
  // 64 x 48, left half red, right half blue.
  Outcome<cv::Mat> photo = loadImage(testing::testdata("halves.heic"));
  ASSERT_TRUE(photo.ok());
  ASSERT_EQ(photo.value().size(), cv::Size(64, 48));
  // Both samples lie 24 columns from the border at column 32, away from colours blending there.
  // `at` takes the row first.
  cv::Vec3b left = photo.value().at<cv::Vec3b>(24, 8), right = photo.value().at<cv::Vec3b>(24, 56);
  // The bounds are wide because lossy coding shifts the colours a little.
  EXPECT_GT(left[2], 150);  // red, in BGR order
  EXPECT_LT(left[0], 90);
  EXPECT_GT(right[0], 150);
  EXPECT_LT(right[2], 90);
}

}  // namespace
}  // namespace lumetto::vision_helper
