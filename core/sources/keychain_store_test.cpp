#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/library/uuid.h"
#include "core/sources/google_account.h"
#include "core/sources/secret_store.h"
#include "core/sources/settings_file.h"
#include "core/sources/testing/fake_google.h"
#include "platform/secrets/secrets.h"
#include "platform/secrets/testing/private_keyring.h"

namespace lumetto::sources {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

std::string text_of(const CoreError& e) { return error::core_error_text(e); }

TEST(KeychainStore, KeepsKeysSharedBetweenStores) {
  // Two separate objects show that an item belongs to the keyring and not to the store that wrote
  // it.
  const KeychainStore chat, redraw;
  EXPECT_EQ(chat.get(account::kGemini).value(), std::nullopt);
  ASSERT_TRUE(chat.set(account::kGemini, "AIza-첫 키"));
  EXPECT_EQ(redraw.get(account::kGemini).value(), "AIza-첫 키");
  ASSERT_TRUE(redraw.set(account::kGemini, "AIza-second"));
  EXPECT_EQ(chat.get(account::kGemini).value(), "AIza-second");
  EXPECT_TRUE(chat.remove(account::kGemini));
  // The item is already gone here; a second removal must still succeed.
  EXPECT_TRUE(redraw.remove(account::kGemini));
  EXPECT_EQ(redraw.get(account::kGemini).value(), std::nullopt);
}

TEST(KeychainStore, RefusesSecretsThatAreNotUtf8) {
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so get() finds the item but must refuse
  // it.
  ASSERT_TRUE(secrets::store(kKeychainService, account::kOpenAi, "sk-\xff\xfe"));
  auto read = KeychainStore().get(account::kOpenAi);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<error::Cloud>());
  EXPECT_THAT(text_of(read.error()), StartsWith("키체인을 쓰지 못했어요 ("));
  EXPECT_THAT(text_of(read.error()), EndsWith(")"));
  // The reason given is a fixed sentence, so no part of the stored secret may turn up in the error
  // text.
  EXPECT_THAT(text_of(read.error()), ::testing::Not(::testing::HasSubstr("sk-")));
}

TEST(KeychainStore, ServesEightThreadsAtOnce) {
  const KeychainStore store;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, which needs no lock with int; vector<bool> could pack
  // neighbours into one byte and make the writes race.
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, i] {
      const std::string name = "thread-" + std::to_string(i);
      for (int round = 0; round < 10; ++round) {
        const std::string secret = name + "-" + std::to_string(round);
        if (!store.set(name, secret)) ++wrong[i];
        auto read = store.get(name);
        // *read is itself optional, so a missing item also compares unequal and counts as wrong. A
        // thread can count at most 21 failures: two in each of ten rounds and one for the removal.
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
  // A session bus socket is usually looked for in XDG_RUNTIME_DIR, so an empty folder there offers
  // none. The filter matches only the suite below, which keeps the child from starting this test
  // again, and the time limit turns a hang into a failure.
  const int status = secrets::testing::run_self(
      {"--gtest_filter=KeychainStoreWithoutBus.*"},
      {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR=" + empty.string(),
       "LUMETTO_TEST_WITHOUT_BUS=1"},
      std::chrono::seconds(20));
  EXPECT_EQ(status, 0);
}

// Runs only as the child of the test above, with no way to reach a session bus.
TEST(KeychainStoreWithoutBus, EveryOperationGivesTheKeychainText) {
  // In an ordinary run a keyring can be reached and the failures expected below would not occur,
  // so the test is skipped unless the parent set the variable.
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

// Runs a whole sign-in against FakeGoogle, then a renewal and a sign-out, and looks at the keyring
// and the settings file directly instead of asking the store.
TEST(GoogleAccountKeychain, SignInKeepsItsSecretsInTheKeyringOnly) {
  google_account::testing::FakeGoogle google;
  const auto folder = std::filesystem::temp_directory_path() / ("lumetto-google-keyring-" + library::new_uuid_v4());
  std::filesystem::create_directories(folder);
  google_account::GoogleAccountStore store(folder / "google.json", google.endpoints(),
                                           std::make_unique<KeychainStore>());
  const google_account::OAuthClient client{google.client_id, google.client_secret};
  auto started = google_account::start_sign_in(store, client, google_account::picker_scope());
  ASSERT_TRUE(started);
  // finish_sign_in has to answer the browser's request while open_in_browser below is still
  // waiting for the page, so the two run on different threads.
  auto finished = std::async(std::launch::async, [&] {
    return google_account::finish_sign_in(store, client, std::move(started->listener), started->scopes);
  });
  EXPECT_THAT(google_account::testing::open_in_browser(started->authorization_url), ::testing::HasSubstr("Lumetto"));
  auto result = finished.get();
  ASSERT_TRUE(result) << text_of(result.error());

  EXPECT_EQ(secrets::lookup(kKeychainService, account::kGoogleRefreshToken).value(), "1//refresh-token");
  EXPECT_EQ(secrets::lookup(kKeychainService, account::kGoogleClientSecret).value(), google.client_secret);
  // An unreadable file becomes "", which then fails the client_id check, so the two negative
  // checks cannot pass on a missing file alone.
  const std::string settings = read_file(folder / "google.json").value_or("");
  EXPECT_THAT(settings, ::testing::HasSubstr(google.client_id));
  EXPECT_THAT(settings, ::testing::Not(::testing::HasSubstr("refresh")));
  EXPECT_THAT(settings, ::testing::Not(::testing::HasSubstr(google.client_secret)));

  // A renewal reads both items back from the keyring.
  store.forget_token();
  // FakeGoogle numbers its tokens: the sign-in took ya29.token-1, so token-2 proves that a second
  // grant was made.
  EXPECT_EQ(google_account::access_token(store).value(), "ya29.token-2");

  auto generation = google_account::forget_grant(store);
  ASSERT_TRUE(generation);
  // The removal needs the generation that forget_grant returned, so the two calls come in this
  // order.
  ASSERT_TRUE(google_account::remove_grant_items(store, *generation));
  EXPECT_EQ(secrets::lookup(kKeychainService, account::kGoogleRefreshToken).value(), std::nullopt);
  EXPECT_EQ(secrets::lookup(kKeychainService, account::kGoogleClientSecret).value(), std::nullopt);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumetto::sources

int main(int argc, char** argv) {
  return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv);
}
