// Text lengths as the engine counts them: Unicode code points, a broken UTF-8 byte
// counting as one.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumetto::engine {

std::size_t code_points(std::string_view text);
// The bytes of the first `count` code points (the whole text when it has fewer).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace lumetto::engine
