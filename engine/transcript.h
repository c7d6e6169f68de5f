// The chat panel's conversation on disk: one JSON line per event of a run in
// <chat folder>/current.jsonl, archived aside when a new conversation starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/types.h"

namespace lumetto::engine::agent {

struct Entry {
  std::string Role;  // "user", "assistant", "tool", "error" or "cancelled"
  std::string Text;
  std::string Tool;
  bool Error = false;
  std::string RunID;
  std::int64_t At = 0;  // Unix seconds
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Members in field order, the empty ones left out (`at` always written).
vesk::Json to_json(const Entry& entry);

// Creates the folder and its missing parents with mode 0700 (before the umask).
bool make_private_dirs(const std::filesystem::path& dir);

// A line longer than this stops reading with an error.
inline constexpr std::size_t kMaxLine = 4 << 20;

class Transcript {
 public:
  // An empty folder switches the transcript off.
  explicit Transcript(std::string dir) : dir_(std::move(dir)) {}

  // Adds one entry stamped with the current time; faults are swallowed.
  void append(const std::string& role, const std::string& text, const std::string& tool, bool error,
              const std::string& run_id);
  // Every readable entry, oldest first. Lines that do not decode are skipped; a line
  // over kMaxLine or a read fault ends the list with that error.
  struct ReadResult {
    std::vector<Entry> entries;
    vesk::Error error;
  };
  ReadResult read() const;
  // Renames current.jsonl to "<Unix nanoseconds>.jsonl"; nothing to do without it.
  vesk::Status archive();
  std::string path() const;

 private:
  std::string dir_;
  mutable std::mutex mutex_;
};

// The earlier turns for the model: user and assistant texts only, newest first until
// their code points pass `budget`, then in order, starting with a user message.
std::vector<vesk::llm::ChatMessage> priorMessages(const std::vector<Entry>& entries, std::size_t budget);

}  // namespace lumetto::engine::agent
