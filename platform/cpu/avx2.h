// Which code the hot loops run (pixels, video frames, log scans): AVX2 where the machine
// has it, SSE2 and scalar code otherwise. Both give the same bytes; tests turn AVX2 off
// to check that.
#pragma once

#include <atomic>

namespace lumetto::cpu {

namespace internal {
inline std::atomic<bool> avx2_turned_off{false};
}  // namespace internal

inline bool use_avx2() {
  static const bool machine_has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return machine_has && !internal::avx2_turned_off.load(std::memory_order_relaxed);
}

// Tests only: while one lives, every hot loop takes its SSE2 and scalar paths.
class PortablePaths {
 public:
  PortablePaths() { internal::avx2_turned_off = true; }
  ~PortablePaths() { internal::avx2_turned_off = false; }
  PortablePaths(const PortablePaths&) = delete;
  PortablePaths& operator=(const PortablePaths&) = delete;
};

}  // namespace lumetto::cpu
