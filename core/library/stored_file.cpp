/*
 * Puts files in place by writing them under a partial name in the destination folder and then
 * renaming them. Data files go through replace_with, whose rename replaces the destination, while
 * exports go through ExportFile, which takes a name only if nothing holds it. An export is
 * created, written and then published; one dropped before that is unlinked by its destructor. The
 * lock it holds meanwhile is what sweep_partial_exports tests to tell a running export from a
 * leftover. Failures are built from errno, so errno has to be read before another system call can
 * change it.
 */
#include "core/library/stored_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/library/uuid.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

// Owns a descriptor, with -1 for none. Code that closes the descriptor itself must set fd to -1
// first, or the destructor closes the number a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take fewer bytes than asked. On false, errno is still that of the failed
// write, and callers report it.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes into a fresh partial file and renames it over `to`; `fill` writes the content.
template <class Fill>
CoreResult<void> replace_with(const fs::path& to, Fill&& fill) {
  const fs::path partial = partial_path(to);
  // O_EXCL makes an existing file or link of that name an error instead of something to write
  // into.
  Fd out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return fail(error::io_error(errno, partial));
  // The code is passed by value, so errno is read before unlink can change it. Errors of `fill`
  // are reported against `to`, even when reading a source failed.
  auto failed = [&](int code) -> CoreResult<void> {
    ::unlink(partial.c_str());
    return fail(error::io_error(code, to));
  };
  if (!fill(out.fd)) return failed(errno);
  int fd = out.fd;
  // Closed by hand because close can report a late write error, which must stop the rename. The
  // descriptor is given up first so that the destructor does not close it again.
  out.fd = -1;
  if (::close(fd) != 0) return failed(errno);
  if (::rename(partial.c_str(), to.c_str()) != 0) return failed(errno);
  return {};
}

constexpr std::string_view kExportPrefix = ".lumetto-";
constexpr std::string_view kExportMark = ".partial";

// ".lumetto-" + the six characters mkostemps chose + ".partial" + any extension.
bool is_partial_export(std::string_view name) {
  // The length test comes first because substr throws when its start is past the end. The shortest
  // match has 9 + 6 + 8 = 23 characters.
  return name.size() >= kExportPrefix.size() + 6 + kExportMark.size() &&
         name.starts_with(kExportPrefix) && name.substr(kExportPrefix.size() + 6).starts_with(kExportMark);
}

// Renames without replacing; where the file system cannot, a hard link does the same.
int rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is the answer of a file system that does not know RENAME_NOREPLACE. link fails with
  // EEXIST on a taken name, so callers see the same code on both routes.
  if (errno != EINVAL) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

NameMaker numbered(std::string base, std::string_view ext) {
  // The extension is copied into the closure, since the view may not outlive it. With "a" and
  // ".jpg", 1 gives "a.jpg" and 2 gives "a_2.jpg".
  return [base = std::move(base), ext = std::string(ext)](std::uint32_t i) {
    return i == 1 ? base + ext : base + "_" + std::to_string(i) + ext;
  };
}

CoreResult<ExportFile> ExportFile::create(const fs::path& folder, std::string_view extension) {
  std::string pattern = (folder / kExportPrefix).string();
  pattern += "XXXXXX";
  pattern += kExportMark;
  pattern += extension;
  // mkostemps needs the length of what follows the X's: for ".jpg" that is 8 + 4 = 12.
  const int suffix = static_cast<int>(kExportMark.size() + extension.size());
  const int fd = ::mkostemps(pattern.data(), suffix, O_CLOEXEC);
  if (fd < 0) return fail(error::io_error(errno, folder));
  // From here the object owns both name and descriptor, so the failure return below also removes
  // the file.
  ExportFile file(pattern, fd);
  // As readable as any file the user keeps (mkostemps makes it private).
  if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX) != 0) {
    return fail(error::io_error(errno, file.path_));
  }
  return file;
}

// The source is left with no descriptor and marked published, so its destructor neither unlinks
// nor closes what now belongs to the new object.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      published_(std::exchange(other.published_, true)) {}

ExportFile::~ExportFile() {
  // The name goes while the descriptor is still open, because closing it is what gives up the
  // lock.
  if (!published_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

CoreResult<void> ExportFile::write(std::span<const std::uint8_t> bytes) {
  if (!write_all(fd_, bytes.data(), bytes.size())) return fail(error::io_error(errno, path_));
  return {};
}

// On failure published_ stays false and the destructor removes the file. After success path()
// still gives the old partial name; the result holds the new one.
CoreResult<fs::path> ExportFile::publish(const NameMaker& name, const fs::path& original) {
  auto path = free_file_name(name, path_.parent_path(), path_, original);
  if (path) published_ = true;
  return path;
}

CoreResult<fs::path> free_file_name(const NameMaker& name, const fs::path& folder,
                                    const fs::path& finished, const fs::path& original) {
  const fs::path avoid = original.lexically_normal();
  for (std::uint32_t i = 1;; ++i) {
    const fs::path path = folder / name(i);
    struct stat held;
    // Compares the paths as text, without resolving links; an empty `original` turns the check
    // off. If the original is still there its name is merely taken and the next is tried.
    if (!avoid.empty() && path.lexically_normal() == avoid) {
      if (::lstat(path.c_str(), &held) == 0) continue;
      return fail(error::WouldOverwriteOriginal{path});
    }
    const int code = rename_new(finished, path);
    if (code == 0) return path;
    // Only a taken name leads to another try. The limit keeps i from wrapping round to 0.
    if (code != EEXIST || i == UINT32_MAX) return fail(error::io_error(code, path));
  }
}

void sweep_partial_exports(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_partial_export(entry->d_name)) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from stalling the sweep, and O_NOFOLLOW passes
    // over links.
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    // A lock that can be had belongs to no running export.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

fs::path partial_path(const fs::path& path) {
  fs::path partial = path;
  partial += "." + new_uuid_v4() + ".partial";
  return partial;
}

CoreResult<void> write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return replace_with(path, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

CoreResult<void> write_file_replacing(const fs::path& path, std::string_view text) {
  return write_file_replacing(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

CoreResult<void> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // EXDEV means the two paths lie on different file systems, the one case where copying can help.
  if (errno != EXDEV) return fail(error::io_error(errno, from));
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(error::io_error(errno, from));
  LUMETTO_TRY(replace_with(to, [&](int fd) {
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(in.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The copy reaches the disk before its source is deleted.
      if (n == 0) return ::fdatasync(fd) == 0;
      if (!write_all(fd, buffer, static_cast<std::size_t>(n))) return false;
    }
  }));
  // Reached only once the copy has its final name. If this fails the call reports an error, though
  // both files then exist.
  if (::unlink(from.c_str()) != 0) return fail(error::io_error(errno, from));
  return {};
}

// Also false when stat fails for another reason, such as a folder that may not be searched.
bool file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace lumetto::library
