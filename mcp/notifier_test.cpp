/*
 * Checks the exact event names and payload texts that notices produce, then the shared selection
 * and the approvals that a waiting tool depends on. The notifier tests swap the window for a sink
 * that records into a vector. The approval tests run coroutines and timers on a local io_context
 * in the test's own thread, so run() returns only once the wait has ended, and the results can be
 * read after it without locking.
 */
#include "mcp/notifier.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/approvals.h"
#include "mcp/decode.h"
#include "mcp/selection.h"

namespace lumetto {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Event {
  std::string name;
  std::string payload;
};

// The sink keeps a reference to events, so the vector must outlive the notifier. Each event is
// recorded before the failure is returned, which lets a test count emissions that failed.
notifier::WindowNotifier recording(std::vector<Event>& events, bool fails = false) {
  return notifier::WindowNotifier(
      [&events, fails](std::string_view name, std::string_view payload) -> Result<void, std::string> {
        // The views may point at a payload that dies when the emission returns, so both are copied
        // into owned strings.
        events.push_back({std::string(name), std::string(payload)});
        if (fails) return fail(std::string("no window"));
        return {};
      });
}

TEST(Notifier, EventsAndPayloads) {
  std::vector<Event> events;
  auto window = recording(events);
  // The quote inside the id shows that ids are escaped: the payload must carry a\"1.
  notifier::deliver(window, notifier::AssetChanged{"a\"1", 3});
  notifier::deliver(window, notifier::AlbumsChanged{});
  notifier::deliver(window, notifier::PostsChanged{});
  notifier::deliver(window, notifier::RedrawRequest{"0f1e", "a1", "셔츠를 \"흰색\"으로\n바꿔", std::nullopt,
                                                    edit::Provider::Openai, "gpt-image-1",
                                                    "GPT Image", 0.134f});
  auto people = mcp_decode::target_from_value(nlohmann::json{{"kind", "people"}});
  // Fatal on failure, since people is dereferenced in the next statement.
  ASSERT_TRUE(people);
  notifier::deliver(window, notifier::RedrawRequest{"r2", "a2", "p", *people,
                                                    edit::Provider::Gemini, "m", "M", 0.0f});
  // Fatal as well, because the checks below index up to events[4].
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "asset-changed");
  EXPECT_EQ(events[0].payload, R"({"asset_id":"a\"1","version":3})");
  EXPECT_EQ(events[1].name, "albums-changed");
  EXPECT_EQ(events[1].payload, "null");
  EXPECT_EQ(events[2].name, "posts-changed");
  EXPECT_EQ(events[2].payload, "null");
  EXPECT_EQ(events[3].name, "redraw-request");
  // Korean letters pass through unescaped, while the quotes and the line feed are escaped. The
  // float 0.134f must print as 0.134 and not as the longer digits of its double value.
  EXPECT_EQ(events[3].payload,
            R"({"request_id":"0f1e","asset_id":"a1","prompt":"셔츠를 \"흰색\"으로\n바꿔",)"
            R"("target":null,"provider":"openai","model":"gpt-image-1","model_label":"GPT Image",)"
            R"("estimate_usd":0.134})");
  EXPECT_EQ(events[4].payload,
            R"({"request_id":"r2","asset_id":"a2","prompt":"p","target":{"kind":"people"},)"
            R"("provider":"gemini","model":"m","model_label":"M","estimate_usd":0.0})");
}

TEST(Notifier, FailedEmissionIsDropped) {
  std::vector<Event> events;
  auto window = recording(events, true);
  notifier::deliver(window, notifier::AlbumsChanged{});
  notifier::deliver(window, notifier::AssetChanged{"a", 1});
  // Two records show that the first failure neither threw nor kept the second notice from going
  // out.
  EXPECT_EQ(events.size(), 2u);
  notifier::deliver(notifier::WindowNotifier({}), notifier::PostsChanged{});  // no shell at all
}

TEST(Selection, SnapshotCopiesUnderTheLock) {
  selection::Selection shared;
  EXPECT_TRUE(selection::snapshot(shared).picked.empty());
  shared.set({{"b", "a"}, "a"});
  selection::Picked copy = selection::snapshot(shared);
  // The order b, a is kept as it was set, not sorted.
  EXPECT_EQ(copy.picked, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(copy.viewing, "a");
}

// The coroutine owns pending, as it is passed by value, but out is a reference and must outlive
// the run. The two layers of optional tell three outcomes apart: outer empty means the wait has
// not finished, inner empty means the time ran out, and a bool is the user's answer.
asio::awaitable<void> wait_for(approvals::Pending pending, std::chrono::milliseconds time,
                               std::optional<std::optional<bool>>& out) {
  out = co_await pending.wait(time);
}

TEST(Approvals, AnswerReachesTheWaitingTool) {
  asio::io_context io;
  auto approvals = std::make_shared<approvals::Approvals>();
  std::optional<std::optional<bool>> got;
  // expect() runs while the arguments are evaluated, so r1 is registered before the loop starts
  // and the answer at 10 ms finds it.
  asio::co_spawn(io, wait_for(approvals->expect("r1", io.get_executor()), 5s, got),
                 asio::detached);
  bool answered = false;
  asio::steady_timer later(io, 10ms);
  later.async_wait([&](auto) { answered = approvals->answer("r1", true); });
  io.run();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(got);
  // If the answer did not wake the wait, the 5 s would run out and the inner optional would be
  // empty.
  EXPECT_EQ(*got, std::optional<bool>(true));
  EXPECT_EQ(approvals->pending(), 0u);
  EXPECT_FALSE(approvals->answer("r1", true));  // taken already
}

TEST(Approvals, LateOrAbandonedAnswersAreRefused) {
  asio::io_context io;
  auto approvals = std::make_shared<approvals::Approvals>();
  std::optional<std::optional<bool>> got;
  asio::co_spawn(io, wait_for(approvals->expect("r2", io.get_executor()), 20ms, got),
                 asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // the time ran out
  // A timed-out request is no longer registered, so a late yes reports false instead of appearing
  // to count.
  EXPECT_FALSE(approvals->answer("r2", true));

  {
    // Never waited on: leaving the scope destroys it, and that alone must take the count from 1
    // back to 0.
    approvals::Pending dropped = approvals->expect("r3", io.get_executor());
    EXPECT_EQ(approvals->pending(), 1u);
  }
  EXPECT_EQ(approvals->pending(), 0u);
  EXPECT_FALSE(approvals->answer("r3", false));
  EXPECT_FALSE(approvals->answer("never", true));

  // An answer before the wait starts is kept for it.
  approvals::Pending early = approvals->expect("r4", io.get_executor());
  EXPECT_TRUE(approvals->answer("r4", false));
  // Still holds the timeout result from r2, which would let the ASSERT below pass without a new
  // wait.
  got.reset();
  asio::co_spawn(io, wait_for(std::move(early), 5s, got), asio::detached);
  // The earlier run() ended for lack of work and left the context stopped; without restart() the
  // next run() would return at once and the spawned wait would not execute.
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<bool>(false));
}

}  // namespace
}  // namespace lumetto
