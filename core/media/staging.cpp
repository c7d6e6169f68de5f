/*
 * Gives imports private folders to work in and clears away what unfinished ones left.
 * make_staging_folder goes through staging_area, so the parent is made and checked before anything
 * is put in it. The sweep reads all asset ids first, then removes files in the renders and
 * originals folders whose id has no row, and last empties the staging area without comparing
 * anything. A running import whose row is not yet written would look like a leftover, so the two
 * must not overlap.
 */
#include "core/media/staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/library/sql.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

// 8-4-4-4-12 hexadecimal digits.
bool is_asset_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23: 32 digits and 4
    // dashes make 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

CoreResult<std::unordered_set<std::string>> asset_ids(Library& library) {
  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), "SELECT id FROM assets");
  if (!query) return fail(std::move(query).error());
  std::unordered_set<std::string> ids;
  while (true) {
    // An error fails the whole read. A partial set would make the files of existing rows look like
    // orphans and get them deleted.
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto id = query->text(0);
    if (!id) return fail(std::move(id).error());
    ids.insert(*std::move(id));
  }
  return ids;
}

// A folder itself, not a link to one.
bool is_real_folder(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Entries of `folder` whose name up to its first "." is an id without a row.
void remove_orphans(const fs::path& folder, const std::unordered_set<std::string>& ids) {
  if (!is_real_folder(folder)) return;
  std::error_code ec;
  // increment(ec) reports errors where ++ would throw; a listing that fails simply ends the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<id>.jpg.x1.partial" gives the id, and a name without a dot, such as a render folder, is
    // taken whole.
    const std::string id = name.substr(0, name.find('.'));
    if (!is_asset_id(id) || ids.contains(id)) continue;
    // Kept apart from `ec`, so one entry that cannot be removed does not stop the loop.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

CoreResult<std::filesystem::path> staging_area(const std::filesystem::path& library_root) {
  std::filesystem::path area = library_root / "staging";
  // EEXIST is also what mkdir answers for a file or link of that name, hence the lstat check that
  // follows.
  if (::mkdir(area.c_str(), 0700) != 0 && errno != EEXIST) return fail(error::io_error(errno, area));
  struct stat info{};
  if (::lstat(area.c_str(), &info) != 0) return fail(error::io_error(errno, area));
  if (!S_ISDIR(info.st_mode)) return fail(error::io_error(ENOTDIR, area));
  return area;
}

CoreResult<std::filesystem::path> make_staging_folder(const std::filesystem::path& library_root,
                                                      std::string_view prefix) {
  auto area = staging_area(library_root);
  if (!area) return fail(area.error());
  // mkdtemp needs six X at the end and overwrites them in place, so the string must be writable
  // and afterwards holds the real path.
  std::string pattern = (*area / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(error::io_error(errno, *area));
  return std::filesystem::path(pattern);
}

CoreResult<void> sweep_import_leftovers(Library& library) {
  auto ids = asset_ids(library);
  if (!ids) return fail(std::move(ids).error());
  remove_orphans(library.renders_dir(), *ids);
  remove_orphans(library.originals_dir(), *ids);
  const fs::path staging = library.root() / "staging";
  // A staging area that was never made is nothing to sweep, not an error.
  if (!is_real_folder(staging)) return {};
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  return {};
}

}  // namespace lumetto::library
