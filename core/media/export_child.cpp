// Test helper: exports one asset into a folder again and again, printing a line after each,
// until it is killed or has made `count` of them.
// Usage: export_child <library root> <asset id> <folder> <count>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/error/core_error.h"
#include "core/library/assets.h"
#include "core/media/exports.h"
#include "core/media/video_export.h"

int main(int argc, char** argv) {
  using namespace lumetto;
  if (argc != 5) {
    std::fprintf(stderr, "usage: export_child <library root> <asset id> <folder> <count>\n");
    return 2;
  }
  auto library = library::Library::open(argv[1]);
  if (!library) {
    std::fprintf(stderr, "%s\n", error::core_error_text(library.error()).c_str());
    return 1;
  }
  const std::string id = argv[2];
  const std::filesystem::path folder = argv[3];
  auto asset = library::asset_where(**library, id, library::Where::live);
  if (!asset) return 1;
  const int count = std::stoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    auto path = asset->kind == library::Kind::video
                    ? commands::export_video(**library, id, folder, false,
                                            [](std::uint64_t, std::uint64_t) {})
                    : library::export_photo(**library, id, folder, 90);
    if (!path) {
      std::fprintf(stderr, "%s\n", error::core_error_text(path.error()).c_str());
      return 1;
    }
    std::printf("export %d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
