/*
 * Checks the secrets functions against a real keyring daemon, with the secret-tool program as a
 * second, independent reader and writer. main wraps the whole run in a private session, so the
 * tests share one fresh keyring and use different account names to keep apart.
 */
#include "platform/secrets/secrets.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <string>

#include "platform/secrets/testing/private_keyring.h"

namespace lumetto::secrets {
namespace {

constexpr std::string_view kService = "com.fernwhistle.lumetto";

std::string secret_tool_lookup(const char* account) {
  const std::string command =
      std::string("secret-tool lookup service com.fernwhistle.lumetto account ") + account;
  // popen runs the line through a shell, so `account` must be a plain word.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TEST(Secrets, StoresReplacesAndRemovesItems) {
  ASSERT_EQ(lookup(kService, "never-written").value(), std::nullopt);

  // Any bytes come back as they went in, NUL and invalid UTF-8 included.
  const std::string bytes("a\0b\xff\xfe key", 9);
  // The length of 9 is given because the literal holds a NUL after its first character; without it
  // only "a" would be tested.
  ASSERT_TRUE(store(kService, "binary", bytes));
  EXPECT_EQ(lookup(kService, "binary").value(), bytes);

  ASSERT_TRUE(store(kService, "ai.anthropic", "sk-first"));
  ASSERT_TRUE(store(kService, "ai.anthropic", "sk-second"));
  EXPECT_EQ(lookup(kService, "ai.anthropic").value(), "sk-second");
  EXPECT_EQ(secret_tool_lookup("ai.anthropic"), "sk-second");

  // The service is part of the item's identity.
  EXPECT_EQ(lookup("com.example.other", "ai.anthropic").value(), std::nullopt);

  EXPECT_TRUE(remove(kService, "ai.anthropic"));
  // The second removal finds nothing and must succeed too.
  EXPECT_TRUE(remove(kService, "ai.anthropic"));
  EXPECT_EQ(lookup(kService, "ai.anthropic").value(), std::nullopt);
}

TEST(Secrets, ReadsItemsOtherToolsStored) {
  // printf adds no newline, so none ends up in the stored secret.
  ASSERT_EQ(system("printf %s 'from-tool' | secret-tool store --label=t "
                   "service com.fernwhistle.lumetto account google-refresh-token"),
            0);
  EXPECT_EQ(lookup(kService, "google-refresh-token").value(), "from-tool");
}

}  // namespace
}  // namespace lumetto::secrets

int main(int argc, char** argv) {
  // Entered twice: the outer process starts the session, the inner one runs the tests.
  return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv);
}
