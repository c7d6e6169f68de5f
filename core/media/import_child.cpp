// Test helper: imports copies of one photo into a library, four owned copies per batch, and
// prints a line after each batch, until it is killed or has done `batches` of them.
// Usage: import_child <library root> <photo> <incoming folder> <batches>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/core_error.h"
#include "core/media/import.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace lumetto;
  if (argc != 5) {
    std::fprintf(stderr, "usage: import_child <library root> <photo> <incoming folder> <batches>\n");
    return 2;
  }
  auto library = library::Library::open(argv[1]);
  if (!library) {
    std::fprintf(stderr, "%s\n", error::core_error_text(library.error()).c_str());
    return 1;
  }
  const fs::path incoming = argv[3];
  const int batches = std::stoi(argv[4]);
  for (int batch = 0; batch < batches; ++batch) {
    std::vector<library::ImportItem> items;
    for (int k = 0; k < 4; ++k) {
      const std::string ref = std::to_string(batch) + "-" + std::to_string(k);
      const fs::path copy = incoming / (ref + ".jpg");
      std::error_code ec;
      fs::copy_file(argv[2], copy, ec);
      if (ec) return 1;
      items.push_back({.source_ref = ref, .path = copy, .owned = true});
    }
    auto report = library::import_items(**library, library::Source::local, items);
    if (!report || !report->failures.empty()) return 1;
    std::printf("batch %d\n", batch);
    std::fflush(stdout);
  }
  return 0;
}
