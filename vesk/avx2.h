// The hot scans of logging (secret search, JSON escaping) 32 bytes at a time
// where the machine has AVX2; SSE2 code otherwise. Both give the same bytes;
// tests turn AVX2 off to check that. Kept in a file of its own, compiled for
// AVX2, with no shared inline code.
#pragma once

#include <atomic>
#include <cstddef>

namespace lumetto::vesk::avx2 {

namespace internal {
inline std::atomic<bool> turned_off{false};
}  // namespace internal

inline bool enabled() {
  static const bool machine_has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return machine_has && !internal::turned_off.load(std::memory_order_relaxed);
}

// Tests only: while one lives, the SSE2 paths run.
class PortablePaths {
 public:
  PortablePaths() { internal::turned_off = true; }
  ~PortablePaths() { internal::turned_off = false; }
  PortablePaths(const PortablePaths&) = delete;
  PortablePaths& operator=(const PortablePaths&) = delete;
};

// A registered value as the scan reads it (8 bytes or more).
struct Value {
  const char* data;
  std::size_t size;
};

// Whether the n bytes at p hold the start of a secret word or one of `values`
// (longest first, those longer than the text skipped already).
bool may_need_masking(const unsigned char* p, std::size_t n, const Value* values, std::size_t count);

// JSON escaping of s[i, end) at `w` as put_string_body in json.cpp does it, for
// the `size` bytes at `s`; moves `i` and gives the end of the writing.
char* put_string_body(char* w, const char* s, std::size_t size, std::size_t& i, std::size_t end);

}  // namespace lumetto::vesk::avx2
