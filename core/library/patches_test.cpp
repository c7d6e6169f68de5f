/*
 * Checks paste_patches against small patch files that ImageMagick's convert writes to disk. The
 * tests build erase operations naming those files, paste them onto black pictures and look at the
 * pixels, at the library's patch cache or at the kind of error.
 */
#include "core/library/patches.h"

#include <gtest/gtest.h>

#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

// An RGBA PNG of one colour and alpha, written into the asset's patch folder.
void write_patch(Library& library, const std::string& asset, const std::string& name,
                 std::uint32_t w, std::uint32_t h, std::uint8_t value, std::uint8_t alpha) {
  // The folder is named after the asset id, and the patch's file name in the operation is looked
  // up inside it.
  fs::create_directories(library.patches_dir() / asset);
  const fs::path path = library.patches_dir() / asset / name;
  // PNG32 forces an alpha channel even for an opaque patch. The alpha is given as a fraction, so
  // 128 becomes 0.501961.
  const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                          " 'xc:rgba(" + std::to_string(value) + "," + std::to_string(value) +
                          "," + std::to_string(value) + "," + std::to_string(alpha / 255.0) +
                          ")' PNG32:" + path.string();
  // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

edit::EditOp erase_of(std::vector<edit::ErasePatch> patches) {
  return edit::EditOp::Erase{std::move(patches)};
}

struct Patches : ::testing::Test {
  // Declared before the library so that it is destroyed after it.
  testing::TempDir dir;
  std::shared_ptr<Library> library = testing::open_library(dir.path());
  Asset photo{.id = "p1", .kind = Kind::photo};
};

TEST_F(Patches, PastesOnlyWhereThePatchOverlapsThePicture) {
  write_patch(*library, "p1", "a.png", 4, 4, 200, 255);
  write_patch(*library, "p1", "b.png", 2, 2, 100, 128);
  // a: past the right and bottom edges; b: narrower than half a pixel, half transparent.
  std::vector<edit::EditOp> ops = {
      erase_of({{.file = "a.png", .rect = {0.8f, 0.8f, 0.4f, 0.4f}},
                {.file = "b.png", .rect = {0.0f, 0.0f, 0.04f, 0.2f}}})};
  auto pasted = paste_patches(*library, photo, render::RgbImage(10, 10), ops);
  // On 10 x 10, a.png covers 8 to 12 both ways, so only columns and rows 8 and 9 show it. The
  // width of b.png is 0.4 pixel, yet one full column is expected.
  ASSERT_TRUE(pasted) << error::debug_text(pasted.error());
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      std::uint8_t want = 0;
      if (x >= 8 && y >= 8) want = 200;
      if (x == 0 && y < 2) want = 50;  // round(128/255 x 100)
      EXPECT_EQ(pasted->row(y)[x * 3], want) << x << "," << y;
    }
  }
  // Videos and lists without an erase operation are left alone.
  Asset video{.id = "p1", .kind = Kind::video};
  // The video has the photo's id and the same operations, so the files would be found; only its
  // kind can keep the picture black.
  auto untouched = paste_patches(*library, video, render::RgbImage(10, 10), ops);
  EXPECT_EQ(*untouched, render::RgbImage(10, 10));
}

TEST_F(Patches, AThirteenthPatchPushesTheOldestOutOfTheCache) {
  std::vector<edit::ErasePatch> patches;
  for (int i = 0; i < 13; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    write_patch(*library, "p1", name, 1, 1, 10, 255);
    patches.push_back({.file = name, .rect = {0, 0, 0.1f, 0.1f}});
  }
  // All thirteen go into one operation, because only the first erase operation is pasted.
  std::vector<edit::EditOp> ops = {erase_of(patches)};
  ASSERT_TRUE(paste_patches(*library, photo, render::RgbImage(10, 10), ops));
  const fs::path folder = library->patches_dir() / "p1";
  // With p0 gone and p1 still held after thirteen pastes, the cache keeps twelve patches.
  EXPECT_EQ(library->patch_cache().find(folder / "p0.png"), nullptr);
  EXPECT_NE(library->patch_cache().find(folder / "p1.png"), nullptr);
  EXPECT_NE(library->patch_cache().find(folder / "p12.png"), nullptr);
}

TEST_F(Patches, AMissingOrBrokenPatchIsAnImageError) {
  fs::create_directories(library->patches_dir() / "p1");
  ASSERT_TRUE(write_file_replacing(library->patches_dir() / "p1" / "junk.png",
                                   std::string_view("not a picture")));
  for (const char* name : {"gone.png", "junk.png"}) {
    // The file gone.png is never written, while junk.png exists but is no picture; both must end
    // in the same kind of error.
    std::vector<edit::EditOp> ops = {erase_of({{.file = name, .rect = {0, 0, 1, 1}}})};
    auto pasted = paste_patches(*library, photo, render::RgbImage(4, 4), ops);
    ASSERT_FALSE(pasted);
    EXPECT_TRUE(pasted.error().is<ImageError>()) << name;
  }
}

}  // namespace
}  // namespace lumetto::library
