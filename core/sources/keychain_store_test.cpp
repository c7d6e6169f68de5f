#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/sources/secret_store.h"
#include "platform/secrets/secrets.h"
#include "platform/secrets/testing/private_keyring.h"

namespace lumetto::sources {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

std::string text_of(const CoreError& e) { return error::core_error_text(e); }

TEST(KeychainStore, KeepsKeysSharedBetweenStores) {
  const KeychainStore chat, redraw;
  EXPECT_EQ(chat.get(account::kGemini).value(), std::nullopt);
  ASSERT_TRUE(chat.set(account::kGemini, "AIza-첫 키"));
  EXPECT_EQ(redraw.get(account::kGemini).value(), "AIza-첫 키");
  ASSERT_TRUE(redraw.set(account::kGemini, "AIza-second"));
  EXPECT_EQ(chat.get(account::kGemini).value(), "AIza-second");
  EXPECT_TRUE(chat.remove(account::kGemini));
  EXPECT_TRUE(redraw.remove(account::kGemini));
  EXPECT_EQ(redraw.get(account::kGemini).value(), std::nullopt);
}

TEST(KeychainStore, RefusesSecretsThatAreNotUtf8) {
  ASSERT_TRUE(secrets::store(kKeychainService, account::kOpenAi, "sk-\xff\xfe"));
  auto read = KeychainStore().get(account::kOpenAi);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<error::Cloud>());
  EXPECT_THAT(text_of(read.error()), StartsWith("키체인을 쓰지 못했어요 ("));
  EXPECT_THAT(text_of(read.error()), EndsWith(")"));
  EXPECT_THAT(text_of(read.error()), ::testing::Not(::testing::HasSubstr("sk-")));
}

TEST(KeychainStore, ServesEightThreadsAtOnce) {
  const KeychainStore store;
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "thread-" + std::to_string(i);
      for (int round = 0; round < 10; ++round) {
        const std::string secret = name + "-" + std::to_string(round);
        if (!store.set(name, secret)) ++wrong[i];
        auto read = store.get(name);
        if (!read || *read != secret) ++wrong[i];
      }
      if (!store.remove(name)) ++wrong[i];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(KeychainStore, FailsWithoutASessionBusAndDoesNotHang) {
  const auto empty = std::filesystem::temp_directory_path() / "lumetto-no-bus";
  std::filesystem::create_directories(empty);
  const int status = secrets::testing::run_self(
      {"--gtest_filter=KeychainStoreWithoutBus.*"},
      {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR=" + empty.string(),
       "LUMETTO_TEST_WITHOUT_BUS=1"},
      std::chrono::seconds(20));
  EXPECT_EQ(status, 0);
}

// Runs only as the child of the test above, with no way to reach a session bus.
TEST(KeychainStoreWithoutBus, EveryOperationGivesTheKeychainText) {
  if (!std::getenv("LUMETTO_TEST_WITHOUT_BUS")) GTEST_SKIP() << "runs inside FailsWithoutASessionBus";
  const KeychainStore store;
  auto read = store.get(account::kAnthropic);
  ASSERT_FALSE(read);
  EXPECT_THAT(text_of(read.error()), StartsWith("키체인을 쓰지 못했어요 ("));
  auto written = store.set(account::kAnthropic, "sk");
  ASSERT_FALSE(written);
  EXPECT_THAT(text_of(written.error()), StartsWith("키체인을 쓰지 못했어요 ("));
  auto removed = store.remove(account::kAnthropic);
  ASSERT_FALSE(removed);
  EXPECT_THAT(text_of(removed.error()), StartsWith("키체인을 쓰지 못했어요 ("));
}

}  // namespace
}  // namespace lumetto::sources

int main(int argc, char** argv) {
  return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv);
}
