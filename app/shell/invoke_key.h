// The key that guards the window's command channel, drawn fresh at every launch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumetto::shell {

// Z85 text of bytes whose count is a multiple of four (five characters per four bytes).
std::string z85(std::span<const std::uint8_t> bytes);

// 16 bytes from getrandom as their Z85 text (20 characters); aborts without entropy.
std::string new_invoke_key();

// Hex text of 32 random bytes, for the HTTP mode's token.
std::string new_token();

// Equal texts, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace lumetto::shell
