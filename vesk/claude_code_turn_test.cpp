/*
 * Checks the idle clock against real time, the cost ledger by running totals, and the model cache
 * by text and by files. Clock tests use a short limit, note the time around a touch or release,
 * and wait for the turn context to end, then look at its cause. The ledger tests depend on the
 * order of calls, because each call changes what the next one is compared with. The file test
 * points the environment at temporary folders.
 */
#include "vesk/claude_code_turn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vesk/test_support.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 60ms;
// Only an upper bound for waiting: wait_for returns as soon as the turn ends, so a passing test
// does not take this long.
constexpr auto kBound = 5s;  // no test waits longer for an expiry

TEST(ClaudeCodeTimeout, ReadsDurationsAndSeconds) {
  // "120" has no unit and is read as seconds. "99999999999999999" fits 64 bits as seconds but not
  // as nanoseconds, so it gets the default like the zero, negative and unreadable texts.
  const std::pair<std::string_view, std::chrono::nanoseconds> cases[] = {
      {"90s", 90s}, {"120", 120s}, {" 1h30m ", 90min}, {"1.5ms", 1500us}, {"0", 15min},
      {"", 15min},  {"-5s", 15min}, {"-5", 15min},     {"soon", 15min},   {"99999999999999999", 15min},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseClaudeCodeCLITimeout(text), want) << text;
}

TEST(ClaudeCodeTurnClock, ExpiresWithTheDeadlineCauseAfterTheLastTouch) {
  const auto started = Clock::now();
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), kIdle);
  std::this_thread::sleep_for(kIdle / 4);
  // Taken before the touch, so the new deadline cannot be earlier than this time plus the limit.
  const auto touched = Clock::now();
  // On a machine so slow that the first limit passed already, a touch cannot count.
  if (touched - started >= kIdle) GTEST_SKIP() << "the first idle limit ran out before the touch";
  clock->touch();
  ASSERT_TRUE(turn.wait_for(kBound));
  EXPECT_GE(Clock::now() - touched, kIdle);
  EXPECT_TRUE(turn.cause().is(context_deadline_exceeded()));
  clock->stop();  // as Chat always does: the cause stays the deadline
  EXPECT_TRUE(turn.cause().is(context_deadline_exceeded()));
}

TEST(ClaudeCodeTurnClock, ADecisionLongerThanTheLimitDoesNotCount) {
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), kIdle);
  auto handler = clock->untimed([&](const Context&, const ClaudeCodePermissionRequest& request)
                                    -> Expected<ClaudeCodePermissionDecision> {
    // Four limits long: without the hold the turn would have ended during the decision.
    std::this_thread::sleep_for(4 * kIdle);
    return ClaudeCodePermissionDecision{.Allow = request.ToolName == "Edit", .Message = "ok"};
  });
  auto decision = handler(turn, {.ToolName = "Edit"});
  const auto released = Clock::now();
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->Allow);
  EXPECT_FALSE(turn.done());
  ASSERT_TRUE(turn.wait_for(kBound));
  EXPECT_GE(Clock::now() - released, kIdle);  // the full limit again after the decision
  EXPECT_TRUE(turn.cause().is(context_deadline_exceeded()));
}

TEST(ClaudeCodeTurnClock, AFailedDecisionStillReleases) {
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), kIdle);
  auto handler = clock->untimed([](const Context&, const ClaudeCodePermissionRequest&)
                                    -> Expected<ClaudeCodePermissionDecision> {
    return fail(Error::make("asked twice"));
  });
  auto decision = handler(turn, {});
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().text(), "asked twice");
  // The turn can run out only if the failed handler gave up its hold; with one left, no deadline
  // would be armed and this wait would end false.
  EXPECT_TRUE(turn.wait_for(kBound));
}

TEST(ClaudeCodeTurnClock, OverlappingHoldsRestartOnlyAfterTheLast) {
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), kIdle);
  // The init capture gives the lambda a name for the structured binding, which not every compiler
  // lets a lambda capture directly.
  std::thread a([&clock = clock] { clock->hold(); });
  std::thread b([&clock = clock] { clock->hold(); });
  a.join();
  b.join();
  // Two holds become one, so no deadline is armed yet and the sleep below must pass without an
  // expiry.
  clock->release();
  clock->touch();  // ignored while a hold is in force
  std::this_thread::sleep_for(4 * kIdle);
  EXPECT_FALSE(turn.done());
  const auto released = Clock::now();
  clock->release();
  ASSERT_TRUE(turn.wait_for(kBound));
  EXPECT_GE(Clock::now() - released, kIdle);
}

TEST(ClaudeCodeTurnClock, StopEndsWithThePlainCauseAndNothingRearms) {
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), kIdle);
  clock->stop();
  ASSERT_TRUE(turn.done());
  EXPECT_TRUE(turn.cause().is(context_canceled()));
  clock->touch();
  clock->hold();
  clock->release();
  // Long enough for a deadline to pass if any call above had armed one.
  std::this_thread::sleep_for(3 * kIdle);
  EXPECT_TRUE(turn.cause().is(context_canceled()));
  EXPECT_FALSE(turn.cause().is(context_deadline_exceeded()));
}

TEST(ClaudeCodeTurnClock, ManyTouchersAndAStopRace) {
  // With a limit of 1 ms the turn may expire while the threads still run. Either end is allowed,
  // so only done() is checked and not the cause.
  auto [turn, clock] = newClaudeCodeTurnClock(Context(), 1ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock = clock] {
      for (int i = 0; i < 200; ++i) {
        clock->touch();
        if (i % 7 == 0) {
          clock->hold();
          clock->release();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  clock->stop();
  EXPECT_TRUE(turn.done());
}

TEST(ClaudeCodeTurnClock, TheParentEndsTheTurn) {
  Context parent = Context().with_cancel();
  // An hour's limit leaves the parent as the only thing that can end this turn in time. The
  // clock's destructor then wakes the timer thread instead of waiting the hour out.
  auto [turn, clock] = newClaudeCodeTurnClock(parent, 1h);
  parent.cancel();
  EXPECT_TRUE(turn.done());
}

TEST(ClaudeCodeSessionCostLedger, TurnsRunningTotalsIntoCallCosts) {
  struct Call {
    std::string resumed, session;
    double total, want;
  };
  // One ledger through the whole table, in order.
  const Call calls[] = {
      {"", "s1", 0.30, 0.30},     // a fresh session costs what it reports
      {"s1", "s1", 0.50, 0.20},   // resumed: the difference
      {"s1", "s1", 0.20, 0.20},   // a smaller total: the total
      {"s1", "s1", 0, 0},         // nothing reported, nothing recorded
      {"s1", "s1", 0.25, 0.05},
      {"zz", "zz", 0.40, 0},      // resuming an unknown session costs 0 but records it
      {"zz", "", 0.90, 0.50},
      {"s1", "s2", 0.35, 0.10},   // a fork: recorded under both
      {"s2", "s2", 0.45, 0.10},
      {"new", "s2", 0.60, 0.15},  // unknown resumed id: the reported id's total
  };
  // Row 4 reports 0 and leaves the 0.20 of row 3 on record, so row 5 costs 0.25 - 0.20 = 0.05. The
  // fork costs 0.35 - 0.25 = 0.10 and stores 0.35 for s2 as well, from which the next row
  // subtracts. The last row finds no "new" and uses the 0.45 of s2: 0.60 - 0.45 = 0.15.
  claudeCodeSessionCostLedger ledger;
  for (const auto& c : calls) {
    // Compared with a tolerance, since differences such as 0.50 - 0.30 are not exact in binary.
    EXPECT_NEAR(ledger.callCost(c.resumed, c.session, c.total), c.want, 1e-12)
        << c.resumed << " " << c.session << " " << c.total;
  }
}

TEST(ClaudeCodeSessionCostLedger, ForgetsTheOldestPastTheLimit) {
  claudeCodeSessionCostLedger ledger;
  // Runs one past the limit: s0 to s1024 are 1025 ids, so recording the last one pushes out s0.
  for (std::size_t i = 0; i <= claudeCodeSessionCostLedger::kLimit; ++i) {
    const std::string id = "s" + std::to_string(i);
    ledger.callCost("", id, 1.0);
    if (i == 1) ledger.callCost("s0", "s0", 1.5);  // a later total keeps the first place
  }
  // This call records s0 again and so pushes out s1, which is why the next line asks for s2.
  EXPECT_DOUBLE_EQ(ledger.callCost("s0", "s0", 2.0), 0);  // forgotten: costs 0
  EXPECT_DOUBLE_EQ(ledger.callCost("s2", "s2", 2.0), 1.0);
  EXPECT_DOUBLE_EQ(ledger.callCost("s1024", "s1024", 2.0), 1.0);
}

TEST(ClaudeCodeModelCache, ParsesValues) {
  // Repeats stay in the parsed list, as the two "opus" show; merging removes them. Keys match in
  // any letter case. A single value of the wrong type empties the whole result, as does JSON that
  // is cut short.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {R"({"additionalModelOptionsCache":[{"value":" opus[1m] "},{"value":"sonnet"},{"value":"[x]"},)"
       R"({"value":"  "},{"label":"no value"},null,{"value":"opus"}]})",
       {"opus", "sonnet", "opus"}},
      {R"({"ADDITIONALMODELOPTIONSCACHE":[{"Value":"haiku"}],"other":1})", {"haiku"}},
      {R"({"additionalModelOptionsCache":null})", {}},
      {R"({"additionalModelOptionsCache":[{"value":7}]})", {}},
      {R"({"additionalModelOptionsCache":{"value":"opus"}})", {}},
      {R"(["opus"])", {}},
      {R"({"additionalModelOptionsCache":[{"value":"opus"}])", {}},
      {"", {}},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(parseClaudeCodeCLIModelCache(bytes), want) << bytes;
}

TEST(ClaudeCodeModelCache, MergesLists) {
  EXPECT_EQ(MergeClaudeCodeCLIModels({{"opus", "claude-x"}, {"claude-x", "sonnet"}}),
            (std::vector<std::string>{"opus", "sonnet", "claude-x"}));
  // Names are compared after trimming, so " claude-a" and "claude-a " are one entry, and each
  // group keeps the order of first appearance.
  EXPECT_EQ(MergeClaudeCodeCLIModels({{" claude-a", "", "b "}, {"b", "claude-a ", "claude-b", "  "}, {}}),
            (std::vector<std::string>{"b", "claude-a", "claude-b"}));
  EXPECT_TRUE(MergeClaudeCodeCLIModels({}).empty());
}

// A cache file of `size` bytes: the JSON, then blanks.
void write_cache(const std::string& path, std::size_t size) {
  const std::string json = R"({"additionalModelOptionsCache":[{"value":"opus[1m]"}]})";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json;
  const std::string blanks(1 << 20, ' ');
  // `size` must not be below the length of the JSON, because the subtraction is unsigned. Blanks
  // after the document leave it valid, and writing them in blocks of up to 1 MiB avoids building
  // the whole file in memory.
  for (std::size_t left = size - json.size(); left > 0;) {
    const std::size_t n = std::min(left, blanks.size());
    out.write(blanks.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

TEST(ClaudeCodeModelCache, ReadsTheConfigFolderUpToItsCap) {
  testing::TempDir config, home;
  // Points HOME at an empty folder, so the cache of whoever runs the test plays no part.
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  {
    testing::ScopedEnv dir_env("CLAUDE_CONFIG_DIR", nullptr);
    EXPECT_TRUE(ReadClaudeCodeCLIModelCache().empty());  // no file
    write_cache(home.path() + "/.claude.json", 100);
    EXPECT_EQ(ReadClaudeCodeCLIModelCache(), std::vector<std::string>{"opus"});
  }
  // The reads below still find the folder, so blanks around the variable's value must not matter.
  const std::string padded = " " + config.path() + " ";
  testing::ScopedEnv dir_env("CLAUDE_CONFIG_DIR", padded.c_str());
  const std::string path = config.path() + "/.claude.json";
  // Exactly at the cap, which is still accepted.
  write_cache(path, kClaudeCodeModelCacheLimit);
  EXPECT_EQ(ReadClaudeCodeCLIModelCache(), std::vector<std::string>{"opus"});
  // The temporary stream closes at the end of this statement, so the extra byte is in the file
  // before the next read. The home folder still holds a valid cache, so the empty result also
  // shows that there is no falling back to it.
  std::ofstream(path, std::ios::binary | std::ios::app) << ' ';  // still valid JSON, one byte too long
  EXPECT_TRUE(ReadClaudeCodeCLIModelCache().empty());
}

}  // namespace
}  // namespace lumetto::vesk::llm
