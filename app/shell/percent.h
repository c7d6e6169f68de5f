// The parts of a URL both page schemes read: percent-decoded path parts (command names, asset
// paths) and the raw query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumetto::shell {

// Strict: a "%" without two hex digits, or an encoded NUL, decodes to nothing.
std::optional<std::string> percent_decoded(std::string_view text);

// The raw query of a URL or request target: what follows the "?", up to a "#"; empty without one.
std::string_view query_of(std::string_view url);

}  // namespace lumetto::shell
