/*
 * Reads minisign key and signature files and checks data against them with libsodium. Both readers
 * undo two layers of base64, first the whole file and then its key or signature line, and copy the
 * fixed-size fields out. A Verifier is made from a Signature, fed the data in order through
 * update, and closed by finish, which gives back the trusted comment once both signatures hold.
 * verify runs those steps for data already in memory.
 */
#include "app/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace lumetto::minisign {
namespace {

Result<std::string, std::string> from_base64(std::string_view text, std::string_view what) {
  // Decoded bytes are never more than the base64 characters, so this size is enough until the real
  // length is known.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Whitespace is skipped, so a final line end does no harm. With no end pointer given, libsodium
  // fails on leftover characters instead of stopping early.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(std::string(what) + " is not base64");
  }
  out.resize(length);
  return out;
}

// The lines of a text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded file must stay alive while they are used. A final
  // line end adds no empty line: "a\n" gives one line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ready() {
  // The static makes sodium_init run once, on first use; it returns a negative number only on
  // failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  auto file = from_base64(base64_file, "the update key");
  if (!file) return fail(std::move(file).error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: ")) {
    return fail(std::string("the update key is not a minisign public key"));
  }
  auto raw = from_base64(lines[1], "the update key");
  if (!raw) return fail(std::move(raw).error());
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return fail(std::string("the update key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature, std::string> read_signature(std::string_view base64_file) {
  auto file = from_base64(base64_file, "the signature");
  if (!file) return fail(std::move(file).error());
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with(kTrusted)) {
    return fail(std::string("the signature is not a minisign signature"));
  }
  auto raw = from_base64(lines[1], "the signature");
  if (!raw) return fail(std::move(raw).error());
  // 74 bytes are 2 + 8 + 64. "Ed" means the data itself is signed, "ED" its hash.
  if (raw->size() != 74 || (raw->substr(0, 2) != "Ed" && raw->substr(0, 2) != "ED")) {
    return fail(std::string("the signature is not an Ed25519 minisign signature"));
  }
  auto global = from_base64(lines[3], "the signature");
  if (!global) return fail(std::move(global).error());
  // The copy below takes 64 bytes without looking, so the size is settled here.
  if (global->size() != 64) return fail(std::string("the signature's comment signature is damaged"));
  Signature out;
  out.prehashed = (*raw)[1] == 'D';
  std::memcpy(out.key_id.data(), raw->data() + 2, 8);
  std::memcpy(out.signature.data(), raw->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// Keeps a reference, so the Signature must outlive the Verifier. A failed library start is
// reported by finish, as a constructor has no result to return.
Verifier::Verifier(const Signature& signature) : signature_(signature) {
  if (ready() && signature_.prehashed) {
    crypto_generichash_init(&state_, nullptr, 0,
                            crypto_generichash_BYTES_MAX);
  }
}

// Pieces must come in file order, but where they are split makes no difference. The legacy form
// holds the whole data in memory until finish.
void Verifier::update(std::string_view piece) {
  if (signature_.prehashed) {
    crypto_generichash_update(&state_,
                              reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  } else {
    whole_.append(piece);
  }
}

// Call it once, after the last piece, since taking the final hash ends the hash state.
Result<std::string, std::string> Verifier::finish(const PublicKey& key) {
  if (!ready()) return fail(std::string("the signature library could not start"));
  // The id only picks out the wrong key early with a clearer message; a rewritten id still fails
  // the signature check below.
  if (key.key_id != signature_.key_id) {
    return fail(std::string("the signature was made with another key"));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(whole_.data());
  std::size_t length = whole_.size();
  if (signature_.prehashed) {
    crypto_generichash_final(&state_,
                             hash.data(), hash.size());
    message = hash.data();
    length = hash.size();
  }
  if (crypto_sign_verify_detached(signature_.signature.data(), message, length, key.key.data()) != 0) {
    return fail(std::string("the signature does not match the download"));
  }
  // The global signature covers the 64 signature bytes followed by the comment, in that order,
  // which ties the comment to this one signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature_.signature.data()), 64);
  signed_comment += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail(std::string("the signature's trusted comment does not match"));
  }
  return signature_.trusted_comment;
}

Result<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  Verifier verifier(signature);
  verifier.update(data);
  return verifier.finish(key);
}

}  // namespace lumetto::minisign
