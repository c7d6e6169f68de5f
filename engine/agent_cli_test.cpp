// Runs handed to the Claude Code CLI. The real CLI from npm runs only inside a
// loopback-only namespace (the engine_claude_code_cli entry); the CLI is reached
// through a wrapper in a folder of its own, which records the PATH it was given and
// sets the fake's address: under --restricted with the isolated environment the CLI
// reads neither the caller's ANTHROPIC_* variables nor the user's settings files.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "engine/agent.h"
#include "engine/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::engine::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::Json;
using vesk::JsonValue;

std::string sse(const std::vector<JsonValue>& events) {
  std::string out;
  for (const JsonValue& e : events) out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return out;
}

JsonValue message_start() {
  return {{"type", "message_start"},
          {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-6"},
                       {"content", JsonValue::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}};
}

// A turn of the model: text pieces, then at most one tool call.
JsonValue turn(const std::vector<std::string>& pieces, const std::string& tool = "", const std::string& input = "{}") {
  std::vector<JsonValue> events{message_start()};
  int index = 0;
  if (!pieces.empty()) {
    events.push_back({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const std::string& piece : pieces) {
      events.push_back({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    events.push_back({{"type", "content_block_stop"}, {"index", index++}});
  }
  if (!tool.empty()) {
    events.push_back({{"type", "content_block_start"}, {"index", index},
                      {"content_block", {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", tool}, {"input", JsonValue::object()}}}});
    events.push_back({{"type", "content_block_delta"}, {"index", index},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}});
    events.push_back({{"type", "content_block_stop"}, {"index", index}});
  }
  events.push_back({{"type", "message_delta"}, {"delta", {{"stop_reason", tool.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", 5}}}});
  events.push_back({{"type", "message_stop"}});
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"body", sse(events)}};
}

struct Note {
  std::string method;
  Json payload;
};

// One service with the CLI at `cli`, the tool server of `url`/`token`, notes recorded.
class Harness {
 public:
  Harness(const std::string& cli, std::string url, std::string token)
      : dir_(testing::private_folder("engine-cli-run")) {
    auto source = std::make_shared<provider::Source>(provider::New());
    source->cli = std::make_shared<provider::cliDetector>([cli](const vesk::Context&) { return cli; },
                                                          [] { return std::chrono::steady_clock::now(); });
    service_ = std::make_shared<Service>(
        Deps{.Providers = source,
             .Connect = [url, token](const vesk::Context& ctx) { return tools::Connect(ctx, url, token); },
             .ToolServer = [url, token] { return std::pair{url, token}; },
             .Notify = [this](const std::string& method, const Json& payload) {
               std::lock_guard lock(mu_);
               notes_.push_back({method, payload});
               changed_.notify_all();
             },
             .Dir = (dir_ / "chat").string(),
             .MaxToolCalls = 40},
        std::make_shared<Transcript>((dir_ / "chat").string()));
  }
  ~Harness() { fs::remove_all(dir_); }

  Service& service() { return *service_; }
  std::string start(const std::string& text) {
    auto id = service_->Run(vesk::Context(), {.Text = text, .Viewing = "", .Picked = {},
                                              .Provider = {.Kind = "claude-code-cli", .Model = "", .Key = "", .WorkDir = ""}});
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  // The notes of a run that ended, once the service is idle.
  std::vector<Note> wait() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 90s, [&] {
      return !notes_.empty() && (notes_.back().method == "agent.done" || notes_.back().method == "agent.error" ||
                                 notes_.back().method == "agent.cancelled");
    }));
    lock.unlock();
    for (int i = 0; i < 2000 && service_->Status().Running; ++i) std::this_thread::sleep_for(1ms);
    lock.lock();
    return std::exchange(notes_, {});
  }
  std::vector<Note> run(const std::string& text) {
    if (start(text).empty()) return {};
    return wait();
  }
  std::vector<std::string> roles() {
    std::vector<std::string> out;
    for (const Entry& e : service_->transcript()->read().entries) out.push_back(e.Role + (e.Tool.empty() ? "" : ":" + e.Tool));
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::shared_ptr<Service> service_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Note> notes_;
};

std::vector<std::string> tool_notes(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) {
    if (n.method == "agent.tool") out.push_back(n.payload["name"].get<std::string>() + ":" + n.payload["state"].get<std::string>());
    EXPECT_NE(n.method, "agent.composing");
  }
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClaudeCodeRun, WithoutTheToolServerEndsAtOnceAndStartsNoCLI) {
  const fs::path folder = testing::private_folder("engine-no-cli");
  const fs::path cli = folder / "claude";
  std::ofstream(cli) << "#!/bin/sh\ntouch " << (folder / "started").string() << "\n";
  ::chmod(cli.c_str(), 0755);
  {
    Harness harness(cli.string(), "", "");
    const std::vector<Note> notes = harness.run("hi");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].payload["reason"], "agent_tools_unavailable");
    EXPECT_EQ(harness.roles(), (std::vector<std::string>{"user", "error"}));
    EXPECT_TRUE(fs::is_directory(harness.dir() / "chat" / "cli"));
    EXPECT_EQ(fs::status(harness.dir() / "chat" / "cli").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(folder / "started"));
  fs::remove_all(folder);
}

// A stub CLI that keeps its arguments and MCP configuration, then says it is signed out.
TEST(ClaudeCodeRun, GivesTheCLIOnlyTheToolServerAndTellsASignedOutCLIApart) {
  testing::RealToolServer server;
  const fs::path folder = testing::private_folder("engine-stub-cli");
  const fs::path cli = folder / "claude";
  std::ofstream(cli) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (folder / "args.txt").string() << "\n"
                     << "while [ $# -gt 0 ]; do [ \"$1\" = --mcp-config ] && cp \"$2\" " << (folder / "mcp.json").string()
                     << "; shift; done\necho 'Not logged in · Please run /login' >&2\nexit 1\n";
  ::chmod(cli.c_str(), 0755);
  {
    Harness harness(cli.string(), server.url(), server.token());
    const std::vector<Note> notes = harness.run("hi");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].payload["reason"], "provider_auth_failed");
    EXPECT_EQ(notes[0].payload["message"],
              "Claude Code 로그인이 풀렸거나 이 모델을 쓸 수 없어요. 터미널에서 claude auth login으로 다시 로그인해 주세요.");
    EXPECT_EQ(harness.roles(), (std::vector<std::string>{"user", "error"}));
  }
  const std::string args = slurp(folder / "args.txt");
  for (const char* part : {"\n--restricted\n", "\n--strict-mcp-config\n", "\n--no-chrome\n", "\n--tools\n\n",
                           "\n--max-turns\n41\n", "\n--permission-mode\ndefault\n", "\n--permission-prompt-tool\nstdio\n"}) {
    EXPECT_NE(args.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(args.find("--allowedTools"), std::string::npos);
  EXPECT_EQ(*vesk::parse_json(slurp(folder / "mcp.json")),
            (JsonValue{{"mcpServers",
                        {{"lumetto",
                          {{"type", "http"}, {"url", server.url()}, {"headers", {{"Authorization", "Bearer " + server.token()}}}}}}}}));
  fs::remove_all(folder);
}

class RealClaudeCodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* loopback = std::getenv("VESK_LOOPBACK_ONLY");
    if (!loopback || std::string(loopback) != "1") GTEST_SKIP() << "runs as engine_claude_code_cli in a loopback-only namespace";
    folder_ = testing::private_folder("engine-real-cli");
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "home");
    fs::create_directories(folder_ / "config");
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // The wrapper: records PATH, points the CLI at the fake, keeps its files in the folder.
  std::string wrapper(const vesk::testkit::FakeLLM& fake) {
    const fs::path cli = folder_ / "bin" / "claude";
    std::ofstream(cli) << "#!/bin/sh\nprintf '%s\\n' \"$PATH\" >> " << (folder_ / "paths.txt").string() << "\n"
                       << "export ANTHROPIC_BASE_URL=" << fake.base_url() << " ANTHROPIC_API_KEY=sk-ant-test-0123456789"
                       << " HOME=" << (folder_ / "home").string() << " CLAUDE_CONFIG_DIR=" << (folder_ / "config").string()
                       << "\nexec " << lumetto::checkout::source_dir() << "/node_modules/.bin/claude \"$@\"\n";
    ::chmod(cli.c_str(), 0755);
    return cli.string();
  }
  fs::path folder_;
};

TEST_F(RealClaudeCodeRun, ReportsThePhotoToolAndTheStreamedTextWhenTheFinalTextIsEmpty) {
  testing::RealToolServer server;
  vesk::testkit::FakeLLM fake(JsonValue{{"POST /v1/messages",
                                         JsonValue::array({turn({"Do", "ne."}, "mcp__lumetto__list_photos", R"({"asset_id":"a-1"})"),
                                                           turn({})})}});
  Harness harness(wrapper(fake), server.url(), server.token());
  const std::vector<Note> notes = harness.run("list them");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().method, "agent.done") << vesk::encode_json(notes.back().payload);
  EXPECT_EQ(notes.back().payload["text"], "Done.");
  EXPECT_EQ(tool_notes(notes), (std::vector<std::string>{"list_photos:started", "list_photos:done"}));
  EXPECT_EQ(harness.roles(), (std::vector<std::string>{"user", "tool:list_photos", "assistant"}));
  // The tool's answer went back to the model through the CLI.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back().body.find("a.jpg"), std::string::npos);
  EXPECT_NE(requests.front().body.find("[Instructions from Lumetto"), std::string::npos);

  // A second run: the CLI's folder leads its PATH, once.
  harness.run("again");
  std::istringstream paths(slurp(folder_ / "paths.txt"));
  const std::string folder = (folder_ / "bin").string();
  int runs = 0;
  for (std::string line; std::getline(paths, line); ++runs) {
    EXPECT_TRUE(line.starts_with(folder + ":")) << line;
    EXPECT_EQ(line.find(folder, 1), std::string::npos) << line;
  }
  EXPECT_EQ(runs, 2);
}

TEST_F(RealClaudeCodeRun, HasNoBuiltInToolToRun) {
  testing::RealToolServer server;
  vesk::testkit::FakeLLM fake(JsonValue{{"POST /v1/messages",
                                         JsonValue::array({turn({}, "Write", R"({"file_path":"x.txt","content":"x"})"),
                                                           turn({"No."})})}});
  Harness harness(wrapper(fake), server.url(), server.token());
  const std::vector<Note> notes = harness.run("write a file");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().payload["text"], "No.");
  EXPECT_TRUE(tool_notes(notes).empty());
  EXPECT_EQ(harness.roles(), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_FALSE(fs::exists(harness.dir() / "chat" / "cli" / "x.txt"));
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  // With no built-in tools the CLI refuses the call itself, before any permission ask.
  EXPECT_NE(requests.back().body.find("No such tool available: Write"), std::string::npos);
}

TEST_F(RealClaudeCodeRun, CancelEndsTheCLIAndTheRun) {
  testing::RealToolServer server;
  JsonValue stalled = turn({"late"});
  stalled["stall_ms"] = 30000;
  vesk::testkit::FakeLLM fake(JsonValue{{"POST /v1/messages", JsonValue::array({stalled})}});
  Harness harness(wrapper(fake), server.url(), server.token());
  const std::string id = harness.start("wait");
  for (int i = 0; i < 1500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fake.requests().empty());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(harness.service().Cancel(id));
  const std::vector<Note> notes = harness.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().method, "agent.cancelled");
  EXPECT_EQ(harness.roles(), (std::vector<std::string>{"user", "cancelled"}));
}

}  // namespace
}  // namespace lumetto::engine::agent
