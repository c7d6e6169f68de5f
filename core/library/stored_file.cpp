#include "core/library/stored_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/library/uuid.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
  Fd out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return fail(error::io_error(errno, partial));
  auto failed = [&](int code) -> CoreResult<void> {
    ::unlink(partial.c_str());
    return fail(error::io_error(code, to));
  };
  if (!fill(out.fd)) return failed(errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return failed(errno);
  if (::rename(partial.c_str(), to.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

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
  if (::unlink(from.c_str()) != 0) return fail(error::io_error(errno, from));
  return {};
}

}  // namespace lumetto::library
