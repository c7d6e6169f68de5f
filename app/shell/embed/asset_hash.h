// The perfect hash of the embedded front-end's paths, shared by the build step that makes the
// table and the lookup that reads it.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumetto::assets {

struct PathHash {
  std::uint32_t g;   // chooses the displacement pair
  std::uint32_t f1;  // multiplied by its first number
  std::uint32_t f2;  // added to it
};

// FNV-1a over the path's bytes from `key`, then a SplitMix64 finaliser for the second half.
constexpr PathHash path_hash(std::string_view path, std::uint64_t key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  std::uint64_t m = h + 0x9e3779b97f4a7c15ULL;
  m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ULL;
  m = (m ^ (m >> 27)) * 0x94d049bb133111ebULL;
  m ^= m >> 31;
  return PathHash{static_cast<std::uint32_t>(m >> 32), static_cast<std::uint32_t>(h),
                  static_cast<std::uint32_t>(m)};
}

// The entry of a hash under the pair (d1, d2): computed modulo 2^32, then modulo the count.
constexpr std::uint32_t slot_of(const PathHash& hash, std::uint32_t d1, std::uint32_t d2,
                                std::uint32_t count) {
  return (d2 + hash.f1 * d1 + hash.f2) % count;
}

}  // namespace lumetto::assets
