/*
 * Looks a mask up by path and modification time, and decodes the file on a miss. Hits and new
 * entries go to the back of the list, so the front is the one to drop.
 */
#include "core/library/mask_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/library/picture_file.h"

namespace lumetto::library {

std::uint64_t MaskCache::decodes() const {
  std::lock_guard lock(mutex_);
  return decodes_;
}

CoreResult<SharedMask> load_cached_mask(MaskCache& cache, const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(error::io_error(errno, path));
  const std::int64_t seconds = st.st_mtim.tv_sec;
  const auto nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);

  // Held through the decode as well: a second caller for the same file waits and then finds it
  // cached.
  std::lock_guard lock(cache.mutex_);
  auto& entries = cache.entries_;
  auto hit = std::find_if(entries.begin(), entries.end(), [&](const MaskCache::Entry& e) {
    return e.path == path && e.seconds == seconds && e.nanoseconds == nanoseconds;
  });
  if (hit != entries.end()) {
    std::rotate(hit, hit + 1, entries.end());
    return entries.back().mask;
  }
  auto raster = image_io::decode_with_limits(path);
  if (!raster) return fail(std::move(raster).error());
  ++cache.decodes_;
  auto mask = std::make_shared<const render::Mask>(image_io::to_gray(*raster));
  // Removing the outdated version before the capacity check keeps a changed file from pushing out
  // another one.
  std::erase_if(entries, [&](const MaskCache::Entry& e) { return e.path == path; });
  if (entries.size() >= MaskCache::kCapacity) entries.erase(entries.begin());
  entries.push_back({path, seconds, nanoseconds, mask});
  return SharedMask(mask);
}

}  // namespace lumetto::library
