#include "vesk/log.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lumetto::vesk::log {
namespace {

std::mutex sink_mutex;
Sink& current_sink() {
  static Sink sink;
  return sink;
}

// The time as "2006-01-02T15:04:05.000000000Z".
void append_now(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  // The date and time change once a second; streams log far more often.
  thread_local std::time_t cached_seconds = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_size = 0;
  if (seconds != cached_seconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    cached_size = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_seconds = seconds;
  }
  out.append(cached, cached_size);
  char fraction[11] = {'.'};
  auto rest = ns % 1000000000;
  for (int i = 9; i >= 1; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  fraction[10] = 'Z';
  out.append(fraction, sizeof fraction);
}

void send(std::string& line) {
  std::lock_guard lock(sink_mutex);
  if (current_sink()) {
    current_sink()(line);
    return;
  }
  line += '\n';
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// A line's buffer, kept per thread so that a stream's entries reuse one another's
// memory; an entry begun while another is being built takes a fresh one.
thread_local std::string spare_line;

void write(std::string_view level, std::string_view message, const Fields& fields) {
  Entry entry(level, message);
  for (const auto& [key, value] : fields) entry.json(key, value);
  entry.write();
}

}  // namespace

Entry::Entry(std::string_view level, std::string_view message) {
  line_.swap(spare_line);
  line_.assign("{\"time\":\"");
  append_now(line_);
  line_ += "\",\"level\":";
  append_json_string(line_, level);
  line_ += ",\"msg\":";
  append_json_string(line_, message);
}

// A buffer grown by one huge entry is not kept.
Entry::~Entry() {
  if (line_.capacity() > spare_line.capacity() && line_.capacity() <= (1 << 20)) line_.swap(spare_line);
}

Entry& Entry::text(std::string_view key, std::string_view value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  append_json_string(line_, value);
  return *this;
}

Entry& Entry::number(std::string_view key, std::int64_t value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  char digits[24];
  line_.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
  return *this;
}

Entry& Entry::json(std::string_view key, const Json& value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  line_ += encode_json(value);
  return *this;
}

void Entry::write() {
  line_ += '}';
  send(line_);
}

void debug(std::string_view message, const Fields& fields) { write("DEBUG", message, fields); }
void warn(std::string_view message, const Fields& fields) { write("WARN", message, fields); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(current_sink(), sink);
  return sink;
}

}  // namespace lumetto::vesk::log
