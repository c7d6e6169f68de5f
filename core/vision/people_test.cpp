/*
 * Checks the row copy on a hand-made buffer and the people mask on real files: one that is no
 * picture, one that is missing, a blank wall and a portrait. The last two run the whole path
 * through decoding, detection and scaling back to the file's size.
 */
#include "core/vision/people.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/checkout.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"

namespace lumetto::vision {
namespace {

namespace fs = std::filesystem;

TEST(CopyPixelRows, TakesTheFirstBytesOfEachRow) {
  // Two rows of three pixels at a stride of four; the 9s are padding and must not reach the mask.
  const std::uint8_t rows[] = {1, 2, 3, 9, 4, 5, 6, 9};
  auto mask = copy_pixel_rows(3, 2, rows, 4);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->values, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(copy_pixel_rows(3, 2, rows, 2), std::nullopt);
  EXPECT_EQ(copy_pixel_rows(3, 2, nullptr, 4), std::nullopt);
  EXPECT_EQ(copy_pixel_rows(0, 2, rows, 4), std::nullopt);
}

TEST(PeopleMask, NothingForNonImagesAndZeroWithoutPeople) {
  library::testing::TempDir dir;
  ASSERT_TRUE(library::write_file_replacing(dir.path() / "a.jpg", std::string_view("not a picture")));
  EXPECT_EQ(people_mask(dir.path() / "a.jpg"), std::nullopt);
  EXPECT_EQ(people_mask(dir.path() / "missing.jpg"), std::nullopt);

  // A plain wall, larger than the working copy: all zero at the file's own size.
  render::RgbImage wall(700, 300);
  std::fill(wall.pixels.begin(), wall.pixels.end(), std::uint8_t{180});
  auto jpeg = library::encode_jpeg(wall, 90);
  ASSERT_TRUE(jpeg && library::write_file_replacing(dir.path() / "wall.jpg", *jpeg));
  // Comparing whole masks checks the size as well as the zeros, so an empty optional would fail
  // here.
  EXPECT_EQ(people_mask(dir.path() / "wall.jpg"), render::Mask(700, 300));
}

TEST(PeopleMask, APortraitsFaceIsCovered) {
  const fs::path portrait = fs::path(lumetto::checkout::source_dir()) / "helpers/vision/testdata/astronaut.jpg";
  auto mask = people_mask(portrait);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->width, 512u);
  // The size is asserted first because the indexing below assumes rows of 512.
  ASSERT_EQ(mask->height, 512u);
  // Eileen Collins' face, eyes to chin.
  int covered = 0, total = 0;
  for (std::uint32_t y = 90; y < 170; ++y) {
    for (std::uint32_t x = 190; x < 260; ++x, ++total) covered += mask->values[y * 512 + x] >= 128;
  }
  // The box holds 80 x 70 = 5600 pixels, so more than 4200 must be at least half covered.
  EXPECT_GT(covered, total * 3 / 4);
  EXPECT_EQ(mask->values[5 * 512 + 5], 0);  // the flag behind her, top left
}

}  // namespace
}  // namespace lumetto::vision
