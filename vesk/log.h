// The library's structured logger: one JSON object per entry ("time", "level",
// "msg", then the fields in order) written to standard error. Tests swap the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/json.h"

namespace lumetto::vesk::log {

using Fields = std::vector<std::pair<std::string, Json>>;

void debug(std::string_view message, const Fields& fields = {});
void warn(std::string_view message, const Fields& fields = {});

// One entry written as its fields are added: the line debug() and warn() write,
// without a Json value per field, for paths that log every piece of a stream.
// write() sends it; an entry not written is dropped.
class Entry {
 public:
  Entry(std::string_view level, std::string_view message);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry& text(std::string_view key, std::string_view value);
  Entry& number(std::string_view key, std::int64_t value);
  Entry& json(std::string_view key, const Json& value);
  void write();

 private:
  // Room for `n` more bytes at the end of the line.
  char* room(std::size_t n);
  // Written through pointers: the buffer's size is its room, the line its first
  // size_ bytes. A vector, as it is swapped with a spare one for every entry.
  std::vector<char> buffer_;
  std::size_t size_ = 0;
};

// Where entries go (one line each, without the line end); an empty sink restores
// standard error. Gives the sink it replaced.
using Sink = std::function<void(std::string_view line)>;
Sink set_sink(Sink sink);

}  // namespace lumetto::vesk::log
