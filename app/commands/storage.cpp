/*
 * Measures how the library's disk space is used and deletes renders that can be spared. Both
 * commands hand a job to the call's blocking pool, and the job returns finished JSON text. The
 * report first reads the ids of trashed assets from the database, then walks the folders and sorts
 * each file's size by owner and kind. Clearing walks the same render folders with the same
 * disposable rule but doesn't look at the trash. Folder walks judge entries by lstat, so links are
 * neither counted nor followed.
 */
#include "app/commands/storage.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands/json_job.h"
#include "base/error/core_error.h"
#include "base/json/write.h"
#include "core/library/render_files.h"
#include "core/library/sql.h"
#include "core/vision/models.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

struct File {
  fs::path path;
  std::uint64_t size = 0;
};

// The regular files directly in a folder, by lstat: links are neither followed nor listed.
// Empty when the folder cannot be read.
std::vector<File> regular_files(const fs::path& folder) {
  // Errors end the walk quietly, and an entry that vanishes before lstat is skipped. The list is
  // complete before the caller sees it, so clear_job can delete files without disturbing a running
  // walk.
  std::vector<File> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files.push_back({it->path(), static_cast<std::uint64_t>(info.st_size)});
    }
  }
  return files;
}

// A link to a folder answers false. This keeps clear_job from deleting files in a place outside
// renders/ that a link points to.
bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders renders/<name>/ that are folders themselves, never links; failing when
// renders/ cannot be read.
CoreResult<std::vector<fs::path>> render_folders(const library::Library& library) {
  const fs::path renders = library.renders_dir();
  std::error_code ec;
  fs::directory_iterator it(renders, ec);
  // Unlike regular_files, a failed open is reported, so neither command passes off an unreadable
  // renders/ as zero bytes.
  if (ec) return fail(error::io_error(ec.value(), renders));
  std::vector<fs::path> folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_real_folder(it->path())) folders.push_back(it->path());
  }
  return folders;
}

std::string name_of(const fs::path& path) { return error::lossy_utf8(path.filename().native()); }

// A render's name as the disposable rule reads it: a name that is not UTF-8 is no name.
bool is_disposable(const fs::path& path) {
  const std::string raw = path.filename().native();
  // A name changed by the conversion was not valid UTF-8. Such a file counts as essential and
  // clear_job leaves it in place.
  return error::lossy_utf8(raw) == raw && library::is_disposable_render(raw);
}

// "photo.jpg" -> "photo", ".hidden" -> ".hidden".
std::string stem_of(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives "a.tar". A dot at position 0 is excluded because
  // cutting there would leave an empty name.
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The connection lock is held only while the rows are read; it ends with this function, before the
// slow folder walks start. The report then works from this snapshot of ids.
CoreResult<std::set<std::string, std::less<>>> trashed_ids(library::Library& library) {
  auto conn = library.lock();
  auto statement = library::Statement::prepare(conn.db(), "SELECT id FROM assets WHERE deleted_at IS NOT NULL");
  if (!statement) return fail(std::move(statement).error());
  std::set<std::string, std::less<>> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto id = statement->text(0);
    if (!id) return fail(std::move(id).error());
    ids.insert(std::move(*id));
  }
  return ids;
}

// An original belongs to the asset its stem names, a render folder to the asset of its full name.
// Trash takes precedence: all files of a trashed asset's folder go to trash, disposable ones
// included. clear_job does remove those, so the bytes it frees can exceed the caches figure.
CoreResult<std::string> report_job(library::Library& library) {
  auto trashed = trashed_ids(library);
  if (!trashed) return fail(std::move(trashed).error());
  std::uint64_t cloud_originals = 0, essentials = 0, caches = 0, trash = 0;
  for (const File& file : regular_files(library.originals_dir())) {
    (trashed->contains(stem_of(name_of(file.path))) ? trash : cloud_originals) += file.size;
  }
  auto folders = render_folders(library);
  if (!folders) return fail(std::move(folders).error());
  for (const fs::path& folder : *folders) {
    const bool in_trash = trashed->contains(name_of(folder));
    for (const File& file : regular_files(folder)) {
      if (in_trash) {
        trash += file.size;
      } else {
        (is_disposable(file.path) ? caches : essentials) += file.size;
      }
    }
  }
  const std::uint64_t total = models::folder_bytes(library.root());
  const std::uint64_t model_bytes = models::folder_bytes(library.root() / "models");
  const std::uint64_t erased = models::folder_bytes(library.patches_dir());
  const std::uint64_t counted = cloud_originals + essentials + caches + trash + model_bytes + erased;
  // The figures come from separate walks, and files may change in between. With total 100 and
  // counted 90 the rest is 10; with counted 110 it is 0, where the unsigned subtraction would wrap
  // to a huge number.
  const std::uint64_t other = total > counted ? total - counted : 0;

  std::string out;
  // An empty out marks the first member and gets the opening brace, later ones a comma. Keys are
  // written without escaping, which suits the fixed plain names below.
  const auto member = [&](std::string_view key, std::uint64_t value) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
    json::write_uint(out, value);
  };
  member("cloud_originals", cloud_originals);
  member("essentials", essentials);
  member("caches", caches);
  member("trash", trash);
  member("models", model_bytes);
  member("erased", erased);
  member("other", other);
  member("total", total);
  out += '}';
  return out;
}

CoreResult<std::string> clear_job(const library::Library& library) {
  auto folders = render_folders(library);
  if (!folders) return fail(std::move(folders).error());
  std::uint64_t freed = 0;
  for (const fs::path& folder : *folders) {
    for (const File& file : regular_files(folder)) {
      if (!is_disposable(file.path)) continue;
      std::error_code ec;
      // remove returns false without an error when the file is already gone, so only files deleted
      // here add to the sum. A file that can't be removed is skipped and the rest still go.
      if (fs::remove(file.path, ec) && !ec) freed += file.size;
    }
  }
  std::string out;
  json::write_uint(out, freed);
  return out;
}

// The job captures the library by value and not a reference to the call.
boost::asio::awaitable<Answer> storage_report(Call call) {
  auto job = [library = call.state->library] { return report_job(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> clear_caches(Call call) {
  auto job = [library = call.state->library] { return clear_job(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

// The results can be dropped because the registry keeps the first failure itself. Both names must
// stay Run::Spawned in the command table, or add refuses these handlers.
void register_storage(Registry& registry) {
  (void)registry.add("storage_report", &storage_report);
  (void)registry.add("clear_caches", &clear_caches);
}

}  // namespace lumetto::commands
