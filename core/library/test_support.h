// Fixtures for the library tests: a private data directory, asset rows and the sqlite3 tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/library/database.h"

namespace lumetto::library::testing {

// A fresh private folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct AssetRow {
  std::string id;
  std::string taken_at = "2024-05-01 12:00:00";
  std::string kind = "photo";
  std::string source = "local";
  std::optional<std::string> path;  // default: /photos/<id>.jpg
  std::uint32_t width = 4000;
  std::uint32_t height = 3000;
  std::string exif_json = "{}";
  std::optional<std::string> file_name;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> deleted_at;
};

std::shared_ptr<Library> open_library(const std::filesystem::path& root, Clock clock = {});
void insert_asset(Library& library, const AssetRow& row);
void insert_edit(Library& library, const std::string& asset_id, std::uint32_t version,
                 const std::string& recipe_json);
// The same on a connection already held, so many rows can share one transaction.
void insert_asset(const LockedConnection& conn, const AssetRow& row);
void insert_edit(const LockedConnection& conn, const std::string& asset_id, std::uint32_t version,
                 const std::string& recipe_json);
// Runs the sqlite3 program on a database file with the given input; gives its output.
std::string sqlite3_tool(const std::filesystem::path& db, const std::string& input);
// The peak resident size in MiB of a child running `command`, as /usr/bin/time writes it into
// `report` (a child forked from a big benchmark would count its parent's pages too); -1 when
// the child fails.
double child_peak_mib(const std::vector<std::string>& command, const std::filesystem::path& report);
// A clock stuck at the given time.
Clock fixed_clock(TimePoint time);
// The recipe a stored text holds; a test failure (and the empty recipe) when it holds none.
edit::Recipe recipe_of(std::string_view text);
// A failure's readable text.
inline std::string text_of(const CoreError& error) { return error::core_error_text(error); }

}  // namespace lumetto::library::testing
