// The hot scans of logging (secret search, JSON escaping) 32 bytes at a time, for
// machines with AVX2 (`cpu::use_avx2`); the SSE2 code is the other path. Kept in a
// file of its own, compiled for AVX2, with no shared inline code.
#pragma once

#include <cstddef>

namespace lumetto::vesk::avx2 {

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
