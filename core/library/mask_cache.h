// The decoded masks of an asset's renders folder most recently used, shared by reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"

namespace lumetto::library {

using SharedMask = std::shared_ptr<const render::Mask>;

// At most kCapacity entries, keyed by path and modification time, under one lock.
class MaskCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Files decoded so far (hits do not count).
  std::uint64_t decodes() const;

 private:
  friend CoreResult<SharedMask> load_cached_mask(MaskCache& cache,
                                                 const std::filesystem::path& path);
  struct Entry {
    std::filesystem::path path;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    SharedMask mask;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::uint64_t decodes_ = 0;
};

// The file's mask, decoded (format from the content, one 8-bit channel) only when it is not
// cached with the file's present modification time. A file whose metadata cannot be read is
// Io; one that does not decode is Image and leaves the cache unchanged.
CoreResult<SharedMask> load_cached_mask(MaskCache& cache, const std::filesystem::path& path);

}  // namespace lumetto::library

namespace lumetto::subjects {
using library::load_cached_mask;
}  // namespace lumetto::subjects
