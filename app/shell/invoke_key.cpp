/*
 * Draws secrets from the kernel's random source, writes them as text and compares such texts in
 * constant time. Both generators take a fixed-size array from random_bytes, which fills it
 * completely or ends the process, so they have no failure to report.
 */
#include "app/shell/invoke_key.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

namespace lumetto::shell {

namespace {

constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  std::size_t filled = 0;
  while (filled < N) {
    // getrandom may return fewer bytes than asked, so each pass asks only for the rest.
    ssize_t got = ::getrandom(out.data() + filled, N - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fputs("no random bytes could be drawn\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace

std::string z85(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // One to three bytes left over at the end are dropped without an error.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                          (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
    char group[5];
    // Remainders come lowest digit first, so the group fills from its end; five digits suffice
    // because 85^5 = 4437053125 exceeds 2^32.
    for (int k = 4; k >= 0; --k) {
      group[k] = kZ85[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string new_invoke_key() {
  auto bytes = random_bytes<16>();
  return z85(bytes);
}

std::string new_token() {
  auto bytes = random_bytes<32>();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes of both texts, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumetto::shell
