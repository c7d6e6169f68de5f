// Secret Service items (libsecret): one item per (service, account) pair, its secret
// kept as raw bytes. Everything here blocks while the keyring daemon answers and may be
// called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace lumetto::secrets {

// The Secret Service's own description of what went wrong.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// The secret of the item, byte for byte; none when there is no such item.
Result<std::optional<std::string>, Error> lookup(std::string_view service,
                                                 std::string_view account);
// Creates the item in the default collection, or replaces its secret.
Result<void, Error> store(std::string_view service, std::string_view account,
                          std::string_view secret);
// Deletes the item; deleting one that does not exist succeeds.
Result<void, Error> remove(std::string_view service, std::string_view account);

}  // namespace lumetto::secrets
