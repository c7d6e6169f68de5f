/*
 * Exercises the dispatcher with one inline and one spawned handler, then the event filter and the
 * event hub. Answers are collected through futures, so a test can tell an answer given before
 * invoke() returned from one that comes later. The event tests need no threads: the recorder notes
 * names directly, and hub frames are read straight from the channels.
 */
#include "app/shell/dispatch.h"

#include <future>

#include <gtest/gtest.h>

#include "app/commands/testing.h"
#include "app/shell/events.h"

namespace lumetto::shell {
namespace {

commands::Answer inline_echo(commands::Call& call) {
  return commands::json_reply(std::get<nlohmann::json>(call.body));
}
// Goes through the blocking pool and back, so a correct answer shows that the pool and the
// coroutine threads work together. The text carries its own quotes because it is JSON.
boost::asio::awaitable<commands::Answer> task_thread(commands::Call call) {
  auto on_pool = co_await tools::run_blocking(*call.pool, [] { return std::string("\"pool\""); });
  if (!on_pool) co_return fail(std::move(on_pool).error());
  co_return commands::json_reply(std::move(*on_pool));
}

struct Fixture {
  // Only two names get handlers; "get_asset" is left without one on purpose, for the not-available
  // case.
  Fixture() {
    auto table = std::make_shared<commands::Registry>();
    (void)table->add("get_selection", &inline_echo);
    (void)table->add("list_assets", &task_thread);
    registry = table;
  }
  std::shared_ptr<const commands::Registry> registry;
  commands::testing::Harness harness;
  // Declared last and so destroyed first: its threads are joined while the harness and registry
  // still exist.
  Runtime runtime{2};
};

// The promise is shared because the responder must be copyable. For an unknown name it is dropped
// unanswered, and get() on that future would throw, so those callers look only at `known`.
std::future<commands::Answer> answer_of(Dispatcher& dispatcher, std::string name, bool& known,
                                        nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  known = dispatcher.invoke(
      Invoke{std::move(name), std::move(args), {}, [promise](commands::Answer answer) {
               promise->set_value(std::move(answer));
             }});
  return future;
}

TEST(Dispatcher, RunsInlineAtOnceSpawnedOnTheRunTimeAndRefusesTheRest) {
  Fixture f;
  Dispatcher dispatcher(f.registry, f.runtime, f.harness.app);
  bool known = false;
  // Sent before set_state, so it is a known command that is refused for want of state.
  auto early = answer_of(dispatcher, "get_selection", known);
  EXPECT_TRUE(known);
  EXPECT_EQ(early.get().error(), kNoState);

  dispatcher.set_state(f.harness.state);
  auto echoed = answer_of(dispatcher, "get_selection", known, {{"a", 1}});
  // A wait of zero seconds succeeds only if the answer was set during invoke().
  ASSERT_EQ(echoed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(commands::testing::json_of(echoed.get()), (nlohmann::json{{"a", 1}}));

  auto spawned = answer_of(dispatcher, "list_assets", known);
  // The time limit turns a lost answer into a failure instead of a hang.
  ASSERT_EQ(spawned.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(commands::testing::json_of(spawned.get()), "pool");

  auto missing = answer_of(dispatcher, "get_asset", known);
  EXPECT_TRUE(known);
  EXPECT_EQ(missing.get().error(), commands::kNotAvailable);

  // Names must match exactly: a capital letter or a trailing space makes them unknown, and
  // invoke() returns false.
  answer_of(dispatcher, "Get_asset", known);
  EXPECT_FALSE(known);
  answer_of(dispatcher, "get_asset ", known);
  EXPECT_FALSE(known);
}

TEST(Dispatcher, ManyCallsAtOnceEachAnswerOnce) {
  Fixture f;
  Dispatcher dispatcher(f.registry, f.runtime, f.harness.app);
  dispatcher.set_state(f.harness.state);
  std::vector<std::future<commands::Answer>> answers;
  bool known = false;
  // 64 calls share two run-time threads. A second answer to any of them would make its promise
  // throw.
  for (int i = 0; i < 64; ++i) answers.push_back(answer_of(dispatcher, "list_assets", known));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(commands::testing::json_of(answer.get()), "pool");
  }
}

// Runs main-thread jobs on the spot and records each event name that gets as far as deliver().
class Recorder final : public ShellApp {
 public:
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view) override { return {}; }
  Result<void, std::string> share_files(std::vector<std::filesystem::path>) override { return {}; }
  std::vector<std::string> names;

 protected:
  void deliver(std::string_view event, std::string_view) override { names.emplace_back(event); }
};

TEST(Events, NamesOutsideTheFilterAreDropped) {
  Recorder app;
  for (std::string_view name : {"agent-delta", "a/b:c_d", "Library9", "", "bad name", "é", "a.b",
                                "x\n"}) {
    app.emit(name, "null");
  }
  // Letters, digits, "-", "/", ":" and "_" get through here; the empty name, the space, the dot,
  // the accented letter and the newline are dropped.
  EXPECT_EQ(app.names, (std::vector<std::string>{"agent-delta", "a/b:c_d", "Library9"}));
}

TEST(Events, HubSendsFramesToEverySubscriberUntilClosed) {
  boost::asio::io_context io;
  SseHub hub;
  auto first = hub.subscribe(io.get_executor());
  auto second = hub.subscribe(io.get_executor());
  hub.publish("library-changed", "null");
  for (const auto& channel : {first, second}) {
    std::string frame;
    // The frame is already waiting in the channel, so it is received at once without running the
    // io_context.
    EXPECT_TRUE(channel->try_receive([&](boost::system::error_code, std::string f) {
      frame = std::move(f);
    }));
    // The blank line at the end is what closes a server-sent event.
    EXPECT_EQ(frame, "event: library-changed\ndata: null\n\n");
  }
  hub.close();
  EXPECT_FALSE(first->is_open());
  // Subscribing after close still returns a channel, but one that is already closed, so a late
  // subscriber does not wait for frames.
  EXPECT_FALSE(hub.subscribe(io.get_executor())->is_open());
}

}  // namespace
}  // namespace lumetto::shell
