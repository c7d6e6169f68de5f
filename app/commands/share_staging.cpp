#include "app/commands/share_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace lumetto::share {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kName = "com.fernwhistle.lumetto-share";

std::string system_text(int code) { return std::generic_category().message(code); }
}  // namespace

fs::path staging_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / kName;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
  // A shared temporary folder: the user id keeps two accounts apart, the owner check below
  // refuses a folder someone else made first.
  return base / (std::string(kName) + "-" + std::to_string(::getuid()));
}

Result<fs::path, std::string> staging_dir() {
  fs::path path = staging_path();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("could not make the share folder " + path.string() + ": " + system_text(errno));
  }
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail("could not read the share folder " + path.string() + ": " + system_text(errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return fail("the share folder " + path.string() + " is not a private folder of this user");
  }
  return path;
}

void clear_staging() {
  std::error_code ignored;
  // remove_all takes a link as the link itself and never walks into it.
  fs::remove_all(staging_path(), ignored);
}

}  // namespace lumetto::share
