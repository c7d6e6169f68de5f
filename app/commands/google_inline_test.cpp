/*
 * Runs the four inline commands through a harness and checks the immediate answer and, where a
 * worker was queued, the event it sends afterwards. Nobody completes a sign-in here: connecting
 * ends by time-out, and the import is checked only for having finished. The last test covers the
 * registration of all command groups.
 */
#include "app/commands/google_inline.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/all.h"
#include "app/commands/testing.h"
#include "core/sources/google_account.h"

namespace lumetto::commands {
namespace {

// The first event the blocking pool's task sent, waiting a bounded time for it.
std::optional<testing::Event> first_event(testing::RecordingApp& app) {
  // 400 rounds of 5 ms give up after about two seconds, ten times the 200 ms sign-in wait used
  // below.
  for (int i = 0; i < 400; ++i) {
    auto events = app.events();
    if (!events.empty()) return events.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(GoogleInline, ConnectNeedsAClientAndSignsInWithTheTrimmedOne) {
  // Incomplete input is accepted with a built-in client and refused without one, so the expected
  // outcome is worked out from the build.
  const bool built_in = google_account::builtin_client().has_value();
  struct Row {
    nlohmann::json args;
    bool usable;
  };
  const Row rows[] = {
      {nlohmann::json::object(), built_in},
      {{{"clientId", "id"}}, built_in},  // no secret: the built-in client
      {{{"clientId", "id"}, {"clientSecret", "  "}}, built_in},
      {{{"clientId", nullptr}, {"clientSecret", nullptr}}, built_in},
      {{{"clientId", "\u3000\n id\u00a0"}, {"clientSecret", " secret\t"}}, true},
  };
  for (const auto& row : rows) {
    testing::Harness harness;
    google_account::Timings waits;  // nobody answers in the browser
    waits.sign_in_wait = std::chrono::milliseconds(200);
    // This must come before the command, so that the sign-in ends by itself after 200 ms and sends
    // its failure event.
    harness.state->google->set_timings(waits);
    auto answer = harness.run(register_google_inline, "connect_google", row.args);
    if (!row.usable) {
      ASSERT_FALSE(answer) << row.args;
      EXPECT_EQ(answer.error(), kNoGoogleClient);
      continue;
    }
    EXPECT_EQ(testing::json_of(answer), nullptr) << row.args;
    auto event = first_event(*harness.app);
    ASSERT_TRUE(event) << row.args;
    EXPECT_EQ(event->name, "google-connected");
    EXPECT_EQ(event->payload["ok"], nullptr);
    EXPECT_EQ(event->payload["error"], "로그인을 기다리다 시간이 지났어요. 다시 시도해 주세요.");
    ASSERT_EQ(harness.app->opened().size(), 1u);
    // Only the last row enters a full pair. The ampersand after id in the search shows that the
    // white space behind it was trimmed as well.
    if (row.args.contains("clientSecret") && row.args["clientSecret"] == " secret\t") {
      EXPECT_NE(harness.app->opened()[0].find("client_id=id&"), std::string::npos);
    }
  }
}

TEST(GoogleInline, WrongArgumentTypeNamesTheKey) {
  testing::Harness harness;
  auto answer = harness.run(register_google_inline, "connect_google", {{"clientId", 5}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid args `clientId` for command `connect_google`: "))
      << answer.error();
}

TEST(GoogleInline, CancelSetsTheFlagAndTheNextImportClearsIt) {
  testing::Harness harness;
  EXPECT_EQ(testing::json_of(harness.run(register_google_inline, "cancel_google_import")), nullptr);
  EXPECT_TRUE(harness.state->google_import_cancel->load());
  EXPECT_EQ(testing::json_of(harness.run(register_google_inline, "import_from_google_photos")),
            nullptr);
  // The import clears the flag inside the call, before its job is queued, so this check does not
  // race with the worker.
  EXPECT_FALSE(harness.state->google_import_cancel->load());
  // The worker frees the process-wide import slot before it sends this event, so a later import in
  // this process is not refused.
  auto event = first_event(*harness.app);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "google-import-finished");
}

TEST(GoogleInline, ManualCameraIsNotOnTheDesktop) {
  testing::Harness harness;
  EXPECT_EQ(testing::json_of(harness.run(register_google_inline, "manual_camera_available")),
            false);
}

TEST(RegisterAll, RegistersWithoutFailure) {
  Registry registry;
  register_all(registry);
  EXPECT_FALSE(registry.failure()) << *registry.failure();
  register_all(registry);  // a second time: every name is taken already
  EXPECT_TRUE(registry.failure());
}

}  // namespace
}  // namespace lumetto::commands
