// Finished preview JPEGs kept in memory, so a picture the window shows again costs no lookups
// and no file read. An entry answers only while nothing was written to library.db since it
// was made (by this connection or any other) and its render file is still the same file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/library/proxy_cache.h"

namespace lumetto::library {

// Where library.db stood: the header of its WAL index, which every commit of any connection
// changes.
struct ChangeMark {
  std::array<std::uint32_t, 12> wal_header{};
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
  // Looks a key up by its view, without making a string of it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  void take_mark(const ChangeMark& mark);  // with mutex_ held

  std::mutex mutex_;
  ChangeMark mark_;
  // Shared, so a lookup takes a reference instead of copying the file's path.
  std::unordered_map<std::string, std::shared_ptr<const Entry>, KeyHash, std::equal_to<>>
      entries_;
  std::deque<std::string> order_;  // keys, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace lumetto::library
