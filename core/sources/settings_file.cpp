/*
 * Reads whole files, replaces them through a temporary file and a rename, and picks an address
 * from the environment or the build.
 */
#include "core/sources/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace lumetto::sources {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return bytes;
}

CoreResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = path;
    // For google.json this gives a name like google.json.123.partial in the same folder, so the
    // rename stays within one file system.
    temporary += "." + std::to_string(random()) + ".partial";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL refuses an existing name, and only that error earns a new one; the 17th clash in a
    // row is reported.
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return fail(error::io_error(errno, path));
  }
  auto give_up = [&](int code) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(error::io_error(code, path));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // write may take only part of the bytes, so the loop goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    // unlink may overwrite errno, so the code is saved first. give_up is not used here because it
    // would close fd a second time.
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail(error::io_error(code, path));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail(error::io_error(code, path));
  }
  return {};
}

std::string address_setting(const char* variable, std::string_view built) {
  const char* set = std::getenv(variable);
  if (set && error::lossy_utf8(set) == set) return set;
  return std::string(built);
}

}  // namespace lumetto::sources
