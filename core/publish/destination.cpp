/*
 * Builds the address of the page on which the user posts. Two platforms have a fixed address and
 * ignore the text; the other two carry it in the query, passed through percent_encode so that no
 * character of it can end or split the parameter.
 */
#include "core/publish/destination.h"

namespace lumetto::publish {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A char may be signed; without the cast a byte such as 0xEA would shift to a negative index.
    // As unsigned it gives 14 and 10, hence "%EA".
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string destination_url(Platform platform, std::string_view text) {
  switch (platform) {
    case Platform::instagram: return "https://" LUMETTO_INSTAGRAM_HOST "/";
    case Platform::youtube: return "https://" LUMETTO_YOUTUBE_HOST "/";
    case Platform::x: return "https://" LUMETTO_X_HOST "/intent/post?text=" + percent_encode(text);
    case Platform::threads:
      return "https://" LUMETTO_THREADS_HOST "/intent/post?text=" + percent_encode(text);
  }
  return {};
}

}  // namespace lumetto::publish
