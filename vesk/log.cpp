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
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return buf;
}

void write(std::string_view level, std::string_view message, const Fields& fields) {
  Json entry = Json::object();
  entry["time"] = now_text();
  entry["level"] = level;
  entry["msg"] = message;
  for (const auto& [key, value] : fields) entry[key] = value;
  std::string line = encode_json(entry);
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
