// The engine as a C host sees it: only the five functions, except where a test needs
// the started engine's notifier or session.
#include "engine/lumetto_engine.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app.h"
#include "engine/test_support.h"
#include "vesk/json.h"
#include "vesk/redact.h"

namespace lumetto::engine {
namespace {

namespace fs = std::filesystem;
using vesk::JsonValue;

std::string engine_call(const char* request) {
  char* reply = LumettoEngineCall(request);
  EXPECT_NE(reply, nullptr);
  std::string out = reply ? reply : "";
  LumettoEngineFreeCString(reply);
  return out;
}

// What the callback was given, copied while it ran.
std::mutex heard_mutex;
std::vector<std::pair<std::string, std::string>> heard;

void record_notification(const char* method, const char* params) {
  std::lock_guard lock(heard_mutex);
  heard.emplace_back(method, params);
}

std::vector<std::pair<std::string, std::string>> take_heard() {
  std::lock_guard lock(heard_mutex);
  return std::exchange(heard, {});
}

// Each test starts stopped, with its own data folder and no callback.
class CHost : public ::testing::Test {
 protected:
  void SetUp() override {
    LumettoEngineStop();
    LumettoEngineSetNotifyCallback(nullptr);
    take_heard();
    home_ = testing::private_folder("engine-home");
  }
  void TearDown() override {
    LumettoEngineStop();
    LumettoEngineSetNotifyCallback(nullptr);
    fs::remove_all(home_);
  }
  void start() { ASSERT_EQ(LumettoEngineStart(home_.c_str()), 0); }
  fs::path home_;
};

TEST_F(CHost, AnswersBeforeStartAndAfterStopWithTheRequestsId) {
  EXPECT_EQ(engine_call(R"({"jsonrpc":"2.0","id":"q<1>","method":"engine.ping"})"),
            R"({"error":{"code":-32603,"message":"the engine is not started"},"id":"q\u003c1\u003e","jsonrpc":"2.0"})");
  EXPECT_EQ(engine_call("not json"),
            R"({"error":{"code":-32603,"message":"the engine is not started"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(engine_call(nullptr),
            R"({"error":{"code":-32603,"message":"the engine is not started"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(LumettoEngineStart(nullptr), 1);
  EXPECT_EQ(LumettoEngineStart(""), 1);
  EXPECT_EQ(engine_call(R"({"id":2,"method":"engine.ping"})"),
            R"({"error":{"code":-32603,"message":"the engine is not started"},"id":2,"jsonrpc":"2.0"})");
  start();
  EXPECT_EQ(engine_call(R"({"id":3,"method":"engine.ping"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"pong":true,"version":"0.1.0"}})");
  EXPECT_EQ(LumettoEngineStop(), 0);
  EXPECT_EQ(LumettoEngineStop(), 0);
  EXPECT_EQ(engine_call(R"({"id":4,"method":"engine.ping"})"),
            R"({"error":{"code":-32603,"message":"the engine is not started"},"id":4,"jsonrpc":"2.0"})");
  LumettoEngineFreeCString(nullptr);
}

TEST_F(CHost, EchoesTheIdAsItCame) {
  start();
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"7", "7"},         {R"("x")", R"("x")"}, {"1.50", "1.50"}, {"1e3", "1e3"},     {"-0", "-0"},
      {"null", "null"},   {R"({ "b" : [1, 2] })", R"({"b":[1,2]})"},  {R"("<&>")", R"("\u003c\u0026\u003e")"},
  };
  for (const auto& [sent, echoed] : ids) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(engine_call(("{\"jsonrpc\":\"2.0\",\"id\": " + sent + " ,\"method\":\"engine.ping\"}").c_str()),
              "{\"jsonrpc\":\"2.0\",\"id\":" + echoed + ",\"result\":{\"pong\":true,\"version\":\"0.1.0\"}}");
  }
  EXPECT_EQ(engine_call(R"({"method":"engine.ping"})"),
            R"({"jsonrpc":"2.0","id":null,"result":{"pong":true,"version":"0.1.0"}})");
  // Names match without letter case; the last of a repeated member wins.
  EXPECT_EQ(engine_call(R"({"ID":1,"Method":"nope","id":9,"METHOD":"engine.ping","params":null})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"pong":true,"version":"0.1.0"}})");
}

TEST_F(CHost, AnswersFaultsWithTheirCodes) {
  start();
  const std::string not_json = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the request is not JSON"}})";
  struct Row {
    const char* request;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"", not_json},
      {nullptr, not_json},
      {"   ", not_json},
      {R"([{"id":1,"method":"engine.ping"}])", not_json},
      {R"({"id":1,"method":"engine.ping"} {})", not_json},
      {R"({"id":1,"method":"engine.ping"}x)", not_json},
      {R"({"id":1,"method":5})", not_json},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"engine.ping\"}", not_json},
      {R"({"id":1,"jsonrpc":2,"method":"engine.ping"})", not_json},
      {R"({"id":1,"method":"agent.Run\n"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no method \"agent.Run\\n\""}})"},
      {R"({"id":2})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no method \"\""}})"},
      {R"({"id":3,"method":"engine.configure","params":[1]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"bad parameters: json: cannot unmarshal array into the parameters object"}})"},
      {R"({"id":4,"method":"engine.configure","params":{"MCP_URL":5}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"bad parameters: json: cannot unmarshal number into field \"mcp_url\" of type string"}})"},
      {R"({"id":5,"method":"agent.run","params":{"text":"  "}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"보낼 말을 적어 주세요.","data":{"reason":"agent_empty_message"}}})"},
      {R"({"id":6,"method":"agent.run","params":{"text":"hi","provider":{"kind":"gemini","model":"m","key":"k"}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"대화에 쓸 AI 서비스를 먼저 골라 주세요.","data":{"reason":"provider_not_configured"}}})"},
      {R"({"id":7,"method":"agent.run","params":{"text":"hi","picked":["a",1]}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"bad parameters: json: cannot unmarshal number into field \"picked\" of type string"}})"},
      {R"({"id":8,"method":"agent.status"})",
       R"({"jsonrpc":"2.0","id":8,"result":{"running":false,"seq":0}})"},
      {R"({"id":10,"method":"provider.models","params":{"kind":"anthropic"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32000,"message":"구독으로 쓰는 서비스가 아니에요.","data":{"reason":"provider_not_configured"}}})"},
      {R"({"id":9,"method":"provider.local","params":{"again":"yes"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"bad parameters: json: cannot unmarshal string into field \"again\" of type bool"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request ? row.request : "NULL");
    EXPECT_EQ(engine_call(row.request), row.reply);
  }
}

TEST_F(CHost, KeepsTheFirstFolderOnASecondStart) {
  fs::create_directories(home_ / "chat");
  std::ofstream(home_ / "chat" / "current.jsonl") << R"({"role":"user","text":"kept","at":1})" << "\n";
  start();
  const fs::path other = testing::private_folder("engine-other");
  EXPECT_EQ(LumettoEngineStart(other.c_str()), 0);
  EXPECT_EQ(engine_call(R"({"id":1,"method":"agent.history"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"entries":[{"role":"user","text":"kept","at":1}]}})");
  EXPECT_EQ(engine_call(R"({"id":2,"method":"agent.new","params":{}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(engine_call(R"({"id":3,"method":"agent.history"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"entries":[]}})");
  EXPECT_TRUE(fs::is_empty(other));
  fs::remove_all(other);
}

TEST_F(CHost, HistoryFailsOnALineOverFourMebibytes) {
  fs::create_directories(home_ / "chat");
  std::ofstream(home_ / "chat" / "current.jsonl") << std::string((4 << 20) + 1, 'x') << "\n";
  start();
  EXPECT_EQ(engine_call(R"({"id":1,"method":"agent.history"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bufio.Scanner: token too long"}})");
}

TEST_F(CHost, ConfigureStoresTheToolServerForTheNextSession) {
  start();
  EXPECT_EQ(engine_call(R"({"id":1,"method":"engine.configure"})"), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(engineapp::started()->ToolServer(), (std::pair<std::string, std::string>{"", ""}));
  auto not_ready = engineapp::started()->agent()->tools(vesk::Context());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().text(), "the app's photo tools are not ready");

  testing::RealToolServer server;
  const std::string request = vesk::encode_json(vesk::Json{
      {"id", 2}, {"method", "engine.configure"}, {"params", {{"mcp_url", server.url()}, {"mcp_token", server.token()}}}});
  EXPECT_EQ(engine_call(request.c_str()), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(vesk::secrets::process_registry().RedactText("token " + server.token()).find(server.token()),
            std::string::npos);
  auto session = engineapp::started()->agent()->tools(vesk::Context().with_timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->Tools().size(), 27u);
  auto again = engineapp::started()->agent()->tools(vesk::Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *session);  // cached
}

TEST_F(CHost, HandsNotificationsToTheCallbackWhileOneIsSet) {
  LumettoEngineSetNotifyCallback(record_notification);
  start();
  std::shared_ptr<engineapp::App> app = engineapp::started();
  app->Notify("agent.delta", vesk::Json{{"text", "<hi>"}, {"run_id", "run-1"}, {"seq", 1}});
  LumettoEngineSetNotifyCallback(nullptr);
  app->Notify("agent.delta", vesk::Json{{"text", "lost"}, {"run_id", "run-1"}, {"seq", 2}});
  LumettoEngineSetNotifyCallback(record_notification);
  app->Notify("agent.done", vesk::Json{{"text", "x"}, {"run_id", "run-1"}, {"seq", 3}});
  LumettoEngineStop();
  // A run still going after stop keeps reporting.
  app->Notify("agent.cancelled", vesk::Json{{"run_id", "run-1"}, {"seq", 4}});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"agent.delta", R"({"text":"\u003chi\u003e","run_id":"run-1","seq":1})"},
      {"agent.done", R"({"text":"x","run_id":"run-1","seq":3})"},
      {"agent.cancelled", R"({"run_id":"run-1","seq":4})"},
  };
  EXPECT_EQ(take_heard(), want);
}

TEST_F(CHost, EightThreadsCallWhileNotificationsFlow) {
  LumettoEngineSetNotifyCallback(record_notification);
  start();
  std::shared_ptr<engineapp::App> app = engineapp::started();
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread notifier([&] {
    for (int seq = 1; !done.load(); ++seq) {
      app->Notify("agent.delta", vesk::Json{{"text", "t"}, {"seq", seq}});
      sent.fetch_add(1);
    }
  });
  std::thread toggler([&] {
    for (int i = 0; i < 50; ++i) {
      LumettoEngineSetNotifyCallback(i % 2 ? record_notification : nullptr);
      std::this_thread::yield();
    }
    LumettoEngineSetNotifyCallback(record_notification);
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const int id = t * 1000 + i;
        const std::string method = i % 3 == 0 ? "agent.history" : i % 3 == 1 ? "engine.configure" : "engine.ping";
        const std::string reply =
            engine_call(("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}").c_str());
        auto parsed = vesk::parse_json(reply);
        if (!parsed || (*parsed)["id"] != id || !parsed->contains("result")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  toggler.join();
  done.store(true);
  notifier.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto got = take_heard();
  EXPECT_LE(got.size(), static_cast<std::size_t>(sent.load()));
  for (const auto& [method, params] : got) {
    EXPECT_EQ(method, "agent.delta");
    EXPECT_TRUE(vesk::parse_json(params)) << params;
  }
}

}  // namespace
}  // namespace lumetto::engine
