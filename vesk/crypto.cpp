/*
 * Hashes, encodes and draws random bytes through OpenSSL and the kernel, and decodes Base64 by
 * hand so that both alphabets share one digit loop. The standard decoder first strips line ends
 * and padding, the URL-safe one passes its text as it is, and both then give bare digits to that
 * loop. No state is kept between calls.
 */
#include "vesk/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace lumetto::vesk {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

namespace {

// Decodes Base64 digits (no padding) of either alphabet; `strict` refuses
// left-over bits that are not zero.
std::optional<std::string> decode_digits(std::string_view text, bool url, bool strict) {
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  // Two last digits give one byte and three give two, but a single one holds just 6 bits, so a
  // length of 4k + 1 can't be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Used bits are never cleared, they shift out at the top; only the low `count` bits are still
    // owed. "QQ" gives 16 * 64 + 16 = 1040 with count 12, so 1040 >> 4 = 65 ('A') comes out and 4
    // bits are left.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (strict && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) { return decode_digits(text, true, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') digits += c;
  }
  if (digits.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < digits.size() && digits[digits.size() - 1 - pad] == '=') ++pad;
  digits.resize(digits.size() - pad);
  return decode_digits(digits, false, false);
}

std::string base64_encode(std::string_view bytes) {
  // Four digits for each started group of three bytes; the NUL that EVP_EncodeBlock adds lands on
  // the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the rest is asked
  // for again.
  while (done < n) {
    const ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace lumetto::vesk
