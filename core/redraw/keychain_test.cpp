// The status list over the real keychain: a private gnome-keyring in its own D-Bus session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/redraw/providers.h"
#include "platform/secrets/testing/private_keyring.h"

namespace lumetto::redraw_providers {
namespace {

// Relies on the fixed order of image_services: index 0 is Gemini and index 1 is OpenAI.
TEST(ImageServicesKeychain, StoredKeysShowAsConnectedWithTheirTail) {
  const sources::KeychainStore keychain;
  ASSERT_TRUE(keychain.set("redraw.gemini", "AIza-끝키"));
  ASSERT_TRUE(keychain.set("redraw.openai", "sk3"));
  ai_settings::RedrawSettingsStore store(std::filesystem::temp_directory_path() / "none.json",
                                         std::make_unique<sources::KeychainStore>());
  auto list = image_services(store);
  ASSERT_TRUE(list) << error::debug_text(list.error());
  EXPECT_TRUE(list->at(0).connected);
  // The hint is the last four characters, not bytes: each Korean letter takes three bytes in
  // UTF-8, and a cut by bytes could split one. A key of three characters is shown whole.
  EXPECT_EQ(list->at(0).key_hint, "a-끝키");
  EXPECT_EQ(list->at(1).key_hint, "sk3");
  ASSERT_TRUE(keychain.remove("redraw.openai"));
  // The list is built anew from the keychain on each call, so the removal shows without reopening
  // the store.
  list = image_services(store);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->at(1).connected);
  EXPECT_EQ(list->at(1).key_hint, std::nullopt);
}

}  // namespace
}  // namespace lumetto::redraw_providers

int main(int argc, char** argv) {
  return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv);
}
