#include "vesk/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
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

static_assert(std::endian::native == std::endian::little, "digits are stored first byte lowest");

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
  w[20] = static_cast<char>('0' + fraction / 100000000);
  std::memcpy(w + 21, &x, 8);
  w[29] = 'Z';
  return w + kTimeSize;
}

// "00" to "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// A number at `w`, which has room for 20 bytes. Those below 10^4 (lengths,
// statuses) as four digits from two pairs, less their leading zeros.
char* put_number(char* w, std::int64_t value) {
  if (value < 0 || value >= 10000) return std::to_chars(w, w + 20, value).ptr;
  const auto v = static_cast<unsigned>(value);
  std::uint16_t high, low;
  std::memcpy(&high, kDigitPairs.data() + 2 * (v / 100), 2);
  std::memcpy(&low, kDigitPairs.data() + 2 * (v % 100), 2);
  const std::uint32_t digits = high | static_cast<std::uint32_t>(low) << 16;
  const int zeros = std::countr_zero((digits - 0x30303030u) | 1u << 24) / 8;  // leading zeros, the last digit kept
  const std::uint32_t text = digits >> (8 * zeros);
  std::memcpy(w, &text, 4);
  return w + 4 - zeros;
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
