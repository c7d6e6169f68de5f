/*
 * Brings the photos and videos of a folder into the library by reference. The scan walks the tree
 * and gathers canonical paths, the pairing drops one file of each RAW and still couple, names that
 * are not UTF-8 are set aside as failures, and the rest goes to the shared import pipeline. One
 * list passes through these steps and is thinned on the way. The scan needs no open library, just
 * the path of its data folder, which it keeps out of the result.
 */
#include "core/media/folder_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error/utf8.h"
#include "core/library/mapped_allocator.h"
#include "core/library/photo_loader.h"
#include "core/library/sql.h"
#include "core/media/import_paths.h"
#include "core/video/frames.h"

namespace lumetto::import {
namespace fs = std::filesystem;

namespace {

// Expects lower case without the dot; the callers pass what image_io::file_extension returns.
bool is_still_extension(const std::string& extension) {
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "heic" ||
         extension == "heif";
}

std::optional<fs::path> real_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

// Compares whole components, so /a/bc is not inside /a/b, while a folder is inside itself. Links
// and `..` are not resolved here, so both paths should be canonical.
bool inside(const fs::path& path, const fs::path& folder) {
  // Otherwise the loop would not run at all and every path would count as inside.
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// One walk that adds to a list it does not own. The data folder is known in two ways: by canonical
// path, checked for each file, and by device and inode, checked for each folder opened.
class Scan {
 public:
  Scan(const fs::path& data_folder, library::ImportList& out) : out_(out) {
    struct stat info{};
    // If the data folder cannot be resolved, the members keep their empty values and neither check
    // holds anything back.
    if (auto real = real_path(data_folder); real && ::stat(real->c_str(), &info) == 0) {
      data_folder_ = *real;
      data_device_ = info.st_dev;
      data_inode_ = info.st_ino;
    }
  }

  void file(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name.front() == '.' || !is_supported_file(path)) return;
    auto real = real_path(path);
    // Catches a file of the data folder given as the root itself, where no folder is opened and
    // compared.
    if (!real || inside(*real, data_folder_)) return;
    // The first keeps the exact bytes, needed to open the file; the second is the same path as
    // valid text.
    out_.add_file(real->native(), error::lossy_utf8(real->native()));
  }

  // Opened by descriptor so that a folder swapped for a link after it was listed is not
  // followed; the root alone may be a link.
  void folder(const fs::path& path, bool root) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return;
    struct stat info{};
    // Asks the open descriptor, so the folder compared is the very one about to be listed.
    if (::fstat(fd, &info) != 0 || is_data_folder(info)) {
      ::close(fd);
      return;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    // Listed first and closed, so descriptors never pile up with the depth; the names packed,
    // each ended by a NUL, so a folder of many files is listed in few large blocks.
    library::MappedString names;
    std::vector<unsigned char> types;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.append(name).push_back('\0');
      // Kept beside the name, because the next readdir may overwrite the entry.
      types.push_back(entry->d_type);
    }
    ::closedir(dir);
    std::size_t at = 0;
    for (unsigned char type : types) {
      // Reads up to the next NUL: after a.jpg, five bytes, the next name starts at 6.
      const std::string_view name(names.c_str() + at);
      at += name.size() + 1;
      const fs::path child = path / name;
      // Some file systems leave the type out. lstat does not follow links, and whatever is neither
      // folder nor regular file becomes DT_LNK, which the branches below pass over.
      if (type == DT_UNKNOWN) {
        struct stat entry_info{};
        if (::lstat(child.c_str(), &entry_info) != 0) continue;
        type = S_ISDIR(entry_info.st_mode) ? DT_DIR : S_ISREG(entry_info.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        folder(child, false);
      } else if (type == DT_REG) {
        file(child);
      }
    }
  }

 private:
  // Inode numbers repeat across devices, so both must match. The path test keeps the initial zeros
  // from matching when there is no data folder.
  bool is_data_folder(const struct stat& info) const {
    return !data_folder_.empty() && info.st_dev == data_device_ && info.st_ino == data_inode_;
  }

  library::ImportList& out_;
  fs::path data_folder_;
  dev_t data_device_ = 0;
  ino_t data_inode_ = 0;
};

// One query for the whole run instead of one per file. It does not filter out trashed rows, so
// their stills count as imported too.
CoreResult<std::unordered_set<std::string>> local_references(library::Library& library) {
  auto conn = library.lock();
  auto query = library::Statement::prepare(conn.db(),
                                           "SELECT source_ref FROM assets WHERE source = ?1");
  if (!query) return fail(std::move(query).error());
  query->bind(1, library::source_text(library::Source::local));
  std::unordered_set<std::string> refs;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto ref = query->text(0);
    if (!ref) return fail(std::move(ref).error());
    refs.insert(*std::move(ref));
  }
  return refs;
}

}  // namespace

bool is_supported_file(const fs::path& path) {
  const std::string extension = image_io::file_extension(path);
  return is_still_extension(extension) || image_io::is_raw_extension(extension) ||
         video::is_video_file(path);
}

library::ImportList scan_folder(const fs::path& path, const fs::path& data_folder) {
  library::ImportList out;
  Scan scan(data_folder, out);
  struct stat info{};
  // Follows a link at the root, unlike the lstat for entries below it.
  if (::stat(path.c_str(), &info) != 0) return out;
  if (S_ISREG(info.st_mode)) {
    scan.file(path);
  } else if (S_ISDIR(info.st_mode)) {
    scan.folder(path, true);
  }
  return out;
}

// Takes two passes, since a RAW file may be listed before or after its still: the first indexes
// the RAW files, the second looks each still up.
CoreResult<library::ImportList> pair_raw_with_stills(library::Library& library,
                                                     library::ImportList files) {
  auto imported = local_references(library);
  if (!imported) return fail(std::move(imported).error());
  // Files by their place in the list; a path lives only while its file is looked at.
  std::map<FolderAndStem, std::size_t> raw_files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path file(files[i].path);
    if (!image_io::is_raw_extension(image_io::file_extension(file))) continue;
    // When two RAW files share a key, the later one in the list takes the place.
    if (auto key = folder_and_stem(file)) raw_files[*std::move(key)] = i;
  }
  std::vector<bool> left_out(files.size());
  for (std::size_t i = 0; i < files.size() && !raw_files.empty(); ++i) {
    const library::ImportItemView item = files[i];
    const fs::path file(item.path);
    if (!is_still_extension(image_io::file_extension(file))) continue;
    auto key = folder_and_stem(file);
    if (!key) continue;
    auto raw = raw_files.find(*key);
    if (raw == raw_files.end()) continue;
    const bool still_known = imported->contains(std::string(item.source_ref));
    // With IMG_2.JPG at 0 and img_2.dng at 1, a known still marks 1, a new one marks 0. Files are
    // only marked here, because removing them would shift the places stored in raw_files.
    left_out[still_known ? raw->second : i] = true;
  }
  raw_files.clear();
  imported->clear();
  std::size_t next = 0;  // keep_if visits the entries once each, in order
  files.keep_if([&](const library::ImportItemView&) { return !left_out[next++]; });
  files.shrink_to_fit();
  return files;
}

CoreResult<library::ImportReport> import_folder(library::Library& library, const fs::path& path,
                                                const library::ImportProgress& progress) {
  auto items = pair_raw_with_stills(library, scan_folder(path, library.root()));
  if (!items) return fail(std::move(items).error());
  std::vector<library::ImportFailure> unnamed;
  items->keep_if([&](const library::ImportItemView& item) {
    if (utf8::is_valid(item.path)) return true;
    // Copied into the failure, since the entry leaves the list once false is returned.
    unnamed.push_back({fs::path(item.path), std::string(kNotUtf8)});
    return false;
  });
  auto report = library::import_items(library, library::Source::local, *items, progress);
  if (!report) return fail(std::move(report).error());
  // These failures do not turn the run into an error; they go ahead of the pipeline's own.
  report->failures.insert(report->failures.begin(), unnamed.begin(), unnamed.end());
  return report;
}

}  // namespace lumetto::import
