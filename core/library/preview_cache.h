// Finished preview JPEGs kept in memory, so a picture the window shows again costs no lookups
// and no file read. An entry answers only while nothing was written to library.db since it
// was made (by this connection or any other) and its render file is still the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/library/proxy_cache.h"

namespace lumetto::library {

// Where library.db stood: the rows this connection changed and SQLite's data version, which
// moves with every commit of another connection.
struct ChangeMark {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  friend bool operator==(const ChangeMark&, const ChangeMark&) = default;
};

// At most kCapacityBytes of pictures under a lock of its own (never held with the connection
// lock), the oldest dropped first. A mark other than the cache's drops every entry.
class PreviewCache {
 public:
  static constexpr std::size_t kCapacityBytes = 32u << 20;
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  // The picture kept under that key at that mark, when its file is unchanged; null otherwise.
  Bytes find(std::string_view key, const ChangeMark& mark);
  // Keeps the picture read from (or written to) `file`, whose identity was `identity`. `mark`
  // must have been taken before the lookups that chose the picture.
  void insert(std::string key, const ChangeMark& mark, std::filesystem::path file,
              const FileIdentity& identity, Bytes bytes);

 private:
  struct Entry {
    std::filesystem::path file;
    FileIdentity identity;
    Bytes bytes;
  };
  void take_mark(const ChangeMark& mark);  // with mutex_ held

  std::mutex mutex_;
  ChangeMark mark_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace lumetto::library
