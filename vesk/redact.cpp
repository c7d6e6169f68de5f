#include "vesk/redact.h"

#include <emmintrin.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/cpu/avx2.h"
#include "vesk/avx2.h"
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

Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// One bit per byte of a compare result, the first byte lowest.
unsigned mask16(decltype(Bytes16{} == 0) v) { return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(v))); }

// The places of `a` (the 16 bytes at p, with `b` those at p + 1) where a word's
// first two letters stand, in any case.
[[gnu::always_inline]] inline unsigned word_starts16(Bytes16 a, Bytes16 b) {
  a |= 0x20;
  b |= 0x20;
  const auto hit = ((b == 'e') & ((a == 'k') | (a == 's') | (a == 'b'))) | ((a == 't') & (b == 'o')) |
                   ((a == 'p') & ((b == 'r') | (b == 'a')));
  return mask16(hit);
}

// The places of a block before `n` (bit k for place i + k).
unsigned places_before(std::size_t i, std::size_t n) { return n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1; }

// A registered value (8 bytes or more) with its first two bytes and its last one
// in every place: payloads seldom hold all three where the value would stand.
struct Probe {
  explicit Probe(std::string text)
      : value(std::move(text)),
        first(Bytes16{} + static_cast<unsigned char>(value[0])),
        second(Bytes16{} + static_cast<unsigned char>(value[1])),
        last(Bytes16{} + static_cast<unsigned char>(value.back())) {}
  // The places of a block where the value may begin, given the block's bytes
  // (`a` and `b` as above) and `c` those where the value would end.
  unsigned starts16(Bytes16 a, Bytes16 b, Bytes16 c) const { return mask16((a == first) & (b == second) & (c == last)); }
  std::string value;
  Bytes16 first, second, last;
};

// Whether `text` holds the start of a secret word or one of `probes` (longest
// first): one pass looks for all, sixteen places at a time, as most texts hold
// none. Bytes past the text's end are read as zeros (no word's letter) from a
// padded copy of its last bytes. Out of line: the AVX2 path skips its frame.
[[gnu::noinline]] bool may_need_masking_sse2(std::string_view text, const std::vector<Probe>& probes) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char last[32] = {};
  const std::size_t last_from = n > 16 ? n - 16 : 0;
  std::memcpy(last, p + last_from, n - last_from);
  auto at = [&](std::size_t q) { return q + 16 <= n ? load16(p + q) : load16(last + (q - last_from)); };
  const auto fits = std::find_if(probes.begin(), probes.end(), [&](const Probe& probe) { return probe.value.size() <= n; });
  for (std::size_t i = 0; i < n; i += 16) {
    const Bytes16 a = at(i), b = at(i + 1);
    for (unsigned hits = word_starts16(a, b) & places_before(i, n); hits; hits &= hits - 1) {
      if (word_at(p, i + static_cast<std::size_t>(std::countr_zero(hits)), n)) return true;
    }
    for (auto probe = fits; probe != probes.end(); ++probe) {
      const std::size_t m = probe->value.size();
      if (i + m > n) continue;  // the value cannot begin in this block
      for (unsigned hits = probe->starts16(a, b, at(i + m - 1)) & places_before(i, n - m + 1); hits; hits &= hits - 1) {
        if (std::memcmp(p + i + std::countr_zero(hits), probe->value.data(), m) == 0) return true;
      }
    }
  }
  return false;
}

// Values longer than the text are skipped by the scans themselves.
bool may_need_masking(std::string_view text, const std::vector<Probe>& probes,
                      const std::vector<avx2::Value>& values) {
  if (text.empty()) return false;
  if (!cpu::use_avx2()) return may_need_masking_sse2(text, probes);
  return avx2::may_need_masking(reinterpret_cast<const unsigned char*>(text.data()), text.size(), values.data(),
                                values.size());
}

// `text` with each `value` replaced by its preview: `text` itself when it holds
// none, else `storage` (which `text` may point into). Seldom needed: a plain search.
std::string_view replace_all(std::string_view text, std::string_view value, std::string& storage) {
  std::size_t at = text.find(value);
  if (at == std::string_view::npos) return text;
  const std::string with = Preview(value);
  std::string out;
  std::size_t from = 0;
  for (; at != std::string_view::npos; from = at + value.size(), at = text.find(value, from)) {
    out.append(text, from, at - from);
    out.append(with);
  }
  out.append(text.substr(from));
  storage = std::move(out);
  return storage;
}

std::atomic<std::uint64_t> next_generation{1};

}  // namespace

std::string Preview(std::string_view value) {
  if (value.size() <= 11) return "***";
  return std::string(value.substr(0, 4)) + "\xE2\x80\xA6" + std::string(value.substr(value.size() - 3));
}

struct Registry::List {
  std::vector<Probe> values;  // longest first
  std::vector<avx2::Value> views;  // the same values for the AVX2 scan
};

Registry::Registry() : list_(std::make_shared<const List>()), generation_(next_generation++) {}

void Registry::Add(std::string_view value) {
  value = trim(value);
  if (value.size() < kMinRegistered) return;
  std::lock_guard lock(mutex_);
  if (!values_.emplace(value).second) return;
  std::vector<std::string> sorted(values_.begin(), values_.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto list = std::make_shared<List>();
  for (std::string& text : sorted) list->values.emplace_back(std::move(text));
  for (const Probe& probe : list->values) list->views.push_back({probe.value.data(), probe.value.size()});
  list_ = std::move(list);
  generation_.store(next_generation++, std::memory_order_release);
}

// Each thread keeps the list it read last, and its generation: streams redact
// thousands of entries between changes of the list.
const Registry::List& Registry::list() const {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const List> kept;
  if (generation_.load(std::memory_order_acquire) != seen) {
    std::lock_guard lock(mutex_);
    kept = list_;
    seen = generation_.load(std::memory_order_relaxed);
  }
  return *kept;
}

// A blank text holds no secret word, nor a registered value (they are trimmed).
// Most texts hold neither: the rest is out of line.
std::string_view Registry::Redact(std::string_view text, std::string& storage) const {
  const List& list = this->list();
  if (!may_need_masking(text, list.values, list.views)) return text;
  return Masked(text, storage, list);
}

[[gnu::noinline]] std::string_view Registry::Masked(std::string_view text, std::string& storage, const List& list) {
  std::string_view out = text;
  if (may_need_masking(text, {}, {})) {  // a secret word
    storage.assign(text);
    for (const Step* step : steps()) RE2::GlobalReplace(&storage, step->pattern, step->rewrite);
    out = storage;
  }
  for (const Probe& probe : list.values) out = replace_all(out, probe.value, storage);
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
