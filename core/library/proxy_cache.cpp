/*
 * Holds a short list of decoded pictures, ordered from least to most recently used, each with a
 * few scaled copies. insert wraps a picture in a shared pointer whose deleter passes the pixel
 * buffer to the spare store, where spare_pixels picks it up for a later decode. The list and the
 * spare store have separate locks.
 */
#include "core/library/proxy_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace lumetto::library {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity(st);
}

FileIdentity file_identity(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

ProxyCache::ProxyCache() : spare_(std::make_shared<Spare>()) {}

SharedPicture ProxyCache::find(std::string_view asset_id, const FileIdentity& file) {
  std::lock_guard guard(mutex_);
  auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.asset_id == asset_id && entry.file == file;
  });
  if (hit == entries_.end()) return nullptr;
  // Moves the hit to the back and shifts the later entries down by one: with A, B, C and a hit on
  // A the order becomes B, C, A. The front stays the next one to evict.
  std::rotate(hit, hit + 1, entries_.end());
  return entries_.back().picture;
}

SharedPicture ProxyCache::insert(std::string_view asset_id, const FileIdentity& file,
                                 render::RgbImage picture) {
  // The last holder hands the pixels back.
  auto keep_pixels = [spare = spare_](render::RgbImage* done) {
    std::vector<std::uint8_t> pixels = std::move(done->pixels);
    delete done;
    std::lock_guard guard(spare->mutex);
    // The larger buffer stays. The smaller one ends up in the local vector, which was declared
    // before the guard and so is freed after the unlock.
    if (pixels.capacity() > spare->pixels.capacity()) std::swap(pixels, spare->pixels);
  };
  SharedPicture shared(new render::RgbImage(std::move(picture)), keep_pixels);
  std::vector<Entry> dropped;  // let go once the lock is
  std::lock_guard guard(mutex_);
  auto drop = [&](std::vector<Entry>::iterator it) {
    dropped.push_back(std::move(*it));
    return entries_.erase(it);
  };
  // Entries of this asset go whatever their file identity, so an asset has at most one entry and a
  // stale file's picture cannot linger.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->asset_id == asset_id ? drop(it) : it + 1;
  }
  if (entries_.size() >= kCapacity) drop(entries_.begin());
  entries_.push_back({std::string(asset_id), file, shared, {}});
  return shared;
}

std::vector<std::uint8_t> ProxyCache::spare_pixels() {
  std::lock_guard guard(spare_->mutex);
  return std::exchange(spare_->pixels, {});
}

SharedPicture ProxyCache::find_fitted(const SharedPicture& proxy, std::uint32_t size) {
  std::lock_guard guard(mutex_);
  for (const Entry& entry : entries_) {
    // Compares the pointers, not the pixels: a proxy that was evicted and decoded again is a new
    // object and starts without scaled copies.
    if (entry.picture != proxy) continue;
    for (const auto& [side, fitted] : entry.fitted) {
      if (side == size) return fitted;
    }
  }
  return nullptr;
}

void ProxyCache::insert_fitted(const SharedPicture& proxy, std::uint32_t size,
                               SharedPicture fitted) {
  std::vector<std::pair<std::uint32_t, SharedPicture>> dropped;  // freed once the lock is let go
  std::lock_guard guard(mutex_);
  for (Entry& entry : entries_) {
    if (entry.picture != proxy) continue;
    auto& kept = entry.fitted;
    auto drop = [&](auto it) {
      dropped.push_back(std::move(*it));
      kept.erase(it);
    };
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == size; });
    if (same != kept.end()) drop(same);
    if (kept.size() >= kFittedSizes) drop(kept.begin());
    kept.emplace_back(size, std::move(fitted));
    return;
  }
}

}  // namespace lumetto::library
