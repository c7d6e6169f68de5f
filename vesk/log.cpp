#include "vesk/log.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace lumetto::vesk::log {
namespace {

std::mutex sink_mutex;
Sink& current_sink() {
  static Sink sink;
  return sink;
}

constexpr std::size_t kTimeSize = 30;

// The time as "2006-01-02T15:04:05.000000000Z".
char* put_now(char* w) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The date and time change once a second; streams log far more often.
  thread_local std::time_t cached_seconds = -1;
  thread_local char cached[32];
  if (now.tv_sec != cached_seconds) {
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_seconds = now.tv_sec;
  }
  std::memcpy(w, cached, 19);
  w[19] = '.';
  // The fraction's last eight digits at once: two 4-digit halves in 32-bit lanes,
  // split into 2-digit then 1-digit lanes by multiplying by reciprocals.
  const auto fraction = static_cast<std::uint32_t>(now.tv_nsec);
  const std::uint32_t low = fraction % 100000000;
  std::uint64_t x = low / 10000 | static_cast<std::uint64_t>(low % 10000) << 32;
  std::uint64_t y = (x * 10486 >> 20) & 0x0000007F0000007FULL;
  x = y | (x - 100 * y) << 16;
  y = (x * 103 >> 10) & 0x000F000F000F000FULL;
  x = (y | (x - 10 * y) << 8) + 0x3030303030303030ULL;
  static_assert(std::endian::native == std::endian::little, "the digits are stored first byte lowest");
  w[20] = static_cast<char>('0' + fraction / 100000000);
  std::memcpy(w + 21, &x, 8);
  w[29] = 'Z';
  return w + kTimeSize;
}

template <std::size_t N>
char* put(char* w, const char (&text)[N]) {
  std::memcpy(w, text, N - 1);
  return w + N - 1;
}

// Sends a line that has room for one more byte after it.
void send(char* line, std::size_t size) {
  std::lock_guard lock(sink_mutex);
  if (const Sink& sink = current_sink()) {
    sink(std::string_view(line, size));
    return;
  }
  line[size++] = '\n';
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(STDERR_FILENO, line + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// A line's buffer, kept per thread so that a stream's entries reuse one another's
// memory; an entry begun while another is being built takes a fresh one.
thread_local std::vector<char> spare_line;

void write(std::string_view level, std::string_view message, const Fields& fields) {
  Entry entry(level, message);
  for (const auto& [key, value] : fields) entry.json(key, value);
  entry.write();
}

}  // namespace

Head::Head(std::string_view level, std::string_view message,
           std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  encoded_ = "\",\"level\":";
  append_json_string(encoded_, level);
  encoded_ += ",\"msg\":";
  append_json_string(encoded_, message);
  for (const auto& [key, value] : texts) {
    encoded_ += ',';
    append_json_string(encoded_, key);
    encoded_ += ':';
    append_json_string(encoded_, value);
  }
}

Entry::Entry(std::string_view level, std::string_view message) {
  buffer_.swap(spare_line);
  char* w = room(9 + kTimeSize + 10 + json_string_room(level.size()) + 7 + json_string_room(message.size()));
  w = put(w, "{\"time\":\"");
  w = put_now(w);
  w = put(w, "\",\"level\":");
  w = put_json_string(w, level);
  w = put(w, ",\"msg\":");
  w = put_json_string(w, message);
  size_ = static_cast<std::size_t>(w - buffer_.data());
}

Entry::Entry(const Head& head) {
  buffer_.swap(spare_line);
  const std::string_view encoded = head.encoded();
  char* w = room(9 + kTimeSize + encoded.size());
  w = put(w, "{\"time\":\"");
  w = put_now(w);
  std::memcpy(w, encoded.data(), encoded.size());
  size_ = static_cast<std::size_t>(w + encoded.size() - buffer_.data());
}

// A buffer grown by one huge entry is not kept.
Entry::~Entry() {
  if (buffer_.size() > spare_line.size() && buffer_.size() <= (1 << 20)) buffer_.swap(spare_line);
}

void Entry::grow(std::size_t n) { buffer_.resize(std::max(2 * buffer_.size(), size_ + n)); }

Entry& Entry::text(Key key, std::string_view value) {
  char* w = room(Key::kRoom + json_string_room(value.size()));
  std::memcpy(w, key.text(), Key::kRoom);
  w = put_json_string(w + key.size(), value);
  size_ = static_cast<std::size_t>(w - buffer_.data());
  return *this;
}

Entry& Entry::number(Key key, std::int64_t value) {
  char* w = room(Key::kRoom + 20);
  std::memcpy(w, key.text(), Key::kRoom);
  w += key.size();
  w = std::to_chars(w, w + 20, value).ptr;
  size_ = static_cast<std::size_t>(w - buffer_.data());
  return *this;
}

Entry& Entry::json(std::string_view key, const Json& value) {
  const std::string encoded = encode_json(value);
  char* w = room(2 + json_string_room(key.size()) + encoded.size());
  *w++ = ',';
  w = put_json_string(w, key);
  *w++ = ':';
  std::memcpy(w, encoded.data(), encoded.size());
  size_ = static_cast<std::size_t>(w + encoded.size() - buffer_.data());
  return *this;
}

void Entry::write() {
  char* w = room(2);  // the closing brace and a line end
  *w = '}';
  send(buffer_.data(), size_ + 1);
}

void debug(std::string_view message, const Fields& fields) { write("DEBUG", message, fields); }
void warn(std::string_view message, const Fields& fields) { write("WARN", message, fields); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(current_sink(), sink);
  return sink;
}

}  // namespace lumetto::vesk::log
