/*
 * Keeps a process-wide set of canonical paths behind one mutex; allow_asset adds to it,
 * asset_allowed looks paths up, and nothing takes an entry out.
 */
#include "app/commands/allowed_assets.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace lumetto::shell {
namespace {

std::mutex allowed_lock;
// Byte strings: path comparison would treat "/a//b" as "/a/b".
std::set<std::string>& allowed() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

void allow_asset(const std::filesystem::path& path) {
  std::error_code error;
  // Resolved before the lock is taken, so slow file system work does not hold up lookups.
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return;
  std::scoped_lock hold(allowed_lock);
  allowed().insert(canonical.native());
}

bool asset_allowed(const std::filesystem::path& path) {
  std::scoped_lock hold(allowed_lock);
  return allowed().contains(path.native());
}

}  // namespace lumetto::shell
