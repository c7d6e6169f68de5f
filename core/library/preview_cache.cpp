/*
 * Keeps finished pictures in memory under one lock, tied to a change mark and to the identity of
 * the file each came from. Both public calls pass their mark to take_mark first, so entries made
 * at different marks do not mix. The map, the key queue and the byte total describe the same
 * entries and have to change together.
 */
#include "core/library/preview_cache.h"

#include <utility>

namespace lumetto::library {

void PreviewCache::take_mark(const ChangeMark& mark) {
  if (mark == mark_) return;
  entries_.clear();
  order_.clear();
  bytes_ = 0;
  mark_ = mark;
}

PreviewCache::Bytes PreviewCache::find(std::string_view key, const ChangeMark& mark) {
  // This reference keeps the entry alive once the lock is released, so the file is checked on disk
  // without blocking other threads, even if the entry is evicted meanwhile.
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard guard(mutex_);
    take_mark(mark);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    entry = found->second;
  }
  // A render file removed or replaced behind the library's back is read again.
  if (file_identity(entry->file) != entry->identity) return nullptr;
  return entry->bytes;
}

void PreviewCache::insert(std::string key, const ChangeMark& mark, std::filesystem::path file,
                          const FileIdentity& identity, Bytes bytes) {
  const std::size_t size = bytes->size();
  if (size > kCapacityBytes) return;
  std::lock_guard guard(mutex_);
  take_mark(mark);
  auto [at, added] = entries_.try_emplace(key);
  if (added) {
    order_.push_back(std::move(key));
  } else {
    // A replaced entry gives its old size back, and its key keeps its place in the queue, so no
    // key is queued twice.
    bytes_ -= at->second->bytes->size();
  }
  at->second = std::make_shared<const Entry>(Entry{std::move(file), identity, std::move(bytes)});
  bytes_ += size;
  while (bytes_ > kCapacityBytes) {
    auto oldest = entries_.find(order_.front());
    bytes_ -= oldest->second->bytes->size();
    entries_.erase(oldest);
    order_.pop_front();
  }
}

}  // namespace lumetto::library
