// The decoded analysis proxies most recently read, shared by reference count: the window and
// the tools render the same assets again and again, and decoding the proxy is most of a small
// render.
#pragma once

#include <sys/types.h>

struct stat;

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/edit/render/picture.h"

namespace lumetto::library {

using SharedPicture = std::shared_ptr<const render::RgbImage>;

// Which file a picture was decoded from: a file replaced, rewritten or touched gets another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at that path; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// The identity of a file already looked at (stat or fstat).
FileIdentity file_identity(const struct stat& st);

// At most kCapacity proxies (each up to 2048 x 2048, 12 MB), each with its last kFittedSizes
// scaled copies, under a lock of its own, held only to look up and store, never while decoding
// or scaling. The pixel memory of the last proxy let go by everyone is kept for the next decode:
// memory used before needs no fresh pages.
class ProxyCache {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::size_t kFittedSizes = 2;

  ProxyCache();

  // The asset's picture decoded from that file, made the most recently used; null when absent.
  SharedPicture find(std::string_view asset_id, const FileIdentity& file);
  // Stores the picture as the asset's most recently used, pushing the least recently used out,
  // and gives it shared.
  SharedPicture insert(std::string_view asset_id, const FileIdentity& file,
                       render::RgbImage picture);
  // The memory kept from a proxy let go (empty when there is none), to decode the next one into.
  std::vector<std::uint8_t> spare_pixels();

  // A cached proxy's copy scaled into a size x size box; null when absent.
  SharedPicture find_fitted(const SharedPicture& proxy, std::uint32_t size);
  // Keeps that copy with the proxy while it is cached; dropped when the proxy is not.
  void insert_fitted(const SharedPicture& proxy, std::uint32_t size, SharedPicture fitted);

 private:
  struct Entry {
    std::string asset_id;
    FileIdentity file;
    SharedPicture picture;
    std::vector<std::pair<std::uint32_t, SharedPicture>> fitted;  // oldest first
  };
  // Shared with the pictures handed out, which may outlive the cache.
  struct Spare {
    std::mutex mutex;
    std::vector<std::uint8_t> pixels;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // least recently used first
  std::shared_ptr<Spare> spare_;
};

}  // namespace lumetto::library
