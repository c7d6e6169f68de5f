/*
 * Writes the source into a temporary file inside the target folder, syncs it, then renames it to
 * the first free name. The temporary shares the folder because a rename cannot cross file systems.
 * Once it exists, a failing system call goes through discard, which unlinks it.
 */
#include "core/sources/exclusive_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumetto::sources {
namespace {

std::string system_text(int code) { return std::system_category().message(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies every byte of `in` to `out`, in the kernel where it can.
int copy_bytes(int in, int out) {
  for (;;) {
    // Null offsets make the kernel advance both file positions, so each call carries on where the
    // last one stopped, and the read loop below can take over midway.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

}  // namespace

Result<std::filesystem::path, std::string> copy_exclusively(
    const std::filesystem::path& source, const std::filesystem::path& folder,
    const std::function<std::string(int attempt)>& name) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(system_text(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(system_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(system_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));

  std::string pattern = (folder / ".lumetto-copy-XXXXXX").string();
  Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (out.get() < 0) return fail(system_text(errno));
  // Taken after the call, since mkostemp replaces the X's in the pattern with the real name.
  const std::filesystem::path temporary = pattern;
  // The code arrives by value, so unlink cannot overwrite the errno being reported.
  auto discard = [&](int code) {
    ::unlink(temporary.c_str());
    return fail(system_text(code));
  };
  // Readable like any file the user saves (mkostemp makes it private).
  if (::fchmod(out.get(), 0644) != 0) return discard(errno);
  if (const int code = copy_bytes(in.get(), out.get())) return discard(code);
  if (::fsync(out.get()) != 0) return discard(errno);

  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path target = folder / name(attempt);
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    // Only a taken name leads to another try. Attempts run from 0 to 10000, and the last one's
    // error is returned.
    if (errno != EEXIST || attempt == 10000) return discard(errno);
  }
}

}  // namespace lumetto::sources
