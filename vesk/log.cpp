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

// The eight decimal digits of x < 10^8 as byte values, the first byte lowest: two
// 4-digit halves in 32-bit lanes, split into 2-digit then 1-digit lanes by
// multiplying by reciprocals.
std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t v = x / 10000 | static_cast<std::uint64_t>(x % 10000) << 32;
  std::uint64_t y = (v * 10486 >> 20) & 0x0000007F0000007FULL;
  v = y | (v - 100 * y) << 16;
  y = (v * 103 >> 10) & 0x000F000F000F000FULL;
  return y | (v - 10 * y) << 8;
}

constexpr std::uint64_t kZeros = 0x3030303030303030ULL;  // '0' in each byte
static_assert(std::endian::native == std::endian::little, "the digits are stored first byte lowest");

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
  const auto fraction = static_cast<std::uint32_t>(now.tv_nsec);
  w[20] = static_cast<char>('0' + fraction / 100000000);
  const std::uint64_t digits = eight_digits(fraction % 100000000) + kZeros;
  std::memcpy(w + 21, &digits, 8);
  w[29] = 'Z';
  return w + kTimeSize;
}

// A number at `w`, which has room for 20 bytes. Those below 10^8 (lengths, counts,
// statuses) go out as eight digits at once, less their leading zeros.
char* put_number(char* w, std::int64_t value) {
  if (value < 0 || value >= 100000000) return std::to_chars(w, w + 20, value).ptr;
  const std::uint64_t digits = eight_digits(static_cast<std::uint32_t>(value));
  const int zeros = std::countr_zero(digits | 1ULL << 56) / 8;  // leading zeros, the last digit kept
  const std::uint64_t text = (digits + kZeros) >> (8 * zeros);
  std::memcpy(w, &text, 8);
  return w + 8 - zeros;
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
  std::string start = "{\"time\":\"" + std::string(kTimeSize, '0') + "\",\"level\":";
  append_json_string(start, level);
  start += ",\"msg\":";
  append_json_string(start, message);
  for (const auto& [key, value] : texts) {
    start += ',';
    append_json_string(start, key);
    start += ':';
    append_json_string(start, value);
  }
  line_.assign(start.begin(), start.end());
  start_ = start.size();
}

void Entry::take_spare() {
  own_.swap(spare_line);
  data_ = own_.data();
  capacity_ = own_.size();
}

Entry::Entry(std::string_view level, std::string_view message) {
  take_spare();
  char* w = room(9 + kTimeSize + 10 + json_string_room(level.size()) + 7 + json_string_room(message.size()));
  w = put(w, "{\"time\":\"");
  w = put_now(w);
  w = put(w, "\",\"level\":");
  w = put_json_string(w, level);
  w = put(w, ",\"msg\":");
  w = put_json_string(w, message);
  size_ = static_cast<std::size_t>(w - data_);
}

Entry::Entry(Head& head) {
  if (head.busy_) {
    take_spare();
    std::memcpy(room(head.start_), head.line_.data(), head.start_);
  } else {
    head.busy_ = true;
    head_ = &head;
    buffer_ = &head.line_;
    data_ = buffer_->data();
    capacity_ = buffer_->size();
  }
  put_now(data_ + 9);
  size_ = head.start_;
}

// A buffer grown by one huge entry is not kept.
Entry::~Entry() {
  if (head_) {
    head_->busy_ = false;
    if (capacity_ > (1 << 20)) {
      head_->line_.resize(head_->start_);
      head_->line_.shrink_to_fit();
    }
    return;
  }
  if (own_.size() > spare_line.size() && own_.size() <= (1 << 20)) own_.swap(spare_line);
}

void Entry::grow(std::size_t n) {
  buffer_->resize(std::max(2 * capacity_, size_ + n));
  data_ = buffer_->data();
  capacity_ = buffer_->size();
}

Entry& Entry::text(const Key& key, std::string_view value) {
  char* w = room(Key::kRoom + json_string_room(value.size()));
  std::memcpy(w, key.text(), Key::kRoom);
  w = put_json_string(w + key.size(), value);
  size_ = static_cast<std::size_t>(w - data_);
  return *this;
}

Entry& Entry::number(const Key& key, std::int64_t value) {
  char* w = room(Key::kRoom + 20);
  std::memcpy(w, key.text(), Key::kRoom);
  w = put_number(w + key.size(), value);
  size_ = static_cast<std::size_t>(w - data_);
  return *this;
}

Entry& Entry::json(std::string_view key, const Json& value) {
  const std::string encoded = encode_json(value);
  char* w = room(2 + json_string_room(key.size()) + encoded.size());
  *w++ = ',';
  w = put_json_string(w, key);
  *w++ = ':';
  std::memcpy(w, encoded.data(), encoded.size());
  size_ = static_cast<std::size_t>(w + encoded.size() - data_);
  return *this;
}

void Entry::write() {
  char* w = room(2);  // the closing brace and a line end
  *w = '}';
  send(data_, size_ + 1);
}

void debug(std::string_view message, const Fields& fields) { write("DEBUG", message, fields); }
void warn(std::string_view message, const Fields& fields) { write("WARN", message, fields); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(current_sink(), sink);
  return sink;
}

}  // namespace lumetto::vesk::log
