/*
 * Stores a conversation as JSON lines and turns it back into entries and chat messages. An
 * appended entry goes through to_json and is written at the end of the file; reading passes chunks
 * to a line reader, whose callback decodes lines with entry_from_json. Appending, reading and
 * archiving open or rename the file by path under one mutex and keep no descriptor between calls,
 * so the first append after an archive starts a new file. priorMessages works on entries already
 * in memory.
 */
#include "engine/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/text.h"
#include "vesk/transport.h"

namespace lumetto::engine::agent {
namespace fs = std::filesystem;
using vesk::Json;

namespace {

// The argument's value is ignored; its type picks the tick, seconds for `at` and nanoseconds for
// archive names.
std::int64_t unix_now(auto unit) {
  return std::chrono::duration_cast<decltype(unit)>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

vesk::Expected<Entry> entry_from_json(std::string_view line) {
  auto value = vesk::parse_json(line);
  if (!value) return fail(std::move(value).error());
  if (!value->is_object()) return fail(vesk::Error::make("not an object"));
  vesk::Decoder d;
  Entry entry{.Role = d.text(*value, "role"),
              .Text = d.text(*value, "text"),
              .Tool = d.text(*value, "tool"),
              .Error = d.flag(*value, "error"),
              .RunID = d.text(*value, "run_id"),
              .At = d.integer(*value, "at")};
  // Checked once after all six members. A missing member decodes as empty, which to_json relies on
  // when it leaves one out, but a wrong type such as {"role":5} is an error.
  if (d.error()) return fail(d.error());
  return entry;
}

// Reads errno when called, so it must come straight after the failed call.
vesk::Error errno_error(std::string_view what, const std::string& path) {
  return vesk::errorf("%s %s: %s", what, path, std::strerror(errno));
}

}  // namespace

bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Parents come first: for /a/chat with neither present, /a is made before /a/chat. The
  // comparison with the parent ends the recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  // EEXIST counts as success because another process may create the folder after the check above.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

Json to_json(const Entry& entry) {
  Json out = Json::object();
  out["role"] = entry.Role;
  if (!entry.Text.empty()) out["text"] = entry.Text;
  if (!entry.Tool.empty()) out["tool"] = entry.Tool;
  if (entry.Error) out["error"] = true;
  if (!entry.RunID.empty()) out["run_id"] = entry.RunID;
  out["at"] = entry.At;
  return out;
}

// Takes no lock, so the methods below can call it while holding mutex_, which is not recursive.
std::string Transcript::path() const { return (fs::path(dir_) / "current.jsonl").string(); }

void Transcript::append(const std::string& role, const std::string& text, const std::string& tool, bool error,
                        const std::string& run_id) {
  if (dir_.empty()) return;
  std::lock_guard lock(mutex_);
  Entry entry{.Role = role, .Text = text, .Tool = tool, .Error = error, .RunID = run_id,
              .At = unix_now(std::chrono::seconds{})};
  std::string line = vesk::encode_json(to_json(entry));
  line += '\n';
  if (!make_private_dirs(dir_)) return;
  const int fd = ::open(path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so a line is never split between two writers.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

Transcript::ReadResult Transcript::read() const {
  ReadResult out;
  if (dir_.empty()) return out;
  std::lock_guard lock(mutex_);
  const std::string file = path();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty conversation, as before the first append or after an archive.
    if (errno != ENOENT) out.error = errno_error("open", file);
    return out;
  }
  vesk::http::LineReader lines(kMaxLine, 64 << 10);
  const auto take = [&](std::string_view line) {
    if (auto entry = entry_from_json(line)) out.entries.push_back(std::move(*entry));
    return true;
  };
  std::string buffer(64 << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno_error("read", file);
      break;
    }
    if (n == 0) {
      out.error = lines.Finish(take);
      break;
    }
    if (vesk::Status bad = lines.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), take)) {
      out.error = bad;
      break;
    }
  }
  ::close(fd);
  return out;
}

vesk::Status Transcript::archive() {
  if (dir_.empty()) return {};
  std::lock_guard lock(mutex_);
  const std::string current = path();
  std::error_code ec;
  if (!fs::exists(current, ec)) return {};
  // rename replaces an existing target, so the name needs a tick fine enough to differ between
  // archives.
  const std::string archived =
      (fs::path(dir_) / (std::to_string(unix_now(std::chrono::nanoseconds{})) + ".jsonl")).string();
  if (::rename(current.c_str(), archived.c_str()) != 0) return errno_error("rename", current);
  return {};
}

std::vector<vesk::llm::ChatMessage> priorMessages(const std::vector<Entry>& entries, std::size_t budget) {
  std::vector<vesk::llm::ChatMessage> taken;
  std::size_t sum = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Role != "user" && it->Role != "assistant") continue;
    sum += code_points(it->Text);
    // Stops instead of skipping, so no older turn is taken across a gap. With budget 5 and lengths
    // user 3, assistant 2, user 2, assistant 1, the sums from the end are 1, 3, 5 and 8: the last
    // three are kept, then the leading assistant is dropped.
    if (sum > budget) break;
    vesk::llm::ChatMessage message;
    message.Role = it->Role;
    message.Content = it->Text;
    taken.push_back(std::move(message));
  }
  std::vector<vesk::llm::ChatMessage> out(taken.rbegin(), taken.rend());
  auto first_user = out.begin();
  while (first_user != out.end() && first_user->Role != "user") ++first_user;
  out.erase(out.begin(), first_user);
  return out;
}

}  // namespace lumetto::engine::agent
