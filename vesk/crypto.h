// SHA-256 and Base64 (OpenSSL underneath where it fits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumetto::vesk {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// URL-safe Base64 without padding; none for any other character.
std::optional<std::string> base64url_decode(std::string_view text);
// Standard Base64 with padding; line ends are skipped, none for anything else
// that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Random bytes from the system; aborts when it cannot give them.
std::string random_bytes(std::size_t n);

}  // namespace lumetto::vesk
