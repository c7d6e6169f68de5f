// Compiled with -mavx2: nothing here may be inline code shared with other files
// (the linker could keep this copy for every caller), so only intrinsics, plain
// loops and calls out.
#include "vesk/avx2.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "vesk/text.h"

namespace lumetto::vesk::avx2 {
namespace {

using Bytes32 = unsigned char __attribute__((vector_size(32)));
using Signed32 = signed char __attribute__((vector_size(32)));

Bytes32 load32(const void* p) { return reinterpret_cast<Bytes32>(_mm256_loadu_si256(static_cast<const __m256i*>(p))); }

unsigned mask32(decltype(Bytes32{} == 0) v) {
  return static_cast<unsigned>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(v)));
}

std::size_t ctz(unsigned x) { return static_cast<std::size_t>(__builtin_ctzll(x)); }

// 32 bytes copied as one load and one store.
void copy32(void* to, const void* from) {
  _mm256_storeu_si256(static_cast<__m256i*>(to), _mm256_loadu_si256(static_cast<const __m256i*>(from)));
}

// Copies the n bytes (at most 64) at `from` in a few stores of fixed size.
[[gnu::always_inline]] inline void copy_short(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (n >= 32) {
    copy32(d, f);
    copy32(d + n - 32, f + n - 32);
  } else if (n >= 16) {
    std::memcpy(d, f, 16);
    std::memcpy(d + n - 16, f + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, f, 8);
    std::memcpy(d + n - 8, f + n - 8, 8);
  } else {
    for (std::size_t k = 0; k < n; ++k) d[k] = f[k];
  }
}

// Bytes repeated 32 times, read from memory: GCC would build each from a general
// register on every call, two or three instructions, and again inside the loops
// when short of registers.
enum Splat { k20, kK, kS, kB, kE, kT, kO, kP, kR, kA, k04, kAmp, k02, kGt, kBackslash, kQuote, kSplats };
alignas(32) constexpr auto kSplatTable = [] {
  constexpr unsigned char bytes[kSplats] = {0x20, 'k', 's', 'b', 'e', 't', 'o', 'p', 'r', 'a', 4, '&', 2, '>', '\\', '"'};
  std::array<std::array<unsigned char, 32>, kSplats> table{};
  for (int s = 0; s < kSplats; ++s) table[s].fill(bytes[s]);
  return table;
}();

// The table through a pointer the compiler does not follow, so that it loads.
const unsigned char* splats() {
  const unsigned char* table = kSplatTable[0].data();
  asm("" : "+r"(table));
  return table;
}

Bytes32 splat(const unsigned char* table, Splat s) { return load32(table + 32 * s); }

// The places of a block before `n` (bit k for place i + k).
unsigned places_before(std::size_t i, std::size_t n) { return n - i >= 32 ? 0xFFFFFFFFu : (1u << (n - i)) - 1; }

// The words of the secret-word scan in redact.cpp, the same in any case.
struct Word {
  const char* text;
  std::size_t size;
};
constexpr Word kWords[] = {{"key", 3}, {"token", 5}, {"secret", 6}, {"private", 7}, {"passw", 5}, {"bearer", 6}};

bool word_at(const unsigned char* p, std::size_t i, std::size_t n) {
  for (const auto [word, size] : kWords) {
    if (n - i < size) continue;
    std::size_t j = 0;
    while (j < size && static_cast<char>(p[i + j] | 0x20) == word[j]) ++j;
    if (j == size) return true;
  }
  return false;
}

// The places where a word's first two letters stand, as in redact.cpp.
unsigned word_starts32(const unsigned char* t, Bytes32 a, Bytes32 b) {
  a |= splat(t, k20);
  b |= splat(t, k20);
  return mask32(((b == splat(t, kE)) & ((a == splat(t, kK)) | (a == splat(t, kS)) | (a == splat(t, kB)))) |
                ((a == splat(t, kT)) & (b == splat(t, kO))) |
                ((a == splat(t, kP)) & ((b == splat(t, kR)) | (b == splat(t, kA)))));
}

// The bytes JSON escaping looks at: below 0x20, from 0x80, '"', '&', '<', '>', '\'.
unsigned special32(const unsigned char* t, Bytes32 v) {
  return mask32((reinterpret_cast<Signed32>(splat(t, k20)) > reinterpret_cast<Signed32>(v)) |
                ((v | splat(t, k04)) == splat(t, kAmp)) | ((v | splat(t, k02)) == splat(t, kGt)) |
                (v == splat(t, kBackslash)));
}

constexpr char kHex[] = "0123456789abcdef";

char* put_u_escape(char* w, unsigned cp) {
  *w++ = '\\';
  *w++ = 'u';
  *w++ = kHex[(cp >> 12) & 0xF];
  *w++ = kHex[(cp >> 8) & 0xF];
  *w++ = kHex[(cp >> 4) & 0xF];
  *w++ = kHex[cp & 0xF];
  return w;
}

char escape_letter(unsigned char b) {
  switch (b) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    default: return 0;
  }
}

}  // namespace

// Texts of 33 bytes or more are read in place: the last places from a block that
// ends at the text's end, its first places (those seen already) shifted out.
// Shorter ones are read from a copy padded with zeros (no word's letter).
bool may_need_masking(const unsigned char* p, std::size_t n, const Value* values, std::size_t count) {
  if (n == 0) return false;
  const unsigned char* t = splats();
  if (n < 33) {
    alignas(32) unsigned char padded[64];
    _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
    _mm256_store_si256(reinterpret_cast<__m256i*>(padded + 32), _mm256_setzero_si256());
    copy_short(padded, p, n);
    const Bytes32 a = load32(padded), b = load32(padded + 1);
    for (unsigned hits = word_starts32(t, a, b) & places_before(0, n); hits; hits &= hits - 1) {
      if (word_at(p, ctz(hits), n)) return true;
    }
    for (std::size_t v = 0; v < count; ++v) {
      const std::size_t m = values[v].size;
      if (m > n) continue;
      const auto* value = reinterpret_cast<const unsigned char*>(values[v].data);
      const Bytes32 c = load32(padded + m - 1);
      for (unsigned hits = mask32((a == value[0]) & (b == value[1]) & (c == value[m - 1])) & places_before(0, n - m + 1);
           hits; hits &= hits - 1) {
        if (std::memcmp(p + ctz(hits), value, m) == 0) return true;
      }
    }
    return false;
  }
  // A word takes three bytes at least.
  std::size_t i = 0;
  for (; i + 33 <= n; i += 32) {
    for (unsigned hits = word_starts32(t, load32(p + i), load32(p + i + 1)); hits; hits &= hits - 1) {
      if (word_at(p, i + ctz(hits), n)) return true;
    }
  }
  if (i + 3 <= n) {
    const std::size_t q = n - 33;
    for (unsigned hits = word_starts32(t, load32(p + q), load32(p + q + 1)) >> (i - q); hits; hits &= hits - 1) {
      if (word_at(p, i + ctz(hits), n)) return true;
    }
  }
  for (std::size_t v = 0; v < count; ++v) {
    const std::size_t m = values[v].size;
    if (m > n) continue;
    const auto* value = reinterpret_cast<const unsigned char*>(values[v].data);
    const Bytes32 first = Bytes32{} + value[0], second = Bytes32{} + value[1], end = Bytes32{} + value[m - 1];
    const std::size_t places = n - m + 1;  // where the value may begin
    auto found = [&](std::size_t j, unsigned hits) {
      for (; hits; hits &= hits - 1) {
        if (std::memcmp(p + j + ctz(hits), value, m) == 0) return true;
      }
      return false;
    };
    std::size_t j = 0;
    for (; j + 32 <= places; j += 32) {
      if (found(j, mask32((load32(p + j) == first) & (load32(p + j + 1) == second) & (load32(p + j + m - 1) == end)))) {
        return true;
      }
    }
    if (j < places) {
      // The first and second bytes from a block that may end before the text's
      // end, the last ones from the block ending there.
      const std::size_t q = j + 33 <= n ? j : n - 33;
      const unsigned starts = mask32((load32(p + q) == first) & (load32(p + q + 1) == second)) >> (j - q);
      const unsigned ends = mask32(load32(p + n - 32) == end) >> (32 - (places - j));
      if (found(j, starts & ends)) return true;
    }
  }
  return false;
}

char* put_string_body(char* w, const char* s, std::size_t s_size, std::size_t& done, std::size_t end) {
  std::size_t i = done;
  const unsigned char* t = splats();
  alignas(32) char padded[128];
  std::size_t padded_from = s_size;
  while (i < end) {
    const char* p = s + i;
    std::size_t size = end - i < 32 ? end - i : 32;
    if (i + 64 > s_size) {
      if (padded_from > i) {
        for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(padded + 32 * k), _mm256_setzero_si256());
        copy_short(padded, p, s_size - i);
        padded_from = i;
      }
      p = padded + (i - padded_from);
    }
    const Bytes32 v = load32(p);
    copy32(w, p);
    const unsigned block = size == 32 ? 0xFFFFFFFFu : (1u << size) - 1;
    const unsigned special = special32(t, v) & block;
    std::size_t from = 0;
    if (special == 0 || (special & ~mask32((v == splat(t, kQuote)) | (v == splat(t, kBackslash)))) == 0) {
      // Each takes a backslash where it stood, and the rest of the block moves
      // one place on: byte t is at w + t until the next one.
      for (unsigned x = special; x; x &= x - 1) {
        const std::size_t k = ctz(x);
        w[k] = '\\';
        ++w;
        copy32(w + k, p + k);
      }
    } else {
      const unsigned high = mask32(v >= 0x80);
      if (high != 0 && ctz(high) < size) size = ctz(high);
      const unsigned upto = size == 32 ? 0xFFFFFFFFu : (1u << size) - 1;
      for (unsigned x = special & upto; x; x &= x - 1) {
        const std::size_t k = ctz(x);
        const auto b = static_cast<unsigned char>(p[k]);
        w += k - from;
        if (b == '"' || b == '\\') {
          *w++ = '\\';
          from = k;
        } else {
          if (const char letter = escape_letter(b)) {
            *w++ = '\\';
            *w++ = letter;
          } else {
            w = put_u_escape(w, b);
          }
          from = k + 1;
        }
        copy32(w, p + from);
      }
    }
    w += size - from;
    i += size;
    if (size == 32 || i == end) continue;
    const auto b = static_cast<unsigned char>(s[i]);
    if (const std::size_t n = decode_utf8(std::string_view(s, s_size), i).second; n == 0) {
      w = put_u_escape(w, 0xFFFD);
      ++i;
    } else if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      w = put_u_escape(w, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
    } else {
      std::memcpy(w, s + i, n);
      w += n;
      i += n;
    }
  }
  done = i;
  return w;
}

}  // namespace lumetto::vesk::avx2
