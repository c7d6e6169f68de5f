#include "vesk/log.h"

#include <unistd.h>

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

std::string now_text() {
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
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  std::string out(cached, cached_size);
  out += fraction;
  return out;
}

void write(std::string_view level, std::string_view message, const Fields& fields) {
  // Written straight out: streams log every piece, so no entry object is built.
  std::string line = "{\"time\":\"" + now_text() + "\",\"level\":";
  append_json_string(line, level);
  line += ",\"msg\":";
  append_json_string(line, message);
  for (const auto& [key, value] : fields) {
    line += ',';
    append_json_string(line, key);
    line += ':';
    line += encode_json(value);
  }
  line += '}';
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

}  // namespace

void debug(std::string_view message, const Fields& fields) { write("DEBUG", message, fields); }
void warn(std::string_view message, const Fields& fields) { write("WARN", message, fields); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(current_sink(), sink);
  return sink;
}

}  // namespace lumetto::vesk::log
