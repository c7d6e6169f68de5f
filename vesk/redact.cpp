#include "vesk/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "vesk/text.h"

namespace lumetto::vesk::secrets {
namespace {

constexpr std::size_t kMaxLogged = 100000;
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
bool may_hold_secret_words(std::string_view text) {
  static constexpr std::string_view kWords[] = {"key", "token", "secret", "private", "passw", "bearer"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(text[i] | 0x20);  // ASCII letters lowered
    if (c != 'k' && c != 't' && c != 's' && c != 'p' && c != 'b') continue;
    for (std::string_view word : kWords) {
      if (word[0] != c || text.size() - i < word.size()) continue;
      std::size_t j = 1;
      while (j < word.size() && static_cast<char>(text[i + j] | 0x20) == word[j]) ++j;
      if (j == word.size()) return true;
    }
  }
  return false;
}

void replace_all(std::string& text, std::string_view value) {
  std::string with;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(value, from)) != std::string::npos; from = at + value.size()) {
    out.append(text, from, at - from);
    if (with.empty()) with = Preview(value);
    out.append(with);
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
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

std::string Registry::RedactText(std::string_view text) const {
  if (blank(text)) return std::string(text);
  std::string out(text);
  if (may_hold_secret_words(out)) {
    for (const Step* step : steps()) RE2::GlobalReplace(&out, step->pattern, step->rewrite);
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
  for (const std::string& value : sorted_) replace_all(out, value);
  return out;
}

Registry& process_registry() {
  static Registry* registry = new Registry;  // used by loggers until the very end
  return *registry;
}

std::string RedactForLog(std::string_view payload) {
  std::string out = process_registry().RedactText(payload);
  if (out.size() > kMaxLogged) {
    out.resize(kMaxLogged);
    out += "...(truncated)";
  }
  return out;
}

}  // namespace lumetto::vesk::secrets
