// Runs inside a private D-Bus session with its own gnome-keyring and HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/secrets/testing/private_keyring.h"
#include "vesk/auth.h"
#include "vesk/crypto.h"
#include "vesk/files.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"

namespace lumetto::vesk::auth {
namespace {

using testing::ScopedEnv;

// Asks the keyring through the separate secret-tool program, so the check does not rest on the
// store's own reading. The output is compared as printed, without trimming.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  const std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(Keychain, RefreshTokenKeptInTheSecretService) {
  ScopedEnv storage("VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE", "keychain");
  const std::string dir = std::string(::getenv("HOME")) + "/codex";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/auth.json";
  std::ofstream(path) << R"({"tokens":{"access_token":"a","refresh_token":"file-r"}})";
  // CODEX_HOME must point at the directory holding auth.json before the first resolve, which finds
  // the file through it.
  ScopedEnv home("CODEX_HOME", dir.c_str());

  // No item yet: the lookup fails and the file's token stays in use.
  auto before = ResolveProviderCredential({.Provider = "openai-codex"});
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->RefreshToken, "file-r");

  // The blanks around the token test the trimming: " kept-r " must come back as "kept-r" from the
  // keyring and from the resolver alike.
  CodexCredential renewed = *before;
  renewed.AccessToken = "a2";
  renewed.RefreshToken = " kept-r ";
  ASSERT_FALSE(persistCodexCredentialFile(renewed));
  auto object = parse_json(*read_file(path));
  EXPECT_EQ((*object)["refresh_token_store"], "secret-service");
  EXPECT_FALSE((*object)["tokens"].contains("refresh_token"));
  const std::string service = settings().keychain_module_id + "/openai-codex/refresh-token";
  // The item's account is the SHA-256 of the file's path, so each auth.json path has an item of
  // its own.
  EXPECT_EQ(secret_tool_lookup(service, sha256_hex(path)), "kept-r");

  // The file was just shown to hold no refresh token, so "kept-r" can only come from the keyring,
  // while "a2" shows that the access token was renewed too.
  auto after = ResolveProviderCredential({.Provider = "openai-codex"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AccessToken, "a2");
  EXPECT_EQ(after->RefreshToken, "kept-r");

  // A blank path has no item: nothing loads, nothing is saved.
  auto store = codexRefreshTokenStore();
  EXPECT_EQ(*store->Load("  "), "");
  EXPECT_FALSE(store->Save("", "x"));
}

}  // namespace
}  // namespace lumetto::vesk::auth

int main(int argc, char** argv) { return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv); }
