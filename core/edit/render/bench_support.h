// Benchmarks only: test pictures and the process's resident memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "core/edit/render/picture.h"

namespace lumetto::render::bench {

// Smooth colour fields with fine noise, like a photo's mix of areas and texture.
inline RgbImage photo_like(std::uint32_t w, std::uint32_t h) {
  RgbImage p(w, h);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = p.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const int n = static_cast<int>(rng() % 17) - 8;
      row[x * 3] = static_cast<std::uint8_t>(std::clamp<int>(x * 255 / w + n, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp<int>(y * 255 / h + n, 0, 255));
      row[x * 3 + 2] =
          static_cast<std::uint8_t>(std::clamp<int>((x + y) * 128 / (w + h) + 64 + n, 0, 255));
    }
  }
  return p;
}

// A figure of /proc/self/status in MB: "VmRSS" (resident now) or "VmHWM" (the high-water mark
// of resident memory since the last reset_peak_rss).
inline double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts a new high-water mark at the present resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace lumetto::render::bench
