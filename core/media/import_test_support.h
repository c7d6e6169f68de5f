// Fixtures of the import tests: small pictures written as files, and the rows and files an
// import leaves behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/edit/render/picture.h"
#include "core/library/database.h"
#include "core/library/exif.h"
#include "core/media/import.h"

namespace lumetto::library::testing {

render::RgbImage flat_picture(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                              std::uint8_t green, std::uint8_t blue);
// A JPEG (quality 90) of a flat picture, with the EXIF block of `fields` when given.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                const std::optional<exif::Fields>& fields = std::nullopt);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);
// A PNG signature and header claiming a picture of width x height, and nothing after it.
std::string png_header(std::uint32_t width, std::uint32_t height);
// The names in a folder; empty when it does not exist.
std::set<std::string> names_in(const std::filesystem::path& folder);

struct StoredRow {
  std::string id;
  std::string source;
  std::string source_ref;
  std::string path;
  std::string kind;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string taken_at;
  std::string exif_json;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> media_json;
  bool trashed = false;
};
// Every row of assets, by source_ref.
std::vector<StoredRow> stored_rows(Library& library);

// Progress reports that add one to the counter for each prepared item.
ImportProgress count_prepared(std::atomic<std::size_t>& counter);

// Runs a program with its arguments; fails the test when it does not exit with 0.
void run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumetto::library::testing
