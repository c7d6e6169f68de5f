// The decoded erase and redraw patches most recently pasted, shared by reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lumetto::library {

// 8-bit RGBA, four bytes per pixel, rows top to bottom without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// At most kCapacity entries under a lock of its own (never held with the connection lock).
class PatchCache {
 public:
  static constexpr std::size_t kCapacity = 12;

  // The cached image of that path, made the most recently used; null when absent.
  std::shared_ptr<const RgbaImage> find(const std::filesystem::path& path);
  // Stores an image as the most recently used, pushing the least recently used out.
  void insert(const std::filesystem::path& path, std::shared_ptr<const RgbaImage> image);

 private:
  std::mutex mutex_;
  // Least recently used first.
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<const RgbaImage>>> entries_;
};

}  // namespace lumetto::library
