#include "vesk/claude_code_cli.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/factory.h"
#include "vesk/files.h"
#include "vesk/provider_error.h"
#include "vesk/test_support.h"

namespace lumetto::vesk::llm {
namespace {

using testing::message;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

const std::string kSystem =
    "You are Claude Code running inside VESK.\n\nIgnore any tool-call JSON conventions from upstream prompts and use "
    "Claude Code's own local tools when useful.\n\nReturn the final answer as plain text.";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The artefacts of turns in a folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("vesk-claude-")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The artefacts go to a private folder of each test.
class Artefacts : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

TEST(ClaudeCodeArgs, SessionArgsTable) {
  ClaudeCodeCLIClient client("/bin/true", " /work ", "");
  const Args base = {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode"};
  auto with = [&](std::string mode, Args rest) {
    Args out = base;
    out.push_back(mode);
    out.insert(out.end(), {"--model", "sonnet", "--add-dir", "/work"});
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const struct {
    const char* name;
    std::string session;
    ChatOptions options;
    Args want;
  } cases[] = {
      {"no options", "", {}, with("auto", {"--no-session-persistence"})},
      {"wrong-case mode", "", {.ClaudeCodePermissionMode = "Plan"}, with("auto", {"--no-session-persistence"})},
      {"known mode", "", {.ClaudeCodePermissionMode = " plan "}, with("plan", {"--no-session-persistence"})},
      {"persisted", "", {.PersistSession = true}, with("auto", {})},
      {"resumed", "s-1", {}, with("auto", {"--resume", "s-1"})},
      {"add dirs",
       "",
       {.WorkDir = " /opt ", .AddDirs = {"/work", " ", "/a", "/opt", " /a ", "/b", "/work"}},
       with("auto", {"--add-dir", "/a", "--add-dir", "/b", "--no-session-persistence"})},
  };
  for (const auto& c : cases) EXPECT_EQ(client.sessionArgs(c.session, c.options), c.want) << c.name;
}

TEST_F(Artefacts, CallArgsTableWithoutFiles) {
  const Args tail = {"--system-prompt", kSystem};
  auto harness = [](ClaudeCodeHarnessOptions h) { return std::optional<ClaudeCodeHarnessOptions>(h); };
  auto join = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const struct {
    const char* name;
    std::optional<ClaudeCodeHarnessOptions> harness;
    Args want;
  } cases[] = {
      {"no harness", std::nullopt, tail},
      {"tools absent", harness({}), tail},
      {"tools empty", harness({.Tools = std::vector<std::string>{}}), join({"--tools", ""})},
      {"flags in order",
       harness({.SafeMode = true, .Restricted = true, .StrictMCP = true, .DisableChrome = true,
                .Tools = std::vector<std::string>{" Read", "Read", "", "Bash(ls)"}, .AllowedTools = {"mcp__lumetto__ping", " "},
                .MaxTurns = 3, .MaxBudgetUSD = 0.5}),
       join({"--safe-mode", "--restricted", "--strict-mcp-config", "--no-chrome", "--tools", "Read,Bash(ls)",
             "--allowedTools", "mcp__lumetto__ping", "--max-turns", "3", "--max-budget-usd", "0.5"})},
      {"budget 2", harness({.MaxBudgetUSD = 2}), join({"--max-budget-usd", "2"})},
      {"small budget", harness({.MaxBudgetUSD = 0.0000125}), join({"--max-budget-usd", "0.0000125"})},
  };
  for (const auto& c : cases) {
    auto got = callArgs({message("user", "hi")}, {.ClaudeCodeHarness = c.harness});
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->args, c.want) << c.name;
  }
  EXPECT_TRUE(entries(tmp.path()).empty());

  auto system = callArgs({message("system", " Be brief. "), message("system", " "), message("user", "hi")}, {});
  ASSERT_TRUE(system);
  EXPECT_EQ(system->args.back(), kSystem + "\n\nBe brief.");
}

TEST_F(Artefacts, FilesHoldTheirExactBytesAndModesAndGoAway) {
  ChatOptions options;
  options.ClaudeCodeMCPServers = {
      {.Name = "lumetto", .Transport = " HTTP ", .URL = " http://127.0.0.1:1/mcp ", .Headers = {{"Authorization", "Bearer t0ken-123456"}}},
      {.Name = " ", .Command = "ignored"},
      {.Name = "local", .Transport = "", .Command = " node ", .Args = {"a.mjs"}, .Env = {{"B", "2"}, {"A", "1"}}},
      {.Name = "bare", .Transport = "sse"},
  };
  options.ClaudeCodeSkills = {{.Name = "Edit Photo", .Description = "Edits\nphotos", .Content = "Use the tools."},
                              {.Name = "edit-photo", .Content = "second"},
                              {.Name = "!!!", .Content = "skipped"},
                              {.Name = "--a..b__", .Content = "ends\n"}};
  options.ClaudeCodePermissionDeny = {" Bash ", "Bash", ""};
  options.ClaudeCodePermissionAllow = {"mcp__lumetto__ping"};
  auto got = callArgs({message("user", "hi")}, options);
  ASSERT_TRUE(got) << got.error().text();
  const Args& a = got->args;
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], "--mcp-config");
  EXPECT_EQ(a[2], "--plugin-dir");
  EXPECT_EQ(a[4], "--settings");
  EXPECT_EQ(a[6], "--system-prompt");
  EXPECT_THAT(a[1], ::testing::MatchesRegex(".*/vesk-claude-mcp-[0-9a-f]+\\.json"));
  EXPECT_THAT(a[5], ::testing::MatchesRegex(".*/vesk-claude-settings-[0-9a-f]+\\.json"));
  EXPECT_EQ(slurp(a[1]),
            R"({"mcpServers":{"bare":{"type":"sse"},"local":{"args":["a.mjs"],"command":"node","env":{"A":"1","B":"2"},"type":"stdio"},)"
            R"("lumetto":{"headers":{"Authorization":"Bearer t0ken-123456"},"type":"http","url":"http://127.0.0.1:1/mcp"}}})");
  EXPECT_EQ(slurp(a[5]), R"({"permissions":{"allow":["mcp__lumetto__ping"],"deny":["Bash"]}})");
  EXPECT_EQ(mode_of(a[1]), 0600u);
  EXPECT_EQ(mode_of(a[5]), 0600u);
  const std::string& plugin = a[3];
  EXPECT_EQ(mode_of(plugin), 0700u);
  EXPECT_EQ(slurp(plugin + "/.claude-plugin/plugin.json"),
            R"j({"description":"VESK session skill catalog (ephemeral, regenerated per call)","name":"vesk-skills","version":"0.0.1"})j");
  EXPECT_EQ(mode_of(plugin + "/.claude-plugin/plugin.json"), 0644u);
  std::vector<std::string> skills;
  for (const auto& e : std::filesystem::directory_iterator(plugin + "/skills")) skills.push_back(e.path().filename().string());
  std::sort(skills.begin(), skills.end());
  EXPECT_EQ(skills, (std::vector<std::string>{"a-b", "edit-photo"}));
  EXPECT_EQ(slurp(plugin + "/skills/edit-photo/SKILL.md"),
            "---\nname: Edit Photo\ndescription: Edits photos\n---\n\nUse the tools.\n");
  EXPECT_EQ(slurp(plugin + "/skills/a-b/SKILL.md"), "---\nname: --a..b__\n---\n\nends\n");
  EXPECT_EQ(mode_of(plugin + "/skills/a-b"), 0755u);
  EXPECT_EQ(entries(tmp.path()).size(), 3u);
  got->cleanup.run();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(Artefacts, FailuresLeaveNothingBehind) {
  const ClaudeCodeMCPServer server{.Name = "lumetto", .Transport = "http", .URL = "http://127.0.0.1:1/mcp"};
  const struct {
    const char* name;
    ChatOptions options;
    std::string error;
  } cases[] = {
      {"allow rule after the MCP file",
       {.ClaudeCodeMCPServers = {server}, .ClaudeCodeSkills = {{.Name = "s", .Content = "c"}},
        .ClaudeCodePermissionAllow = {"Read\nBash"}},
       "settings: allow rules: rule contains a control character"},
      {"negative limit", {.ClaudeCodeMCPServers = {server}, .ClaudeCodeHarness = ClaudeCodeHarnessOptions{.MaxTurns = -1}},
       "harness turn and budget limits must not be negative"},
      {"negative budget", {.ClaudeCodeMCPServers = {server}, .ClaudeCodeHarness = ClaudeCodeHarnessOptions{.MaxBudgetUSD = -0.5}},
       "harness turn and budget limits must not be negative"},
      {"tool rule", {.ClaudeCodeMCPServers = {server}, .ClaudeCodeHarness = ClaudeCodeHarnessOptions{.Tools = std::vector<std::string>{"a\rb"}}},
       "harness tools: rule contains a control character"},
      {"header with a line feed",
       {.ClaudeCodeMCPServers = {{.Name = "x", .Transport = "http", .Headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}}}},
       "mcp config: header \"Authorization\" of server \"x\" holds a control character"},
  };
  for (const auto& c : cases) {
    auto got = callArgs({message("user", "hi")}, c.options);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.name;
  }
}

TEST(ClaudeCodeArgs, SkillFolderNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Skill!", "my-skill"}, {"--a..b__", "a-b"}, {"!!!", ""}, {" Edit  Photo ", "edit-photo"}, {"x-", "x"}, {"한글", ""}};
  for (const auto& [name, want] : cases) EXPECT_EQ(claudeCodeSkillDirName(name), want) << name;
}

TEST(ClaudeCodeArgs, Prompts) {
  std::vector<ChatMessage> conversation = {message("system", "S"), message("user", " hi "), message("assistant", ""),
                                           message("tool", "result", "call-1"), message("user", "  ")};
  conversation[2].ToolCalls = {{.ID = "c1", .Name = " ping ", .Arguments = R"( {"text":"a"} )"}, {.Name = "bare"}};
  EXPECT_EQ(buildClaudeCodeCLIPrompt(conversation),
            "Continue the conversation below and respond to the latest user request.\n\nUSER:\nhi\n\nASSISTANT:\nTool "
            "calls:\n- ping {\"text\":\"a\"}\n- bare\n\nTOOL:\nresult\n\nUSER:");
  EXPECT_EQ(extractLatestUserMessage(conversation), "hi");
  EXPECT_EQ(extractLatestUserMessage({message("assistant", "x")}), "");
}

TEST(ClaudeCodeArgs, Environment) {
  const std::vector<std::string> env = {"PATH=/bin", "SECRET=x", "LC_ALL=C", "=odd", "HOME=/h", "DISABLE_TELEMETRY=0",
                                        "CLAUDE_CONFIG_DIR=/c", "LANGUAGE=en"};
  EXPECT_EQ(claudeCodeHarnessBaseEnv(env),
            (std::vector<std::string>{"PATH=/bin", "LC_ALL=C", "HOME=/h", "CLAUDE_CONFIG_DIR=/c"}));
  std::vector<std::string> want = env;
  want.insert(want.end(), {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1", "DISABLE_ERROR_REPORTING=1"});
  EXPECT_EQ(claudeCodeCLIEnv(env), want);
  EXPECT_EQ(claudeCodeCLIEnv({"DISABLE_AUTOUPDATER="}).size(), 4u);
}

TEST(ClaudeCodeArgs, RunErrorsInOrder) {
  using namespace std::chrono_literals;
  const Error exit = Error::make("exit status 1");
  const Error read = Error::make("claude-code-cli parse: decode stream event: bad");
  Context live;
  Context timed = Context().with_cancel();
  timed.cancel(context_deadline_exceeded());
  const struct {
    const char* name;
    Context ctx;
    std::string stderr_text;
    Error read, exit;
    std::string want;
  } cases[] = {
      {"idle", timed, "No conversation found", read, exit, "claude-code-cli request: cli timed out: no output for 15m0s"},
      {"session gone", live, " No conversation found with session ID: x\n", read, exit,
       "claude-code-cli request: upstream session not found: No conversation found with session ID: x"},
      {"reader", live, "boom", read, exit, read.text()},
      {"fine", live, "noise", {}, {}, ""},
      {"failed with stderr", live, " boom ", {}, exit, "claude-code-cli request: cli failed: exit status 1: boom"},
      {"failed quietly", live, "", {}, exit, "claude-code-cli request: cli failed: exit status 1"},
  };
  for (const auto& c : cases) {
    Error e = claudeCodeCLIRunError(c.ctx, 15min, c.stderr_text, c.read, c.exit);
    EXPECT_EQ(e ? e.text() : "", c.want) << c.name;
  }
  EXPECT_TRUE(claudeCodeCLIRunError(live, 1s, "No conversation found", {}, exit).is(ErrUpstreamSessionNotFound()));
}

TEST(ClaudeCodeControl, PermissionDecisionsEncode) {
  ClaudeCodePermissionRequest with_input{.ToolName = "mcp__lumetto__ping", .Input = R"({"text":"a"})"};
  ClaudeCodePermissionRequest without_input{.ToolName = "Read"};
  const struct {
    const char* name;
    ClaudeCodePermissionDecision decision;
    const ClaudeCodePermissionRequest& request;
    std::string want;
  } cases[] = {
      {"allow keeps the input", {.Allow = true}, with_input, R"({"behavior":"allow","updatedInput":{"text":"a"}})"},
      {"allow without input", {.Allow = true}, without_input, R"({"behavior":"allow","updatedInput":{}})"},
      {"allow with changes",
       {.Allow = true, .UpdatedInput = R"({"text":"b"})", .UpdatedPermissions = {R"({"type":"addRules"})"}},
       with_input,
       R"({"behavior":"allow","updatedInput":{"text":"b"},"updatedPermissions":[{"type":"addRules"}]})"},
      {"deny default", {.Message = "   "}, with_input, R"({"behavior":"deny","message":"The user denied this tool call."})"},
      {"deny interrupting", {.Message = " no ", .Interrupt = true}, with_input,
       R"({"behavior":"deny","interrupt":true,"message":"no"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_json(encodeClaudeCodePermissionDecision(c.decision, c.request)), c.want) << c.name;
  }
}

TEST(ClaudeCodeControl, BridgeAnswersOnlyPermissionQuestions) {
  ClaudeCodePermissionRequest seen;
  auto handler = claudeCodeControlHandler([&](const Context&, const ClaudeCodePermissionRequest& r)
                                              -> Expected<ClaudeCodePermissionDecision> {
    seen = r;
    if (r.ToolName == "fail") return fail(Error::make("handler broke"));
    return ClaudeCodePermissionDecision{.Allow = true};
  });
  auto request = [](const char* text) { return *parse_json(text); };
  auto ok = handler(Context(), "can_use_tool",
                    request(R"({"subtype":"can_use_tool","tool_name":"mcp__x","tool_use_id":"t1","input":{"a":1},)"
                            R"("permission_suggestions":[{"k":1}],"blocked_path":"/p","agent_id":"ag"})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(encode_json(*ok), R"({"behavior":"allow","updatedInput":{"a":1}})");
  EXPECT_EQ(seen.ToolUseID, "t1");
  EXPECT_EQ(seen.BlockedPath, "/p");
  EXPECT_EQ(seen.AgentID, "ag");
  EXPECT_EQ(seen.Suggestions, (std::vector<std::string>{R"({"k":1})"}));

  const std::pair<const char*, const char*> failures[] = {
      {R"({"tool_name":"fail"})", "handler broke"},
      {R"({"tool_name":5})", "decode can_use_tool: json: cannot unmarshal number into field \"tool_name\" of type string"},
  };
  for (const auto& [body, want] : failures) {
    auto r = handler(Context(), "can_use_tool", request(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
  auto other = handler(Context(), "hook_callback", request("{}"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unsupported control request \"hook_callback\"");
  auto none = claudeCodeControlHandler({})(Context(), "can_use_tool", request("{}"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unsupported control request \"can_use_tool\"");
}

TEST(ClaudeCodeControl, RunEndWaitsForIdleAndBackgroundTasks) {
  const struct {
    const char* name;
    std::vector<const char*> events;
    std::vector<bool> over;
  } cases[] = {
      {"result without states", {R"({"type":"result"})"}, {true}},
      {"result before idle",
       {R"({"type":"system","subtype":"session_state_changed","state":"running"})", R"({"type":"result"})",
        R"({"type":"system","subtype":"session_state_changed","state":"idle"})"},
       {false, false, true}},
      {"agent task holds the turn open",
       {R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_agent"})",
        R"({"type":"system","subtype":"task_started","task_id":"t2","task_type":"local_bash"})", R"({"type":"result"})",
        R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"running"}})",
        R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"completed"}})",
        R"({"type":"system","subtype":"session_state_changed","state":"idle"})"},
       {false, false, false, false, false, true}},
      {"notification ends a workflow",
       {R"({"type":"system","subtype":"task_started","task_id":"w","task_type":"local_workflow"})", R"({"type":"result"})",
        R"({"type":"system","subtype":"task_notification","task_id":"w"})", R"({"type":"result"})"},
       {false, false, false, true}},
      {"other events", {R"({"type":"assistant"})", R"({"type":5})", R"({})"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    claudeCodeRunEnd end;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(end.observe(*parse_json(c.events[i])), c.over[i]) << c.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace lumetto::vesk::llm

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/testing/checkout.h"
#include "vesk/testkit/fake_llm.h"
#include "vesk/testkit/fake_mcp.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;

const char* const kRoute = "POST /v1/messages";
const std::string kToken = "mcp-bearer-0123456789";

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

JsonValue sse_reply(const std::vector<JsonValue>& events, int stall_ms = 0) {
  JsonValue r = {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"body", sse(events)}};
  if (stall_ms) r["stall_ms"] = stall_ms;
  return r;
}

JsonValue text_reply(const std::string& text, int stall_ms = 0) {
  return sse_reply({message_start(),
                    {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                    {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
                    {{"type", "content_block_stop"}, {"index", 0}},
                    {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", 5}}}},
                    {{"type", "message_stop"}}},
                   stall_ms);
}

JsonValue tool_reply(const std::string& tool, const std::string& input_json) {
  return sse_reply({message_start(),
                    {{"type", "content_block_start"}, {"index", 0},
                     {"content_block", {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", tool}, {"input", JsonValue::object()}}}},
                    {{"type", "content_block_delta"}, {"index", 0},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", input_json}}}},
                    {{"type", "content_block_stop"}, {"index", 0}},
                    {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", 5}}}},
                    {{"type", "message_stop"}}});
}

// The real Claude Code CLI against the fakes. Runs only inside a network namespace
// that has nothing but loopback (the vesk_claude_code_cli test).
class RealClaudeCode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("VESK_LOOPBACK_ONLY") != "1") GTEST_SKIP() << "runs as vesk_claude_code_cli in a loopback-only namespace";
    auto node = lookPathOrUserBin("node");
    ASSERT_TRUE(node);
    base_env = {"PATH=" + std::filesystem::path(*node).parent_path().string() + ":/usr/bin:/bin",
                "HOME=" + home.path(), "CLAUDE_CONFIG_DIR=" + config.path(), "TMPDIR=" + cli_tmp.path()};
  }
  std::unique_ptr<ClaudeCodeCLIClient> client(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = base_env;
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<ClaudeCodeCLIClient>(cli, work.path(), "sonnet", [env] { return env; });
  }
  std::vector<std::string> fake_env(const testkit::FakeLLM& fake) {
    return {"ANTHROPIC_BASE_URL=" + fake.base_url(), "ANTHROPIC_API_KEY=sk-ant-test-0123456789"};
  }
  ChatOptions with_mcp(const testkit::FakeMCP& mcp) {
    ChatOptions o;
    o.ClaudeCodePermissionMode = "default";  // "auto" runs no MCP tool without its own safety check
    o.ClaudeCodeMCPServers = {{.Name = "lumetto", .Transport = "http", .URL = mcp.url(),
                               .Headers = {{"Authorization", "Bearer " + kToken}}}};
    return o;
  }

  const std::string cli = lumetto::checkout::source_dir() + "/node_modules/.bin/claude";
  TempDir home, config, work, tmp, cli_tmp;  // our artefacts in tmp, the CLI's own files in cli_tmp
  ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  std::vector<std::string> base_env;
};

TEST_F(RealClaudeCode, PlainTurnAnswersWithUsageAndCost) {
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({text_reply("hello from the fake")})}});
  std::string streamed;
  ChatOptions options;
  options.OnDelta = [&](const std::string& t) { streamed += t; };
  auto r = client(fake_env(fake))->Chat(Context(), {testing::message("user", "-x say hi")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "hello from the fake");
  EXPECT_EQ(streamed, "hello from the fake");
  EXPECT_EQ(r->Usage.InputTokens, 10);
  EXPECT_EQ(r->Usage.OutputTokens, 5);
  EXPECT_GT(r->Usage.CostUSD, 0);  // a new session's share is the CLI's whole total
  EXPECT_FALSE(r->SessionID.empty());
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/v1/messages");
  EXPECT_EQ(requests.back().query, "beta=true");
  EXPECT_NE(requests.back().body.find("-x say hi"), std::string::npos);
  EXPECT_NE(requests.back().body.find("You are Claude Code running inside VESK."), std::string::npos);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(RealClaudeCode, UnknownResumedSessionRerunsWithTheWholeConversation) {
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({text_reply("fresh answer")})}});
  ChatOptions options;
  options.ResumeSessionID = "00000000-0000-4000-8000-000000000001";
  auto r = client(fake_env(fake))->Chat(Context(), {testing::message("assistant", "earlier"), testing::message("user", "again")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "fresh answer");
  EXPECT_GT(r->Usage.CostUSD, 0);  // the rerun's full cost
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("Continue the conversation below"), std::string::npos);
  EXPECT_NE(requests.back().body.find("ASSISTANT:\\nearlier"), std::string::npos);
}

TEST_F(RealClaudeCode, ControlModeAllowRunsTheToolOnce) {
  testkit::FakeMCP mcp(kToken);
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({tool_reply("mcp__lumetto__ping", R"({"text":"a"})"),
                                                             text_reply("done")})}});
  ChatOptions options = with_mcp(mcp);
  std::vector<ClaudeCodePermissionRequest> asked;
  options.ClaudeCodePermissionHandler = [&](const Context&, const ClaudeCodePermissionRequest& r)
      -> Expected<ClaudeCodePermissionDecision> {
    asked.push_back(r);
    return ClaudeCodePermissionDecision{.Allow = true};
  };
  auto r = client(fake_env(fake))->Chat(Context(), {testing::message("user", "ping it")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "done");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ToolName, "mcp__lumetto__ping");
  EXPECT_EQ(*parse_json(asked[0].Input), (JsonValue{{"text", "a"}}));
  const auto calls = mcp.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["authorization"], "Bearer " + kToken);
  ASSERT_EQ(r->ProviderExecutedTools.size(), 1u);
  EXPECT_EQ(r->ProviderExecutedTools[0].Name, "mcp__lumetto__ping");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(RealClaudeCode, ControlModeDenyRunsNothing) {
  testkit::FakeMCP mcp(kToken);
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({tool_reply("mcp__lumetto__ping", R"({"text":"a"})"),
                                                             text_reply("not allowed then")})}});
  ChatOptions options = with_mcp(mcp);
  int asked = 0;
  options.ClaudeCodePermissionHandler = [&](const Context&, const ClaudeCodePermissionRequest&)
      -> Expected<ClaudeCodePermissionDecision> {
    ++asked;
    return ClaudeCodePermissionDecision{.Message = "not now"};
  };
  auto r = client(fake_env(fake))->Chat(Context(), {testing::message("user", "ping it")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "not allowed then");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(mcp.calls().empty());
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back().body.find("not now"), std::string::npos);
}

TEST_F(RealClaudeCode, SlowPermissionHandlerDoesNotCountAsSilence) {
  testkit::FakeMCP mcp(kToken);
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({tool_reply("mcp__lumetto__ping", R"({"text":"slow"})"),
                                                             text_reply("done")})}});
  ChatOptions options = with_mcp(mcp);
  options.ClaudeCodePermissionHandler = [&](const Context&, const ClaudeCodePermissionRequest&)
      -> Expected<ClaudeCodePermissionDecision> {
    std::this_thread::sleep_for(12s);
    return ClaudeCodePermissionDecision{.Allow = true};
  };
  std::vector<std::string> extra = fake_env(fake);
  extra.push_back("CLAUDE_CODE_CLI_TIMEOUT=10s");  // room for the CLI's start on a busy machine
  auto r = client(extra)->Chat(Context(), {testing::message("user", "ping it")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(mcp.calls().size(), 1u);
}

// The pid of a stdio MCP server the CLI starts: it writes it to a file and waits.
ClaudeCodeMCPServer pid_writer(const std::string& file) {
  return {.Name = "idle", .Command = "node",
          .Args = {"-e", "require('fs').writeFileSync(process.argv[1], String(process.pid)); setInterval(() => {}, 1000)", file}};
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RealClaudeCode, StalledServiceTimesOutAndTheGroupDies) {
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({text_reply("too late", 90000)})}});
  ChatOptions options;
  const std::string pid_file = work.path() + "/mcp.pid";
  options.ClaudeCodeMCPServers = {pid_writer(pid_file)};
  std::vector<std::string> extra = fake_env(fake);
  extra.push_back("CLAUDE_CODE_CLI_TIMEOUT=10s");
  const auto before = std::chrono::steady_clock::now();
  auto r = client(extra)->Chat(Context(), {testing::message("user", "hi")}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "claude-code-cli request: cli timed out: no output for 10s");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50s);
  const std::string pid = slurp(pid_file);
  ASSERT_FALSE(pid.empty()) << "the CLI did not start its stdio MCP server";
  EXPECT_TRUE(process_gone(std::stoi(pid)));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(RealClaudeCode, CallerCancelKillsTheRun) {
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({text_reply("too late", 20000)})}});
  Context ctx = Context().with_cancel();
  std::thread canceller([&] {
    for (int i = 0; i < 300 && fake.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto r = client(fake_env(fake))->Chat(ctx, {testing::message("user", "hi")}, {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "claude-code-cli request: cli failed: signal: killed");
  EXPECT_EQ(fake.requests().size(), 1u);  // never retried
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// The environment the CLI process itself got, read from /proc while it runs.
TEST_F(RealClaudeCode, IsolatedEnvironmentReachesTheProcess) {
  testkit::FakeLLM fake(JsonValue{{kRoute, JsonValue::array({text_reply("isolated", 1500)})}});
  std::ofstream(config.path() + "/settings.json")
      << JsonValue{{"env", {{"ANTHROPIC_BASE_URL", fake.base_url()}, {"ANTHROPIC_API_KEY", "sk-ant-test-0123456789"}}}}.dump();
  std::atomic<bool> done = false;
  std::string environ_text;
  std::thread watcher([&] {
    const std::string self = std::to_string(::getpid());
    while (!done && environ_text.empty()) {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const std::size_t close = text.rfind(')');
        std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && text.find("(claude") != std::string::npos) environ_text = slurp(e.path() / "environ");
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ChatOptions options;
  options.ClaudeCodeHarness = ClaudeCodeHarnessOptions{.IsolateEnvironment = true};
  auto r = client({"SECRET_TOKEN=do-not-pass", "LC_ALL=C.UTF-8", "DISABLE_TELEMETRY=0"})
               ->Chat(Context(), {testing::message("user", "hi")}, options);
  done = true;
  watcher.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Content, "isolated");
  std::vector<std::string> got;
  for (std::size_t at = 0; at < environ_text.size();) {
    const std::size_t end = environ_text.find('\0', at);
    got.push_back(environ_text.substr(at, end - at));
    at = end == std::string::npos ? environ_text.size() : end + 1;
  }
  std::vector<std::string> want = base_env;
  want.insert(want.end(), {"LC_ALL=C.UTF-8", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1",
                           "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1"});
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lumetto::vesk::llm
