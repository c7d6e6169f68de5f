// Secret redaction of everything the library logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumetto::vesk::secrets {

class Registry {
 public:
  Registry();
  // Registers a secret value (trimmed). Every later RedactText masks it. Values
  // under 8 bytes are ignored: masking them would garble ordinary text.
  void Add(std::string_view value);
  // The text with secret members, assignments, authorization headers, bearer
  // tokens, secret flags, PEM private keys and registered values masked; a blank
  // text comes back unchanged.
  std::string RedactText(std::string_view text) const;
  // The same without a copy when nothing is masked: `text` itself, else
  // `storage` holding the redacted text.
  std::string_view Redact(std::string_view text, std::string& storage) const;

 private:
  struct List;
  // The values as Redact reads them, without a lock while they stay unchanged.
  const List& list() const;
  // Redact for a text that may need masking.
  static std::string_view Masked(std::string_view text, std::string& storage, const List& list);

  mutable std::mutex mutex_;
  std::set<std::string> values_;
  // Replaced whole by each new value. Generations are unique in the process, so
  // a thread's copy of one registry's list is never taken for another's.
  std::shared_ptr<const List> list_;
  std::atomic<std::uint64_t> generation_;
};

// The process's registry.
Registry& process_registry();

// The preview that stands for a registered value in redacted text: its first 4
// bytes, "…" and its last 3 bytes; "***" for values of 11 bytes or fewer.
std::string Preview(std::string_view value);

// Redacted with the process registry, then cut to `limit` bytes followed by
// "...(truncated)": `payload` itself when neither changes it, else `storage`.
std::string_view RedactForLog(std::string_view payload, std::string& storage, std::size_t limit = 100000);

}  // namespace lumetto::vesk::secrets
