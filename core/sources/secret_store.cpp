/*
 * Passes each call to the platform's secret functions under service_ and turns every failure into
 * the same error::Cloud text with the reason in brackets.
 */
#include "core/sources/secret_store.h"

#include "platform/secrets/secrets.h"

namespace lumetto::sources {
namespace {

CoreError keychain_error(std::string_view description) {
  return error::Cloud{"키체인을 쓰지 못했어요 (" + std::string(description) + ")"};
}

}  // namespace

CoreResult<std::optional<std::string>> KeychainStore::get(std::string_view account) const {
  auto secret = secrets::lookup(service_, account);
  if (!secret) return fail(keychain_error(secret.error().message));
  // The lossy conversion changes only invalid text, so a difference means bad bytes. An account
  // with no item skips the check and comes back as an empty optional, not an error.
  if (*secret && error::lossy_utf8(**secret) != **secret) {
    return fail(keychain_error("the stored secret is not valid UTF-8"));
  }
  return std::move(*secret);
}

CoreResult<void> KeychainStore::set(std::string_view account, std::string_view secret) const {
  auto stored = secrets::store(service_, account, secret);
  if (!stored) return fail(keychain_error(stored.error().message));
  return {};
}

CoreResult<void> KeychainStore::remove(std::string_view account) const {
  auto removed = secrets::remove(service_, account);
  if (!removed) return fail(keychain_error(removed.error().message));
  return {};
}

}  // namespace lumetto::sources
