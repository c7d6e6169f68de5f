#include "vesk/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "vesk/text.h"

namespace lumetto::vesk::secrets {
namespace {

constexpr std::size_t kMinRegistered = 8;

struct Step {
  RE2 pattern;
  std::string rewrite;
};

// The pattern steps in order (the registered values come after them).
// Kept for the whole process: loggers may run until the very end.
const std::vector<Step*>& steps() {
  static const std::vector<Step*>* list = new std::vector<Step*>([] {
    RE2::Options options;
    options.set_max_mem(64 << 20);
    auto make = [&](const char* pattern, const char* rewrite) {
      auto* step = new Step{RE2(pattern, options), rewrite};
      return step;
    };
    return std::vector<Step*>{
        // A member's escaped quote does not end its value.
        make(R"re((?i)"([a-z0-9_]*(?:key|token|secret|private|password|passwd)[a-z0-9_]*)"\s*:\s*"(?:[^"\\]|\\.)*")re",
             R"("\1":"***")"),
        make(R"re((?i)\b([a-z0-9_]*(?:key|token|secret|private|password|passwd)[a-z0-9_]*)\b\s*([:=])\s*[^,\}\n]+)re",
             R"(\1\2***)"),
        make(R"re((?i)\bauthorization\b\s*([:=])\s*bearer\s+[a-z0-9._\-+=]+)re", R"(authorization\1***)"),
        make(R"re((?i)\bbearer\s+[a-z0-9._\-+=]+)re", "Bearer ***"),
        make(R"re((?i)(--(?:api[-_]?key|token|secret|password|passwd)\s+)(?:"[^"]*"|'[^']*'|[^\s]+))re",
             R"(\1***)"),
        make(R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)re",
             "-----BEGIN PRIVATE KEY-----\n\xE2\x80\xA6redacted\xE2\x80\xA6\n-----END PRIVATE KEY-----"),
    };
  }());
  return *list;
}

// Every pattern step needs one of these words; most payloads hold none, and one
// pass looking for them is far cheaper than the six steps.
constexpr std::string_view kWords[] = {"key", "token", "secret", "private", "passw", "bearer"};

// Whether one of the words begins at `i`, in any case.
bool word_at(const unsigned char* p, std::size_t i, std::size_t n) {
  for (std::string_view word : kWords) {
    if (n - i < word.size()) continue;
    std::size_t j = 0;
    while (j < word.size() && static_cast<char>(p[i + j] | 0x20) == word[j]) ++j;  // ASCII letters lowered
    if (j == word.size()) return true;
  }
  return false;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The place (0..7) of the first marked byte of a word holding eight compare
// results, and the word without it.
std::size_t first_byte(std::uint64_t x) {
  return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(x)
                                                                             : std::countl_zero(x)) / 8;
}
std::uint64_t without_byte(std::uint64_t x, std::size_t k) {
  return x & ~(std::endian::native == std::endian::little ? 0xFFull << (8 * k) : 0xFF00000000000000ull >> (8 * k));
}

// The first of the 16 places at `p` where a word's first two letters stand, or
// 16; reads 17 bytes.
std::size_t first_word_start16(const unsigned char* p) {
  Bytes16 a, b;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 1, 16);
  a |= 0x20;
  b |= 0x20;
  auto hit = (a == 'k') & (b == 'e');
  hit |= (a == 't') & (b == 'o');
  hit |= (a == 's') & (b == 'e');
  hit |= (a == 'p') & ((b == 'r') | (b == 'a'));
  hit |= (a == 'b') & (b == 'e');
  std::uint64_t half[2];
  std::memcpy(half, &hit, sizeof half);
  return half[0] ? first_byte(half[0]) : half[1] ? 8 + first_byte(half[1]) : 16;
}

// Sixteen places at a time: payloads seldom hold a word's first two letters.
// The last places go through a copy padded with zeros (no word's letter), so
// that they are not looked at one by one.
bool may_hold_secret_words(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  unsigned char tail[32] = {};
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    if (i + 17 > n && p != tail) {
      std::memcpy(tail, p + i, n - i);
      p = tail;
      n -= i;
      i = 0;
    }
    const std::size_t k = first_word_start16(p + i);
    if (k == 16) {
      i += 15;
      continue;
    }
    i += k;
    if (word_at(p, i, n)) return true;
  }
  return false;
}

// Where `value` (8 bytes or more) first stands in `text` at `from` or after, or
// npos. Sixteen places at a time are matched on the value's first two bytes and
// its last one (payloads seldom hold all three), the last places on the first
// and last.
std::size_t find_value(std::string_view text, std::string_view value, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t m = value.size();
  const auto first = static_cast<unsigned char>(value[0]);
  const auto second = static_cast<unsigned char>(value[1]);
  const auto last = static_cast<unsigned char>(value[m - 1]);
  std::size_t i = from;
  for (; i + m + 15 <= n; i += 16) {
    Bytes16 a, b, c;
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + 1, 16);
    std::memcpy(&c, p + i + m - 1, 16);
    const auto hit = (a == first) & (b == second) & (c == last);
    std::uint64_t half[2];
    std::memcpy(half, &hit, sizeof half);
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::uint64_t x = half[h]; x; x = without_byte(x, first_byte(x))) {
        const std::size_t at = i + 8 * h + first_byte(x);
        if (std::memcmp(p + at, value.data(), m) == 0) return at;
      }
    }
  }
  for (; i + m <= n; ++i) {
    if (p[i] == first && p[i + m - 1] == last && std::memcmp(p + i, value.data(), m) == 0) return i;
  }
  return std::string_view::npos;
}

// `text` with each `value` replaced by its preview: `text` itself when it holds
// none, else `storage` (which `text` may point into).
std::string_view replace_all(std::string_view text, std::string_view value, std::string& storage) {
  std::size_t at = find_value(text, value, 0);
  if (at == std::string_view::npos) return text;
  const std::string with = Preview(value);
  std::string out;
  std::size_t from = 0;
  for (; at != std::string_view::npos; from = at + value.size(), at = find_value(text, value, from)) {
    out.append(text, from, at - from);
    out.append(with);
  }
  out.append(text.substr(from));
  storage = std::move(out);
  return storage;
}

}  // namespace

std::string Preview(std::string_view value) {
  if (value.size() <= 11) return "***";
  return std::string(value.substr(0, 4)) + "\xE2\x80\xA6" + std::string(value.substr(value.size() - 3));
}

void Registry::Add(std::string_view value) {
  value = trim(value);
  if (value.size() < kMinRegistered) return;
  std::unique_lock lock(mutex_);
  if (values_.emplace(value).second) stale_ = true;
}

// A blank text holds no secret word, nor a registered value (they are trimmed).
std::string_view Registry::Redact(std::string_view text, std::string& storage) const {
  std::string_view out = text;
  if (may_hold_secret_words(text)) {
    storage.assign(text);
    for (const Step* step : steps()) RE2::GlobalReplace(&storage, step->pattern, step->rewrite);
    out = storage;
  }
  std::shared_lock lock(mutex_);
  if (stale_) {
    lock.unlock();
    {
      std::unique_lock write(mutex_);
      if (stale_) {
        sorted_.assign(values_.begin(), values_.end());
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        stale_ = false;
      }
    }
    lock.lock();
  }
  for (const std::string& value : sorted_) out = replace_all(out, value, storage);
  return out;
}

std::string Registry::RedactText(std::string_view text) const {
  std::string storage;
  const std::string_view out = Redact(text, storage);
  if (out.data() == storage.data()) return storage;
  return std::string(out);
}

Registry& process_registry() {
  static Registry* registry = new Registry;  // used by loggers until the very end
  return *registry;
}

std::string_view RedactForLog(std::string_view payload, std::string& storage, std::size_t limit) {
  std::string_view out = process_registry().Redact(payload, storage);
  if (out.size() <= limit) return out;
  if (out.data() == storage.data()) {
    storage.resize(limit);
  } else {
    storage.assign(out.substr(0, limit));
  }
  storage += "...(truncated)";
  return storage;
}

}  // namespace lumetto::vesk::secrets
