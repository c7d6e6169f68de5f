// Secret stores for tests of the code above the keychain (the keychain itself is tested
// against a real gnome-keyring): one that keeps items in memory, and one whose every
// call fails as a broken keychain does.
#pragma once

#include <map>
#include <mutex>

#include "core/sources/secret_store.h"

namespace lumetto::sources::testing {

class MemorySecrets final : public SecretStore {
 public:
  CoreResult<std::optional<std::string>> get(std::string_view account) const override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  CoreResult<void> set(std::string_view account, std::string_view secret) const override {
    std::lock_guard lock(mutex_);
    items_[std::string(account)] = secret;
    return {};
  }
  CoreResult<void> remove(std::string_view account) const override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(account));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> items_;
};

inline constexpr std::string_view kBrokenKeychainText = "키체인을 쓰지 못했어요 (the keyring is locked)";

class BrokenSecrets final : public SecretStore {
 public:
  CoreResult<std::optional<std::string>> get(std::string_view) const override { return fail(broken()); }
  CoreResult<void> set(std::string_view, std::string_view) const override { return fail(broken()); }
  CoreResult<void> remove(std::string_view) const override { return fail(broken()); }

 private:
  static CoreError broken() { return error::Cloud{std::string(kBrokenKeychainText)}; }
};

}  // namespace lumetto::sources::testing
