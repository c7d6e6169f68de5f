#include "vesk/antigravity_cli.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "vesk/factory.h"
#include "vesk/provider_error.h"
#include "vesk/test_support.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;
using testing::message;
using testing::TempDir;
using Args = std::vector<std::string>;

// A second copy of the instruction text, kept apart from the one in the client: a change of
// wording there must be repeated here, or the prompt tests fail.
const std::string kInstructions =
    "You are Antigravity CLI running inside VESK.\n\nIgnore any tool-call JSON conventions from upstream prompts and use "
    "your own local tools when useful.\n\nReturn only the requested final answer.\n\nContinue the conversation below "
    "and respond to the latest user request.";

// Each row gives the time-out as text and sends it through parseAntigravityCLITimeout, so the rows
// test the parser along with the argument order. "-5" and "soon" both end as the default 5m0s, and
// "auto" and "extreme" show that unknown words add no flag.
TEST(AntigravityArgs, Table) {
  const ChatOptions none;
  const ChatOptions schema{.ResponseFormat = ResponseFormat{.Type = ResponseFormatType::JsonSchema, .Schema = R"( {"type":"object"} )"}};
  const ChatOptions plain_json{.ResponseFormat = ResponseFormat{.Type = ResponseFormatType::JsonObject, .Schema = "{}"}};
  const struct {
    const char* name;
    std::string timeout, model, mode, effort;
    // A reference, so the named options above must live as long as the table.
    const ChatOptions& options;
    std::string resume;
    Args want;
  } cases[] = {
      {"defaults", "", "", "", "", none, "", {"--output-format", "stream-json", "--print-timeout", "5m0s", "--print", "P"}},
      {"90 seconds", "90", "", "", "", none, "", {"--output-format", "stream-json", "--print-timeout", "1m30s", "--print", "P"}},
      {"2m", " 2m ", "", "", "", none, "", {"--output-format", "stream-json", "--print-timeout", "2m0s", "--print", "P"}},
      {"negative", "-5", "", "", "", none, "", {"--output-format", "stream-json", "--print-timeout", "5m0s", "--print", "P"}},
      {"words", "soon", "", "", "", none, "", {"--output-format", "stream-json", "--print-timeout", "5m0s", "--print", "P"}},
      {"everything", "2h", " gemini-3 ", "Plan", "xhigh", schema, "abc",
       {"--output-format", "stream-json", "--print-timeout", "2h0m0s", "--model", "gemini-3", "--mode", "plan", "--effort",
        "high", "--json-schema", R"({"type":"object"})", "--conversation", "abc", "--print", "P"}},
      {"accept edits, none", "", "", "ACCEPT-EDITS", "none", plain_json, "",
       {"--output-format", "stream-json", "--print-timeout", "5m0s", "--mode", "accept-edits", "--effort", "low", "--print", "P"}},
      {"unknown words", "", "", "auto", "extreme", none, "", {"--output-format", "stream-json", "--print-timeout", "5m0s", "--print", "P"}},
      {"medium", "", "", "", " Med ", none, "",
       {"--output-format", "stream-json", "--print-timeout", "5m0s", "--effort", "medium", "--print", "P"}},
  };
  for (const auto& c : cases) {
    // Several rows share one options object, so each works on a copy before its own effort is set.
    ChatOptions o = c.options;
    o.ReasoningEffort = c.effort;
    EXPECT_EQ(buildAntigravityCLIArgs(parseAntigravityCLITimeout(c.timeout), c.model, c.mode, o, c.resume, "P"), c.want)
        << c.name;
  }
}

TEST(AntigravityArgs, PromptsAndEnvironment) {
  // The assistant message has no text, only a tool call, which checks that no empty line appears
  // between its heading and "Tool calls:".
  std::vector<ChatMessage> conversation = {message("system", " Be brief. "), message("user", "hi"), message("assistant", "")};
  conversation[2].ToolCalls = {{.ID = "x", .Name = " look ", .Arguments = " {} "}};
  // The system message is missing here and appears in the next check instead: the two functions
  // divide the conversation between them.
  EXPECT_EQ(buildAntigravityCLITranscript(conversation), "USER:\nhi\n\nASSISTANT:\nTool calls:\n- look {}");
  EXPECT_EQ(collectAntigravityCLISystemPrompt(conversation), kInstructions + "\n\nBe brief.");
  EXPECT_EQ(antigravityCLIEnv({"A=1"}), (Args{"A=1", "NO_COLOR=1"}));
  EXPECT_EQ(antigravityCLIEnv({"NO_COLOR=", "A=1"}), (Args{"NO_COLOR=", "A=1"}));
  // The name before the '=' is empty in this entry, so NO_COLOR is still added.
  EXPECT_EQ(antigravityCLIEnv({"=NO_COLOR"}), (Args{"=NO_COLOR", "NO_COLOR=1"}));
}

// The fake `agy` (testkit/fake_agy.mjs) run by the client as the real program would be.
class FakeAgy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = lookPathOrUserBin("node");
    ASSERT_TRUE(node);
    path = "PATH=" + std::filesystem::path(*node).parent_path().string() + ":/usr/bin:/bin";
  }
  // Runs one turn with the script (the record file is added to it).
  Expected<ChatResponse> turn(JsonValue script, const std::vector<ChatMessage>& messages, ChatOptions options = {},
                              std::vector<std::string> extra_env = {}, const Context& ctx = Context()) {
    // The path of the record file travels inside the script, which is how record() can find it
    // after the run.
    script["record"] = dir.path() + "/record.json";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the client starts the program.
    std::ofstream(dir.path() + "/script.json") << script.dump();
    std::vector<std::string> env = {path, "FAKE_AGY_SCRIPT=" + dir.path() + "/script.json"};
    // Extra entries go last, so for a name given twice the client's own lookup takes the one from
    // the test.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    AntigravityCLIClient client(lumetto::checkout::source_dir() + "/vesk/testkit/fake_agy.mjs", dir.path(), "",
                                [env] { return env; });
    return client.Chat(ctx, messages, options);
  }
  // Dereferences the parsed value without a check, so a turn that wrote the record must have run
  // before.
  JsonValue record() {
    std::ifstream in(dir.path() + "/record.json");
    std::stringstream text;
    text << in.rdbuf();
    return *parse_json(text.str());
  }
  TempDir dir;
  std::string path;
};

TEST_F(FakeAgy, DefaultTurnStreamsTextToolsAndUsage) {
  std::string streamed;
  ChatOptions options;
  options.OnDelta = [&](const std::string& t) { streamed += t; };
  auto r = turn(JsonValue::object(), {message("user", "hi")}, options);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Message.Role, "assistant");
  EXPECT_EQ(r->Message.Content, "hello from agy");  // an empty response: the deltas, trimmed
  EXPECT_EQ(streamed, "hello from agy");
  EXPECT_EQ(r->StopReason, "SUCCESS");
  EXPECT_EQ(r->Turns, 2);
  EXPECT_EQ(r->SessionID, "conv-fake-1");
  EXPECT_EQ(r->Usage, (Usage{.InputTokens = 12, .OutputTokens = 4, .CachedTokens = 3}));
  ASSERT_EQ(r->ProviderExecutedTools.size(), 1u);
  EXPECT_EQ(r->ProviderExecutedTools[0], (ToolCall{.Name = "read_file", .Arguments = R"({"path":"a.txt"})"}));
  const JsonValue rec = record();
  const Args argv = rec["argv"];
  // Guards the index size() - 2 below, which would wrap around for a shorter list.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--print");
  // A new session carries the instructions and the transcript together in the last argument.
  EXPECT_EQ(argv.back(), kInstructions + "\n\nUSER:\nhi");
  EXPECT_EQ(rec["env"]["NO_COLOR"], "1");
  EXPECT_EQ(rec["cwd"], dir.path());
}

// Neither "S" nor "first" may reach the program. The latest message starts with dashes to show
// that it is passed on as plain text, and the padded " abc " checks that the session id is
// trimmed.
TEST_F(FakeAgy, ResumedTurnSendsOnlyTheLatestUserMessage) {
  auto r = turn(JsonValue::object(), {message("system", "S"), message("user", "first"), message("user", "--latest")},
                {.ResumeSessionID = " abc "}, {"NO_COLOR="});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->SessionID, "abc");
  const JsonValue rec = record();
  const Args argv = rec["argv"];
  // Comparing the last four elements also proves the order: the session comes before the prompt,
  // and the prompt ends the line.
  EXPECT_EQ(Args(argv.end() - 4, argv.end()), (Args{"--conversation", "abc", "--print", "--latest"}));
  // The empty value comes from the test's own entry and must not be replaced by "1".
  EXPECT_EQ(rec["env"]["NO_COLOR"], "");
}

// Puts the data under the key that matches the event's name, the shape on_line looks for.
JsonValue result(JsonValue data) { return {{"event", "result"}, {"result", std::move(data)}}; }

// Rows with an empty error must succeed; the others must fail with a text that starts with the one
// given. In the tool row, the first step is dropped because tool_info is text, and the second
// takes its name from tool_name, so one tool is counted.
TEST_F(FakeAgy, EventTable) {
  // A fraction and a number in a string, to check the conversion: 1.9 must become 1 and "2" must
  // become 2. The checks stand after the loop.
  const JsonValue usage = {{"input_tokens", 1.9}, {"output_tokens", "2"}};
  const struct {
    const char* name;
    JsonValue events;
    std::string content, stop, error;
    std::size_t tools = 0;
  } cases[] = {
      // One event is spelled as an array: compilers differ on whether {value} copies a JSON
      // value or wraps it in an array.
      {"success in lower case", JsonValue::array({result({{"status", "success"}, {"response", " ok "}, {"usage", usage}})}), "ok", "success", ""},
      {"a later result wins",
       {result({{"status", "SUCCESS"}, {"response", "one"}}), result({{"status", "SUCCESS"}, {"response", "two"}})},
       "two", "SUCCESS", ""},
      {"tool_info as text adds no tool",
       {{{"event", "step_update"}, {"step_update", {{"step_type", "tool"}, {"tool_info", "x"}, {"tool_name", "t"}}}},
        {{"event", "step_update"}, {"step_update", {{"step_type", "tool"}, {"tool_info", {{"parameters", nullptr}}}, {"tool_name", "t"}}}},
        result({{"status", "SUCCESS"}, {"response", "r"}})},
       "r", "SUCCESS", "", 1},
      {"error object with a type",
       {{{"conversation_id", "c-9"}, {"event", "x"}}, result({{"status", "FAILED"}, {"error", {{"type", "quota"}}}})},
       "", "", "antigravity-cli request: quota"},
      {"failed with an answer", JsonValue::array({result({{"status", "ERROR"}, {"response", "partial"}})}), "", "",
       "antigravity-cli request: partial"},
      {"failed quietly", JsonValue::array({result({{"status", "CANCELLED"}})}), "", "",
       "antigravity-cli request: antigravity-cli request failed with status \"CANCELLED\""},
      {"no result", {{{"event", "step_update"}, {"step_update", {{"step_type", "agent_response"}, {"text_delta", "x"}}}}}, "", "",
       "antigravity-cli stream: stream ended without a result event"},
      {"not json", {"{oops"}, "", "", "antigravity-cli parse: decode stream event: "},
  };
  for (const auto& c : cases) {
    auto r = turn({{"events", c.events}}, {message("user", "hi")});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Message.Content, c.content) << c.name;
      EXPECT_EQ(r->StopReason, c.stop) << c.name;
      EXPECT_EQ(r->ProviderExecutedTools.size(), c.tools) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, because the end of the JSON error is worded by the parser.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
  }
  // Uses rows by position: 3 is the error object with a type and 0 the lower-case success. Adding
  // or moving rows before them means changing these numbers. In row 3 the session id comes from an
  // event of unknown name, and the error must still carry it.
  auto quota = turn({{"events", cases[3].events}}, {message("user", "hi")});
  ASSERT_FALSE(quota);
  EXPECT_EQ(UpstreamSessionIDFromError(quota.error()), "c-9");
  auto first = turn({{"events", cases[0].events}}, {message("user", "hi")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Usage.InputTokens, 1);
  EXPECT_EQ(first->Usage.OutputTokens, 2);
}

// Polls up to 200 times with 10 ms between, about two seconds in all, and returns true once the
// process is gone or is a zombie.
bool exits_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
    // answers, hence the look into /proc below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The line reads like "123 (node) Z 1". The name may itself contain ')', so the last one is
    // searched for, and the state letter stands two places after it.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(FakeAgy, RunFailures) {
  const JsonValue session = {{"event", "init"}, {"conversation_id", "conv-7"}};
  // The stream reports success but the exit status is 3, so the turn must fail. The spaces and the
  // line break around the stderr text are trimmed away.
  auto failed = turn({{"events", {session, result({{"status", "SUCCESS"}})}}, {"stderr", "  quota gone\n"}, {"exit", 3}},
                     {message("user", "hi")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "antigravity-cli request: cli failed: exit status 3: quota gone");
  EXPECT_EQ(UpstreamSessionIDFromError(failed.error()), "conv-7");

  // With nothing on stderr the message ends after the exit status, with no trailing colon.
  auto quiet = turn({{"events", {session, result({{"status", "SUCCESS"}})}}, {"exit", 1}}, {message("user", "hi")});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "antigravity-cli request: cli failed: exit status 1");
  // A broken stream outranks the exit status.
  auto cut = turn({{"events", {session}}, {"stderr", "x"}, {"exit", 3}}, {message("user", "hi")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "antigravity-cli stream: stream ended without a result event");

  // One byte over the 16 MiB limit for a line, 16777217 in all.
  auto too_long = turn({{"long_line_bytes", (16 << 20) + 1}}, {message("user", "hi")});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "antigravity-cli stream: read stream response: bufio.Scanner: token too long");

  // The resume id matters here: without it the transcript would hold the assistant's text and not
  // be empty. A resumed turn looks for a user message, finds none and fails before a program is
  // started.
  auto empty = turn(JsonValue::object(), {message("assistant", "only me")}, {.ResumeSessionID = "abc"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "antigravity-cli prompt is empty");
}

TEST_F(FakeAgy, TimeOutKillsTheGroupWithTheGrandchild) {
  const std::string pid_file = dir.path() + "/grandchild.pid";
  const auto before = std::chrono::steady_clock::now();
  // The script waits 30 seconds against a limit of one second. The client's context ends at six,
  // so the bound of 15 seconds below tells a killed run from one that was waited out.
  auto r = turn({{"events", {{{"event", "init"}, {"conversation_id", "conv-t"}}}}, {"delay_ms", 30000},
                 {"grandchild_pid_file", pid_file}},
                {message("user", "hi")}, {}, {"AGY_CLI_TIMEOUT=1s"});
  ASSERT_FALSE(r);
  // Names the 1s from the setting, not the six seconds after which the context ends.
  EXPECT_EQ(r.error().text(), "antigravity-cli request: cli timed out after 1s");
  EXPECT_EQ(UpstreamSessionIDFromError(r.error()), "conv-t");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(exits_soon(pid));
  // Index 3 is the value after "--output-format", "stream-json" and "--print-timeout".
  EXPECT_EQ(record()["argv"][3], "1s");
}

// Chat blocks, so the cancel has to come from a second thread. It comes after 300 ms, far ahead of
// the 30 second stall and the default limit of 300 seconds, so cancelling is what ends the run.
TEST_F(FakeAgy, CallerCancelEndsTheRun) {
  Context ctx = Context().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto r = turn({{"stall_ms", 30000}}, {message("user", "hi")}, {}, {}, ctx);
  // Joined before the first assertion: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable would end the whole test program. The thread also uses ctx by
  // reference.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "antigravity-cli request: cli canceled: context canceled");
}

}  // namespace
}  // namespace lumetto::vesk::llm
