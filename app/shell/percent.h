// Percent-decoding of a URL path part: command names on both page schemes, asset paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumetto::shell {

// Strict: a "%" without two hex digits, or an encoded NUL, decodes to nothing.
std::optional<std::string> percent_decoded(std::string_view text);

}  // namespace lumetto::shell
