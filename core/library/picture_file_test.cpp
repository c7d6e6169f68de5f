/*
 * Checks the picture functions by round trips: a known mask or picture is saved as PNG, read back
 * and compared, which can be exact since PNG loses nothing. Broken, absent and misnamed files must
 * end in the expected error type. The later tests cover move_file and the mask cache, which is
 * watched through its count of decodes. Each test works in a temporary folder of its own, so the
 * file counts taken there are exact.
 */
#include "core/library/picture_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <thread>

#include "core/library/jpeg_encode.h"
#include "core/library/mask_cache.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"

namespace lumetto::image_io {
namespace {

namespace fs = std::filesystem;

// Values wrap at 256: in a ramp 37 wide the second row starts with 37 * 7 = 259, stored as 3, so
// it differs from the first row and mixed-up rows show.
render::Mask ramp(std::uint32_t w, std::uint32_t h) {
  render::Mask m(w, h);
  for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = static_cast<std::uint8_t>(i * 7);
  return m;
}

// ASSERT macros return from the enclosing function, which has to be void; a failure here ends this
// helper, not the test that called it.
void write_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  auto jpeg = library::encode_jpeg(render::RgbImage(w, h), 90, std::nullopt);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(library::write_file_replacing(path, *jpeg));
}

// A leftover .partial file means that a write was not renamed into place. Subfolders count as
// entries but are not searched.
bool leaves_only(const fs::path& folder, std::size_t count) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().native().find(".partial") != std::string::npos) return false;
    ++n;
  }
  return n == count;
}

TEST(PictureFile, SavedMaskReadsBackByNameAndByContent) {
  library::testing::TempDir dir;
  const render::Mask mask = ramp(37, 11);
  ASSERT_TRUE(save_png(dir.path() / "m.png", mask));
  EXPECT_TRUE(leaves_only(dir.path(), 1));

  auto by_name = read_picture(dir.path() / "m.png");
  ASSERT_TRUE(by_name) << error::debug_text(by_name.error());
  EXPECT_EQ(to_gray(*by_name), mask);
  EXPECT_EQ(by_name->layout, PixelLayout::Gray8);
  auto size = image_file_size(dir.path() / "m.png");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (PictureSize{37, 11}));

  // The name decides for read_picture, the content for the other two.
  fs::copy_file(dir.path() / "m.png", dir.path() / "m.jpg");
  fs::copy_file(dir.path() / "m.png", dir.path() / "m");
  // The .jpg name sends PNG bytes to the JPEG decoder, which fails; the bare name is refused
  // before the file is opened.
  EXPECT_TRUE(read_picture(dir.path() / "m.jpg").error().is<ImageError>());
  EXPECT_TRUE(read_picture(dir.path() / "m").error().is<ImageError>());
  auto by_content = decode_with_limits(dir.path() / "m.jpg");
  ASSERT_TRUE(by_content);
  EXPECT_EQ(to_gray(*by_content), mask);
}

TEST(PictureFile, ColourWithAlphaSavesAsRgbaPng) {
  library::testing::TempDir dir;
  render::RgbImage color(5, 3);
  for (std::size_t i = 0; i < color.pixels.size(); ++i) {
    color.pixels[i] = static_cast<std::uint8_t>(i * 5);
  }
  const render::Mask alpha = ramp(5, 3);
  ASSERT_TRUE(save_png(dir.path() / "c.png", color, alpha));
  auto back = read_picture(dir.path() / "c.png");
  ASSERT_TRUE(back) << error::debug_text(back.error());
  ASSERT_EQ(back->layout, PixelLayout::Rgba8);
  // For pixel 2 this compares bytes 8, 10 and 11 of the RGBA data with bytes 6 and 8 of the RGB
  // data and mask value 2.
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(back->data[i * 4], color.pixels[i * 3]);
    EXPECT_EQ(back->data[i * 4 + 2], color.pixels[i * 3 + 2]);
    EXPECT_EQ(back->data[i * 4 + 3], alpha.values[i]);
  }
  // The mask has one row too many, so the save fails before it writes and the folder still holds
  // one file.
  EXPECT_TRUE(save_png(dir.path() / "d.png", color, ramp(5, 4)).error().is<ImageError>());
  EXPECT_TRUE(leaves_only(dir.path(), 1));
}

TEST(PictureFile, ColourSavesAsRgbPng) {
  library::testing::TempDir dir;
  render::RgbImage color(5, 3);
  for (std::size_t i = 0; i < color.pixels.size(); ++i) {
    color.pixels[i] = static_cast<std::uint8_t>(i * 5);
  }
  ASSERT_TRUE(save_png(dir.path() / "c.png", color));
  auto back = read_picture(dir.path() / "c.png");
  ASSERT_TRUE(back) << error::debug_text(back.error());
  EXPECT_EQ(back->layout, PixelLayout::Rgb8);
  EXPECT_EQ(to_rgb(*back), color);
  EXPECT_TRUE(leaves_only(dir.path(), 1));
}

TEST(PictureFile, WorkingPngKeepsEveryPixel) {
  library::testing::TempDir dir;
  // Noise over a gradient, so the filters and deflate have real work to do.
  render::RgbImage color(300, 200);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < color.pixels.size(); ++i) {
    seed = seed * 1664525 + 1013904223;
    // A row has 900 bytes, so i / 900 is the row number, 0 to 199, and the top three bits of seed
    // add 0 to 7; the sum is at most 206 and does not wrap.
    color.pixels[i] = static_cast<std::uint8_t>(i / 900 + (seed >> 29));
  }
  render::Mask mask(300, 200);
  for (std::size_t i = 0; i < mask.values.size(); ++i) mask.values[i] = color.pixels[i * 3];
  // The second round saves over the files of the first, so replacing an existing file is covered
  // too.
  for (PngUse use : {PngUse::kept, PngUse::working}) {
    ASSERT_TRUE(save_png(dir.path() / "c.png", color, use));
    ASSERT_TRUE(save_png(dir.path() / "m.png", mask, use));
    auto back = read_picture(dir.path() / "c.png");
    ASSERT_TRUE(back) << error::debug_text(back.error());
    EXPECT_EQ(to_rgb(*back), color);
    auto gray = read_picture(dir.path() / "m.png");
    ASSERT_TRUE(gray) << error::debug_text(gray.error());
    EXPECT_EQ(to_gray(*gray), mask);
  }
}

TEST(PictureFile, HeaderSizeWithoutDecoding) {
  library::testing::TempDir dir;
  // In hex 2048 is 08 00 and 1365 is 05 55, so swapped bytes or swapped sides would show.
  write_jpeg(dir.path() / "p.jpg", 2048, 1365);
  auto size = image_file_size(dir.path() / "p.jpg");
  ASSERT_TRUE(size) << error::debug_text(size.error());
  EXPECT_EQ(*size, (PictureSize{2048, 1365}));
  // A header cut before the frame, a missing file, a FIFO: the Image error, promptly.
  {
    std::ifstream in(dir.path() / "p.jpg", std::ios::binary);
    std::string head(20, '\0');
    in.read(head.data(), 20);
    ASSERT_TRUE(library::write_file_replacing(dir.path() / "cut.jpg", head));
  }
  // With no writer, a blocking open of the FIFO would hang the test. The .png name lets
  // read_picture get past its extension check to the open.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  for (const char* name : {"cut.jpg", "none.jpg", "fifo.png"}) {
    auto bad = image_file_size(dir.path() / name);
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(bad.error().is<ImageError>()) << name;
    EXPECT_FALSE(read_picture(dir.path() / name)) << name;
  }
}

TEST(PictureFile, LoadOriginalOfADeletedFileNamesThePath) {
  library::testing::TempDir dir;
  const fs::path path = dir.path() / "gone.jpg";
  auto loaded = load_original(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), CoreError(error::OriginalMissing{path}));
}

TEST(StoredFile, MoveFallsBackToCopyAcrossFileSystems) {
  library::testing::TempDir dir;
  struct stat a, b;
  // rename cannot cross file systems, so the copy is reached only when the two folders have
  // different device numbers.
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const fs::path from = fs::path("/dev/shm") / ("lumetto-move-" + std::to_string(::getpid()));
  ASSERT_TRUE(library::write_file_replacing(from, std::string_view("mask bytes")));
  ASSERT_TRUE(library::move_file(from, dir.path() / "moved"));
  EXPECT_FALSE(fs::exists(from));
  std::ifstream in(dir.path() / "moved");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mask bytes");
  EXPECT_TRUE(leaves_only(dir.path(), 1));
}

void set_mtime(const fs::path& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(MaskCache, SharesHitsAndDecodesChangedFiles) {
  library::testing::TempDir dir;
  library::MaskCache cache;
  const fs::path a = dir.path() / "a.png";
  ASSERT_TRUE(save_png(a, ramp(4, 4)));
  auto first = library::load_cached_mask(cache, a);
  auto second = library::load_cached_mask(cache, a);
  ASSERT_TRUE(first && second);
  // Equal pointers show that the hit shares the first image instead of copying it.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(cache.decodes(), 1u);

  // A new time decodes again and replaces the entry; the old image stays valid for its holder.
  ASSERT_TRUE(save_png(a, ramp(5, 5)));
  // A fixed time makes the change certain, even when both saves fall within one tick of the file
  // clock.
  set_mtime(a, 1000);
  auto third = library::load_cached_mask(cache, a);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->width, 5u);
  EXPECT_EQ((*first)->width, 4u);
  EXPECT_EQ(cache.decodes(), 2u);

  // Fifteen more files fill the cache; a hit on `a` keeps it, so the 17th drops b0.
  for (int i = 0; i < 15; ++i) {
    const fs::path p = dir.path() / ("b" + std::to_string(i) + ".png");
    ASSERT_TRUE(save_png(p, ramp(2, 2)));
    ASSERT_TRUE(library::load_cached_mask(cache, p));
  }
  ASSERT_TRUE(library::load_cached_mask(cache, a));
  ASSERT_TRUE(save_png(dir.path() / "c.png", ramp(2, 2)));
  ASSERT_TRUE(library::load_cached_mask(cache, dir.path() / "c.png"));
  const auto decoded = cache.decodes();
  ASSERT_TRUE(library::load_cached_mask(cache, a));
  ASSERT_TRUE(library::load_cached_mask(cache, dir.path() / "b1.png"));
  EXPECT_EQ(cache.decodes(), decoded);
  // b0 is loaded last because loading it into the full cache drops another entry, which could turn
  // one of the hits above into a decode.
  ASSERT_TRUE(library::load_cached_mask(cache, dir.path() / "b0.png"));
  EXPECT_EQ(cache.decodes(), decoded + 1);

  auto missing = library::load_cached_mask(cache, dir.path() / "none.png");
  // The cache reports an absent file as an I/O error, while a file that opens but cannot be
  // decoded is an image error.
  EXPECT_TRUE(missing.error().is<IoError>());
  ASSERT_TRUE(library::write_file_replacing(dir.path() / "junk.png", std::string_view("junk")));
  auto junk = library::load_cached_mask(cache, dir.path() / "junk.png");
  EXPECT_TRUE(junk.error().is<ImageError>());
}

TEST(MaskCache, ConcurrentLoadsShareOneDecode) {
  library::testing::TempDir dir;
  library::MaskCache cache;
  ASSERT_TRUE(save_png(dir.path() / "a.png", ramp(64, 64)));
  std::vector<std::thread> threads;
  // The 200 loads start from an empty cache, so the first ones can overlap; a single decode means
  // the others waited for it or hit its result.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) EXPECT_TRUE(library::load_cached_mask(cache, dir.path() / "a.png"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.decodes(), 1u);
}

}  // namespace
}  // namespace lumetto::image_io
