/*
 * Gives each vision test a private world: a temporary library, a private TMPDIR and a
 * LUMETTO_VISION path that the test can redirect. The constructor changes the process environment
 * and the destructor undoes TMPDIR, so code under test must run while the World is alive. Helper
 * scripts append a line to a shared file on every launch, and starts() counts those lines.
 */
#include "core/vision/vision_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/checkout.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"

namespace lumetto::vision::testing {
namespace fs = std::filesystem;

fs::path real_helper() { return fs::path(lumetto::checkout::binary_dir()) / "helpers/vision/lumetto-vision"; }

World::World() {
  // Must be read before the setenv below overwrites it; the optional stays empty when TMPDIR was
  // unset, so the destructor knows to unset it.
  if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
  fs::create_directories(file("tmp"));
  ::setenv("TMPDIR", file("tmp").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("LUMETTO_MODEL_STORE");
  ::setenv("LUMETTO_VISION", file("missing-helper").c_str(), 1);
}

World::~World() {
  ::unsetenv("LUMETTO_VISION");
  if (saved_tmpdir_) {
    ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

library::Asset World::add_photo(const std::string& id, std::uint32_t width, std::uint32_t height,
                                const fs::path& original) {
  fs::path path = original;
  if (path.empty()) {
    path = file(id + ".jpg");
    render::RgbImage picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Writes the three bytes of one pixel. With width 5, columns 0 to 2 are dark, since 4 < 5,
        // and columns 3 and 4 are light.
        std::fill_n(picture.row(y) + x * 3, 3, x * 2 < width ? 40 : 220);
      }
    }
    auto jpeg = library::encode_jpeg(picture, 90);
    EXPECT_TRUE(jpeg && library::write_file_replacing(path, *jpeg));
  }
  library::testing::insert_asset(
      *library, {.id = id, .path = path.string(), .width = width, .height = height});
  auto asset = library::asset_where(*library, id, library::Where::live);
  EXPECT_TRUE(asset);
  return *asset;
}

void World::fake_helper(const std::string& body) {
  const fs::path script = file("fake-vision");
  // The start is logged before the body runs, so a body that fails or calls exec is still counted.
  // The temporary stream closes at the end of this statement, leaving the script complete before
  // anyone launches it.
  std::ofstream(script) << "#!/bin/sh\necho start >> '" << file("starts").string() << "'\n"
                        << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("LUMETTO_VISION", script.c_str(), 1);
}

// exec replaces the shell, so the caller sees the real helper's own exit status and signals.
void World::counted_real_helper() { fake_helper("exec '" + real_helper().string() + "' \"$@\""); }

int World::starts() const {
  // Before the first launch the file does not exist, no line is read and the count is 0.
  std::ifstream in(file("starts"));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

int World::temp_folders_left() const {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(file("tmp"))) {
    if (entry.path().filename().string().starts_with("lumetto-vision-")) ++n;
  }
  return n;
}

}  // namespace lumetto::vision::testing
