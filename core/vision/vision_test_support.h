// Fixtures for the vision tests: a library with photo assets and helpers named by LUMETTO_VISION.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/library/test_support.h"

namespace lumetto::vision::testing {

// The real lumetto-vision of this build.
std::filesystem::path real_helper();

struct World {
  library::testing::TempDir dir;
  std::shared_ptr<library::Library> library = library::testing::open_library(dir.path() / "data");
  World();
  ~World();

  // A photo asset whose original is a JPEG of that size (left half dark, right half light).
  library::Asset add_photo(const std::string& id, std::uint32_t width, std::uint32_t height,
                           const std::filesystem::path& original = {});
  // Points LUMETTO_VISION at a shell script with this body, which counts its starts.
  void fake_helper(const std::string& body);
  // The real helper behind a wrapper that counts its starts.
  void counted_real_helper();
  int starts() const;
  // lumetto-vision-* folders left in the private temporary folder.
  int temp_folders_left() const;
  std::filesystem::path file(const std::string& name) const { return dir.path() / name; }

 private:
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace lumetto::vision::testing
