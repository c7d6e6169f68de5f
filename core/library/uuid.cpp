/*
 * Draws 16 random bytes from the kernel, stamps the version and variant bits on them and prints
 * them as hex.
 */
#include "core/library/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace lumetto::library {

std::string new_uuid_v4() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // May return fewer bytes than asked for, so each round goes on from `filled`.
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy: an id could repeat, which is worse than stopping
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the high bits change: 0xab becomes 0x4b here.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace lumetto::library
