// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash for the "ED"
// form), as Debian's minisign writes them. The key and the signature both arrive as base64
// of their whole text files.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace lumetto::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Base64 of the key file ("untrusted comment: ..." then the key line).
Result<PublicKey, std::string> read_public_key(std::string_view base64_file);
// Base64 of the .minisig file.
Result<Signature, std::string> read_signature(std::string_view base64_file);

// Checks the key id, the signature of the data and that of the trusted comment; the
// trusted comment when all hold.
Result<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

// Incremental form for a file read in pieces (the prehashed form only needs the hash).
class Verifier {
 public:
  explicit Verifier(const Signature& signature);
  void update(std::string_view piece);
  Result<std::string, std::string> finish(const PublicKey& key);

 private:
  const Signature& signature_;
  std::string whole_;  // the legacy form signs the bytes themselves
  crypto_generichash_state state_{};
};

}  // namespace lumetto::minisign
