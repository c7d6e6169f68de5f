/*
 * Works out the data, pictures and export folders from the environment, GLib and the account
 * database. The folder lookups try their sources in order and fall back on home_dir(), so none
 * means that no home was found. Paths are only computed; no folder is created or checked for
 * existence.
 */
#include "platform/paths/paths.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lumetto {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, so empty and relative values both count as unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

namespace paths {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user gives return value 0 with found null, hence both checks. pw_dir points into
  // buffer, so it must be copied before the function returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> pictures_dir() {
  // GLib reads user-dirs.dirs once per process and keeps the answer.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
      dir != nullptr && dir[0] == '/') {
    return std::filesystem::path(dir);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Pictures";
}

std::optional<std::filesystem::path> export_dir() {
  auto pictures = pictures_dir();
  if (!pictures) return std::nullopt;
  return *pictures / "Lumetto";
}

}  // namespace paths

namespace app {

std::optional<std::filesystem::path> data_dir() {
  // Set but empty still counts as set: the result is an empty path, not none.
  if (const char* dir = std::getenv("LUMETTO_DATA_DIR")) return std::filesystem::path(dir);
  constexpr const char* kBundle = "com.fernwhistle.lumetto";
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home / kBundle;
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kBundle;
}

}  // namespace app
}  // namespace lumetto
