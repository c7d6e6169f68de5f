// The library's structured logger: one JSON object per entry ("time", "level",
// "msg", then the fields in order) written to standard error. Tests swap the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/json.h"

namespace lumetto::vesk::log {

using Fields = std::vector<std::pair<std::string, Json>>;

void debug(std::string_view message, const Fields& fields = {});
void warn(std::string_view message, const Fields& fields = {});

// The start of each entry of a stream ("time" left open, then "level", "msg" and
// the first text fields), encoded once: a stream logs thousands of entries alike.
// Its entries are written one after another in the head's own line buffer, which
// holds that start.
class Head {
 public:
  Head(std::string_view level, std::string_view message,
       std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

 private:
  friend class Entry;
  std::vector<char> line_;  // the entry's start with room for its time, then room for the rest
  std::size_t start_ = 0;   // bytes of the start
  bool busy_ = false;       // an entry is being written in line_
};

// A field's name known when compiling, checked then to need no escaping: written
// with its comma, quotes and colon as one copy of fixed size.
class Key {
 public:
  static constexpr std::size_t kRoom = 32;
  template <std::size_t N>
  consteval Key(const char (&name)[N]) : size_(N + 3) {
    static_assert(N + 3 <= kRoom, "a key this long is not written in one copy");
    text_[0] = ',';
    text_[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      // Bytes below 0x20 or from 0x80 (negative as char) are escaped too.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') throw "a key that needs escaping";
      text_[2 + i] = c;
    }
    text_[N + 1] = '"';
    text_[N + 2] = ':';
  }
  const char* text() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char text_[kRoom] = {};
  std::size_t size_;
};

// One entry written as its fields are added: the line debug() and warn() write,
// without a Json value per field, for paths that log every piece of a stream.
// write() sends it; an entry not written is dropped.
class Entry {
 public:
  Entry(std::string_view level, std::string_view message);
  // Written in the head's line buffer, unless another entry of the head is being
  // written there.
  explicit Entry(Head& head);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry& text(const Key& key, std::string_view value);
  Entry& number(const Key& key, std::int64_t value);
  Entry& json(std::string_view key, const Json& value);
  void write();

 private:
  // Room for `n` more bytes at the end of the line.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void grow(std::size_t n);
  void take_spare();
  // Written through pointers: the buffer's size is its room, the line its first
  // size_ bytes. The buffer is the head's line or own_, a vector swapped with a
  // spare one kept per thread.
  Head* head_ = nullptr;
  std::vector<char> own_;
  std::vector<char>* buffer_ = &own_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Where entries go (one line each, without the line end); an empty sink restores
// standard error. Gives the sink it replaced.
using Sink = std::function<void(std::string_view line)>;
Sink set_sink(Sink sink);

}  // namespace lumetto::vesk::log
