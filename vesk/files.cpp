/*
 * Reads whole files under a size cap and looks up environment values, tagging a missing file's
 * error with the private NotFound type so that is_not_found can recognise it without reading the
 * message.
 */
#include "vesk/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vesk/text.h"

namespace lumetto::vesk {
namespace {
struct NotFound {};
}  // namespace

std::string errno_text(int code) {
  std::string text = std::strerror(code);
  // Lowers a leading capital unless a second capital follows it: "Permission denied" becomes
  // "permission denied", while a text opening with an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Expected<std::string> read_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied before the message is built, because later library calls may change errno.
    const int code = errno;
    std::string text = format("open %s: %s", path, errno_text(code));
    if (code == ENOENT) return fail(Error::with(NotFound{}, std::move(text)));
    return fail(Error::make(std::move(text)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(errorf("read %s: %s", path, errno_text(code)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so exactly `limit` bytes pass and the buffer overshoots by at most
    // one read before failing.
    if (out.size() > limit) {
      ::close(fd);
      return fail(errorf("read %s: file is larger than %d bytes", path, limit));
    }
  }
  ::close(fd);
  return out;
}

bool is_not_found(const Error& error) { return error.find<NotFound>() != nullptr; }

Expected<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(Error::make("$HOME is not defined"));
  return std::string(home);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(trim(value)) : std::string();
}

}  // namespace lumetto::vesk
