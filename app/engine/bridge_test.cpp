/*
 * Checks the bridge from both ends: the text rules of reply.h run on literal JSON, then start,
 * call, on_notify and stop run against the real engine over a temporary folder. All tests share
 * one RecordingApp, because the process keeps the first window handle it is given; take() empties
 * its record, so a test sees just its own events. The request counter and the window slot belong
 * to the process too, so the BridgeFirst tests hold only when nothing has used either before them.
 * Engine tests stop the engine before they delete its folder.
 */
#include "app/engine/bridge.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/engine/reply.h"
#include "engine/app.h"
#include "engine/lumetto_engine.h"

namespace lumetto::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The window side: every event it was asked to raise.
class RecordingApp : public shell::AppHandle {
 public:
  // Copies both views into owned strings, so the record stays valid after the caller's buffers are
  // gone. The lock allows events from another thread while a test calls take().
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  Result<void, std::string> run_on_main(std::function<void()>) override { return fail(std::string("no window")); }
  bool main_window_open() override { return false; }
  Result<void, std::string> open_url(std::string_view) override { return fail(std::string("no window")); }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return fail(std::string("no window")); }
  // Swaps the list for an empty one under the lock, so an event is handed out once and a later
  // count starts from zero.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Paths compare as optionals: a missing path and an empty one are different.
bool same(const ai_settings::LocalService& a, const ai_settings::LocalService& b) {
  return a.ready == b.ready && a.path == b.path;
}

std::uint64_t id_of(const std::string& request) { return json::parse(request)["id"].get<std::uint64_t>(); }

// These two run first: the process's counter and window slot are still fresh.
TEST(BridgeFirst, IdsStartAtOneAndStayUniqueAcrossThreads) {
  // Null params are still written, as a null member. Any request worded earlier in the process
  // would make this id larger than 1.
  EXPECT_EQ(request_text("engine.ping", json()), R"({"id":1,"jsonrpc":"2.0","method":"engine.ping","params":null})");
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  std::vector<std::thread> threads;
  // The first check used id 1, so 8 threads of 100 requests should take ids 2 to 801.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      for (int i = 0; i < 100; ++i) {
        const std::uint64_t id = id_of(request_text("engine.ping", json::object()));
        EXPECT_GT(id, last);  // rising in each thread's order
        last = id;
        // The lock comes after the id is made, so the threads really compete for the counter and
        // only the list is guarded.
        std::lock_guard lock(mutex);
        ids.push_back(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::set<std::uint64_t> unique(ids.begin(), ids.end());
  // A repeated id would shrink the set below 800. 800 distinct values from 2 to 801 also leave no
  // gap, as 801 - 2 + 1 = 800.
  ASSERT_EQ(unique.size(), 800u);
  EXPECT_EQ(*unique.begin(), 2u);
  EXPECT_EQ(*unique.rbegin(), 801u);
}

// The window handle of the process: the first one given stays.
std::shared_ptr<RecordingApp> window() {
  // The outer pointer lives on the heap and is not deleted, so the recorder is still there while
  // the process shuts down.
  static auto* app = new std::shared_ptr<RecordingApp>(std::make_shared<RecordingApp>());
  return *app;
}

TEST(BridgeFirst, NoEventBeforeTheWindowSlotIsFilled) {
  // With the slot empty the event is dropped, not kept for later: the record is still empty after
  // start fills the slot.
  on_notify("agent.delta", R"({"text":"early"})");
  std::string dir = (fs::temp_directory_path() / "engine-bridge-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  ASSERT_TRUE(start(window(), dir));
  EXPECT_TRUE(window()->take().empty());
  on_notify("agent.delta", R"({"text":"late"})");
  EXPECT_EQ(window()->take().size(), 1u);
  // No EngineHandle was made here, so the engine is stopped by hand. The window slot stays filled
  // for the tests that follow.
  LumettoEngineStop();
  fs::remove_all(dir);
}

TEST(BridgeRequest, WritesSortedCompactMembersAtEveryLevel) {
  // The input has text before provider and model before kind; the output must sort both levels.
  // The Korean letters and the angle brackets must come out as they are, not as escapes.
  const std::string text = request_text("agent.run", json::parse(R"({"text":"<안녕>","provider":{"model":"m","kind":"k"}})"));
  // The comparison starts after the id, whose number depends on how many requests ran before.
  EXPECT_EQ(text.substr(text.find(",\"jsonrpc\"")),
            R"(,"jsonrpc":"2.0","method":"agent.run","params":{"provider":{"kind":"k","model":"m"},"text":"<안녕>"}})");
}

TEST(BridgeReply, ReadsEachReplyShape) {
  struct Row {
    std::string reply;
    bool ok;
    std::string value_or_text;  // the value's JSON, or the failure text
  };
  // An error member means failure even when it is null. Its message is used when it is a string,
  // even an empty one; otherwise the fixed text stands in. Without an error, a missing result or a
  // reply that is no object reads as a null value, not as a failure.
  const std::vector<Row> rows = {
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"x"}})", false, "x"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":""}})", false, ""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000}})", false, "the chat engine failed"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"message":5}})", false, "the chat engine failed"},
      {R"({"error":null,"result":1})", false, "the chat engine failed"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"b":[1,2]}})", true, R"({"b":[1,2]})"},
      {R"({"jsonrpc":"2.0","id":7})", true, "null"},
      {R"([1,2])", true, "null"},
      {R"("text")", true, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    auto read = read_reply(row.reply);
    ASSERT_EQ(static_cast<bool>(read), row.ok);
    EXPECT_EQ(read ? read->dump() : read.error(), row.value_or_text);
  }
  // Empty, unfinished and trailing text are parse failures. Only the prefix is compared, because
  // the rest is free to vary.
  for (const char* bad : {"", "{", "{} x"}) {
    auto read = read_reply(bad);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("the chat engine answered badly: ")) << read.error();
  }
}

TEST(BridgeLocal, DecodesObjectAndListFormsElseNothing) {
  // Builds a ready service; nullopt stands for one that is ready but names no path.
  const auto ready = [](std::optional<std::string> path) { return ai_settings::LocalService{true, std::move(path)}; };
  struct Row {
    std::string result;
    std::optional<ai_settings::Local> local;
  };
  // In list form the position decides: claude_code first, codex second, and within a service ready
  // before path. Missing members or elements keep their defaults and unknown members are ignored,
  // but one element too many, a wrong type or a null service refuses the whole value, not just
  // that service.
  const std::vector<Row> rows = {
      {R"({"claude_code":{"ready":true,"path":"/bin/claude"},"codex":{"ready":false},"x":1})",
       ai_settings::Local{ready("/bin/claude"), {}}},
      {R"({})", ai_settings::Local{}},
      {R"({"codex":[true,"/h/auth.json"]})", ai_settings::Local{{}, ready("/h/auth.json")}},
      {R"([{"ready":true,"path":null},[true]])", ai_settings::Local{ready(std::nullopt), ready(std::nullopt)}},
      {R"([])", ai_settings::Local{}},
      {R"([{},{},{}])", std::nullopt},
      {R"({"codex":[true,"p",1]})", std::nullopt},
      {R"({"codex":{"ready":"yes"}})", std::nullopt},
      {R"({"claude_code":{"path":5}})", std::nullopt},
      {R"({"claude_code":null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("ready")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    const auto local = local_from_json(json::parse(row.result));
    ASSERT_EQ(local.has_value(), row.local.has_value());
    // Both sides are known to be empty here, so there is nothing to compare.
    if (!local) continue;
    EXPECT_TRUE(same(local->claude_code, row.local->claude_code));
    EXPECT_TRUE(same(local->codex, row.local->codex));
  }
}

TEST(BridgeEvents, NamesEventsWithHyphens) {
  EXPECT_EQ(event_name("agent.delta"), "agent-delta");
  EXPECT_EQ(event_name("agent.cancelled"), "agent-cancelled");
  // Existing hyphens pass through, so different methods can share an event name: "a_b" and "a.b"
  // both give "a-b".
  EXPECT_EQ(event_name("a_b.c-d"), "a-b-c-d");
}

// The real engine behind the bridge, over a private data folder.
class BridgeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = window();
    std::string dir = (fs::temp_directory_path() / "engine-bridge-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    home_ = dir;
    auto started = start(app_, home_);
    ASSERT_TRUE(started) << started.error();
    // Discards what earlier tests or the start itself raised, so the test begins with an empty
    // record.
    app_->take();
  }
  void TearDown() override {
    // Some tests have stopped the engine already, so this also relies on a second stop being
    // harmless.
    LumettoEngineStop();
    fs::remove_all(home_);
  }
  std::shared_ptr<RecordingApp> app_;
  fs::path home_;
};

TEST_F(BridgeEngine, CallsTheEngineAndGivesItsResultOrMessage) {
  auto pong = call("engine.ping", json());
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, json::parse(R"({"pong":true,"version":"0.1.0"})"));
  auto history = call("agent.history", json::object());
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, json::parse(R"({"entries":[]})"));
  auto unknown = call("agent.Nope", json());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no method \"agent.Nope\"");
  // A text of one space counts as nothing to send. The engine's own message must arrive word for
  // word.
  auto empty = call("agent.run", json{{"text", " "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "보낼 말을 적어 주세요.");

  std::vector<std::thread> threads;
  // The threads only count failures, 160 calls in all, and the count is read after every thread
  // has joined.
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!call("engine.ping", json())) failed.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(BridgeEngine, LocalProvidersFallsBackWhenTheEngineCannotSay) {
  // The return type has no room for an error, so a failed call can show only as two services that
  // are not ready and have no path.
  const ai_settings::Local local = local_providers(true);
  EXPECT_FALSE(local.claude_code.ready);
  EXPECT_FALSE(local.claude_code.path);
  EXPECT_FALSE(local.codex.ready);
  EXPECT_FALSE(local.codex.path);
}

TEST_F(BridgeEngine, TurnsNotificationsIntoWindowEvents) {
  // This one goes through the engine's own Notify and so covers the registered callback as well;
  // its members arrive sorted. The calls below enter on_notify directly, with texts the engine
  // would not normally write.
  engineapp::started()->Notify("agent.delta", vesk::Json{{"text", "hi"}, {"run_id", "r"}, {"seq", 1}});
  on_notify("agent.tool", "not json");
  on_notify("agent.done", nullptr);
  on_notify(nullptr, "{}");
  on_notify("agent.delta", "\xff\"");
  // Five notifications give four events: the one without a method is dropped, while an unreadable
  // or missing payload still raises its event, with null. Order counts in the comparison.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"agent-delta", R"({"run_id":"r","seq":1,"text":"hi"})"},
      {"agent-tool", "null"},
      {"agent-done", "null"},
      {"agent-delta", "null"},
  };
  EXPECT_EQ(app_->take(), want);
  // The first window handle stays.
  auto other = std::make_shared<RecordingApp>();
  ASSERT_NE(other, app_);
  // A second start succeeds while the engine runs, but it does not replace the window: the next
  // event still goes to the first handle.
  ASSERT_TRUE(start(other, home_));
  on_notify("agent.error", "{}");
  EXPECT_EQ(app_->take().size(), 1u);
  EXPECT_TRUE(other->take().empty());
}

TEST_F(BridgeEngine, RefusesANulInTheFolderName) {
  // The engine from SetUp must be down first, or the call below would succeed and say nothing
  // about the refused start.
  LumettoEngineStop();
  // The length 8 is given because the literal holds a NUL; without it the string would end after
  // "/tmp/a".
  auto refused = start(nullptr, fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the data folder's name has a NUL character");
  EXPECT_FALSE(call("engine.ping", json()));
  // An empty folder name passes the NUL check and fails in the engine, whose code ends up in the
  // text.
  auto failed = start(nullptr, fs::path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the chat engine did not start (code 1)");
}

TEST_F(BridgeEngine, TheLastHandleStopsTheEngine) {
  // Two shared pointers to one handle: dropping the first leaves a count of one and the engine
  // running, and dropping the second runs the destructor that stops it.
  auto first = std::make_shared<EngineHandle>();
  auto second = first;
  first.reset();
  EXPECT_TRUE(call("engine.ping", json()));
  second.reset();
  auto stopped = call("engine.ping", json());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the engine is not started");
}

}  // namespace
}  // namespace lumetto::engine
