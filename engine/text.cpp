#include "engine/text.h"

#include "vesk/text.h"

namespace lumetto::engine {
namespace {

std::size_t step(std::string_view text, std::size_t i) {
  const std::size_t length = vesk::decode_utf8(text, i).second;
  return length == 0 ? 1 : length;
}

}  // namespace

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step(text, i)) ++count;
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size() && count > 0; --count) i += step(text, i);
  return text.substr(0, i);
}

}  // namespace lumetto::engine
