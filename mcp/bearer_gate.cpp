/*
 * Narrows the first Authorization value step by step to the part after the prefix, then compares
 * that with the token.
 */
#include "mcp/bearer_gate.h"

#include <cstddef>

namespace lumetto::server {

bool bearer_gate(const boost::beast::http::fields& header, std::string_view token) {
  auto first = header.find(boost::beast::http::field::authorization);
  if (first == header.end()) return false;
  std::string_view value = first->value();
  bool text = true;
  for (unsigned char c : value) text &= (c >= 0x20 && c <= 0x7e) || c == '\t';
  constexpr std::string_view kPrefix = "Bearer ";
  if (!text || !value.starts_with(kPrefix)) return false;
  std::string_view given = value.substr(kPrefix.size());
  // Equal sizes keep the loop below within both strings. An empty token would otherwise equal an
  // empty given value.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Collects differing bits without leaving early.
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

}  // namespace lumetto::server
