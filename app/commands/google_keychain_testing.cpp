// The Google account commands over the real Secret Service: a private D-Bus session with a
// fresh gnome-keyring, the sign-in against FakeGoogle on 127.0.0.1.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/google.h"
#include "app/commands/google_tasks.h"
#include "app/commands/testing.h"
#include "core/sources/secret_store.h"
#include "core/sources/testing/fake_google.h"
#include "platform/secrets/testing/private_keyring.h"

namespace lumetto::commands {
namespace {

TEST(GoogleKeychain, SignInStatusAndDisconnectKeepTheGrantInTheKeyring) {
  google_account::testing::FakeGoogle google;
  testing::Harness harness;
  // Replaces the harness's account store, so the commands below use the fake's endpoints and the
  // session's keyring.
  harness.state->google = std::make_shared<google_account::GoogleAccountStore>(
      harness.data_dir() / "data" / "google.json", google.endpoints(),
      std::make_unique<sources::KeychainStore>());
  auto& store = *harness.state->google;

  std::vector<std::thread> browsers;
  // The page is followed on a thread of its own because sign_in turns to its listener only after
  // open has returned. Following it here would make the sign-in wait for itself.
  auto open = [&](std::string_view url) -> Result<void, std::string> {
    browsers.emplace_back([u = std::string(url)] { (void)google_account::testing::open_in_browser(u); });
    return {};
  };
  auto signed_in = google_tasks::sign_in(store, {google.client_id, google.client_secret},
                                         google_account::picker_scope(), open);
  // Joined before the first ASSERT, since leaving the test with a joinable thread would terminate
  // the process.
  for (auto& b : browsers) b.join();
  ASSERT_TRUE(signed_in) << error::core_error_text(signed_in.error());
  // A KeychainStore made afresh reads the token, so the check does not rest on anything the
  // account store remembers.
  EXPECT_EQ(sources::KeychainStore().get(sources::account::kGoogleRefreshToken).value(), "1//refresh-token");

  auto status = testing::json_of(harness.run(register_google, "google_status"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["client_id"], google.client_id);
  // The second round meets an account that is already disconnected and must answer null too.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(testing::json_of(harness.run(register_google, "disconnect_google")), nullptr) << round;
  }
  // The removals run on the pool.
  for (int i = 0; i < 1000 && sources::KeychainStore().get(sources::account::kGoogleClientSecret).value(); ++i) {
    // At most 1000 pauses of 5 ms, about five seconds, for the client secret to vanish.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sources::KeychainStore().get(sources::account::kGoogleRefreshToken).value(), std::nullopt);
  EXPECT_EQ(sources::KeychainStore().get(sources::account::kGoogleClientSecret).value(), std::nullopt);
  status = testing::json_of(harness.run(register_google, "google_status"));
  EXPECT_EQ(status["connected"], false);
  // The client id outlives the disconnect; the refresh token and the client secret do not.
  EXPECT_EQ(status["client_id"], google.client_id);
}

}  // namespace
}  // namespace lumetto::commands

// The tests need their own main because they have to run inside the private session, where
// KeychainStore reaches the throwaway keyring.
int main(int argc, char** argv) {
  return lumetto::secrets::testing::run_tests_in_private_keyring(argc, argv);
}
