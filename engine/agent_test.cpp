// Runs through the C interface: the fake Anthropic service scripts the model's
// replies (tool_use included) and captures every request, the real tool server or
// the SDK one carries out the calls, and every notification is recorded.
#include "engine/agent.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app.h"
#include "engine/lumetto_engine.h"
#include "engine/test_support.h"
#include "vesk/request.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::engine::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::Json;
using vesk::JsonValue;

// --- The model's replies as Anthropic event streams. ---

struct Call {
  std::string name;
  std::string input;  // the partial_json text
};

struct Turn {
  std::vector<std::string> text;  // streamed pieces
  std::vector<Call> calls;
  std::string stop = "end_turn";
  int input = 10;
  int output = 5;
  int cache_read = 0;
};

std::string event(const std::string& name, const Json& data) {
  return "event: " + name + "\ndata: " + vesk::encode_json(data) + "\n\n";
}

JsonValue reply_of(const Turn& turn) {
  std::string body = event("message_start", Json{{"type", "message_start"},
                                                 {"message",
                                                  {{"id", "msg"},
                                                   {"role", "assistant"},
                                                   {"usage",
                                                    {{"input_tokens", turn.input},
                                                     {"cache_read_input_tokens", turn.cache_read}}}}}});
  int index = 0;
  if (!turn.text.empty()) {
    body += event("content_block_start",
                  Json{{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const std::string& piece : turn.text) {
      body += event("content_block_delta", Json{{"type", "content_block_delta"},
                                                {"index", index},
                                                {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    body += event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const Call& call : turn.calls) {
    body += event("content_block_start",
                  Json{{"type", "content_block_start"},
                       {"index", index},
                       {"content_block",
                        {{"type", "tool_use"}, {"id", "call_" + std::to_string(index)}, {"name", call.name}, {"input", Json::object()}}}});
    body += event("content_block_delta", Json{{"type", "content_block_delta"},
                                              {"index", index},
                                              {"delta", {{"type", "input_json_delta"}, {"partial_json", call.input}}}});
    body += event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  body += event("message_delta", Json{{"type", "message_delta"},
                                      {"delta", {{"stop_reason", turn.stop}}},
                                      {"usage", {{"output_tokens", turn.output}}}});
  body += event("message_stop", Json{{"type", "message_stop"}});
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"chunks", JsonValue::array({{{"data", body}}})}};
}

JsonValue routes_of(const std::vector<Turn>& turns) {
  JsonValue replies = JsonValue::array();
  for (const Turn& turn : turns) replies.push_back(reply_of(turn));
  return JsonValue{{"POST /v1/messages", replies}};
}

// --- The C host. ---

struct Heard {
  std::string method;
  JsonValue params;
};

std::mutex heard_mutex;
std::condition_variable heard_changed;
std::vector<Heard> heard;

void record(const char* method, const char* params) {
  {
    std::lock_guard lock(heard_mutex);
    heard.push_back({method, *vesk::parse_json(params)});
  }
  heard_changed.notify_all();
}

std::string call_engine(const Json& request) {
  char* reply = LumettoEngineCall(vesk::encode_json(request).c_str());
  std::string out = reply;
  LumettoEngineFreeCString(reply);
  return out;
}

JsonValue call(const std::string& method, Json params = Json::object()) {
  return *vesk::parse_json(call_engine(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
}

bool final_method(const std::string& method) {
  return method == "agent.done" || method == "agent.error" || method == "agent.cancelled";
}

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    LumettoEngineStop();
    {
      std::lock_guard lock(heard_mutex);
      heard.clear();
    }
    LumettoEngineSetNotifyCallback(record);
    home_ = testing::private_folder("engine-agent");
    saved_ = vesk::settings();
    ASSERT_EQ(LumettoEngineStart(home_.c_str()), 0);
  }
  void TearDown() override {
    LumettoEngineStop();
    LumettoEngineSetNotifyCallback(nullptr);
    vesk::set_settings(saved_);
    fs::remove_all(home_);
  }

  void serve_model(const vesk::testkit::FakeLLM& fake) {
    vesk::Settings s = saved_;
    s.anthropic_origin = fake.base_url();
    vesk::set_settings(s);
  }
  void configure(const std::string& url, const std::string& token) {
    ASSERT_EQ(call("engine.configure", Json{{"mcp_url", url}, {"mcp_token", token}})["result"]["ok"], true);
  }
  static Json run_params(const std::string& text) {
    return Json{{"text", text},
                {"provider", {{"kind", "anthropic"}, {"model", "claude-haiku-4-5"}, {"key", "sk-ant-test-key-0001"}}}};
  }
  std::string start_run(Json params) {
    JsonValue reply = call("agent.run", std::move(params));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"]["run_id"].get<std::string>() : "";
  }
  // Waits (bounded) for a notification that `until` accepts.
  Heard wait_for(const std::function<bool(const Heard&)>& until) {
    std::unique_lock lock(heard_mutex);
    std::size_t seen = 0;
    Heard found;
    const bool ok = heard_changed.wait_for(lock, 60s, [&] {
      for (; seen < heard.size(); ++seen) {
        if (until(heard[seen])) {
          found = heard[seen];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no such notification";
    return found;
  }
  // The run's notifications once it has ended and the service is idle again.
  std::vector<Heard> finished() {
    wait_for([](const Heard& h) { return final_method(h.method); });
    for (int i = 0; i < 2000 && call("agent.status")["result"]["running"] == true; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(heard_mutex);
    return heard;
  }
  JsonValue history() { return call("agent.history")["result"]["entries"]; }

  fs::path home_;
  vesk::Settings saved_;
};

std::vector<JsonValue> model_requests(const vesk::testkit::FakeLLM& fake) {
  std::vector<JsonValue> out;
  for (const auto& r : fake.requests()) out.push_back(*vesk::parse_json(r.body));
  return out;
}

// A message's text: its content text, or that of its first block.
std::string text_of(const JsonValue& message) {
  const JsonValue& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  const JsonValue& first = content[0];
  return first.contains("text") ? first["text"].get<std::string>() : first.value("content", "");
}

std::vector<std::string> methods(const std::vector<Heard>& notes) {
  std::vector<std::string> out;
  for (const Heard& h : notes) out.push_back(h.method);
  return out;
}

std::vector<std::string> tool_states(const std::vector<Heard>& notes) {
  std::vector<std::string> out;
  for (const Heard& h : notes) {
    if (h.method == "agent.tool") {
      out.push_back(h.params["name"].get<std::string>() + ":" + h.params["state"].get<std::string>() + ":" +
                    h.params["asset_id"].get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> roles(const JsonValue& entries) {
  std::vector<std::string> out;
  for (const JsonValue& e : entries) out.push_back(e["role"].get<std::string>() + (e.contains("tool") ? ":" + e["tool"].get<std::string>() : ""));
  return out;
}

const std::string kFixedPrompt =
    "You are the assistant inside Lumetto, a photo app on the user's Mac. The user is talking to\n"
    "you in the app's chat panel, not in another AI app, and sees each photo change as you make it.\n"
    "Answer in the user's language and keep replies short.\n"
    "\n"
    "Each user message starts with a line saying which photo is open in the viewer and which photos\n"
    "are picked in the gallery: \"this photo\" is the open one, \"these\" are the picked ones. If\n"
    "neither says which photo the user means, ask or use list_photos.\n"
    "\n"
    "You see photos only through the tools. The pictures a tool returns are shown to you in the\n"
    "message right after its result. Look before you change anything, look at the result after,\n"
    "and say in plain words what you changed and why.";

TEST_F(AgentRun, TwoTurnsStreamCallAToolAndEndWithTheAnswerAndUsage) {
  testing::RealToolServer server;
  vesk::testkit::FakeLLM fake(routes_of({
      {.text = {"Let me ", "look."}, .calls = {{"list_photos", R"({"asset_id":"a-1"})"}}, .input = 100, .output = 7, .cache_read = 3},
      {.text = {"Two photos."}, .input = 120, .output = 4},
  }));
  serve_model(fake);
  configure(server.url(), server.token());
  Json params = run_params("  which photos?  ");
  params["viewing"] = "v-1";
  params["picked"] = Json::array({"p-1", "p-2"});
  const std::string id = start_run(params);
  ASSERT_TRUE(id.starts_with("run-"));
  const std::vector<Heard> notes = finished();

  EXPECT_EQ(methods(notes), (std::vector<std::string>{"agent.delta", "agent.delta", "agent.composing", "agent.tool",
                                                      "agent.tool", "agent.delta", "agent.done"}));
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].params["run_id"], id);
    EXPECT_EQ(notes[i].params["seq"], i + 1);
  }
  EXPECT_EQ(notes[2].params["name"], "list_photos");
  EXPECT_EQ(tool_states(notes), (std::vector<std::string>{"list_photos:started:a-1", "list_photos:done:a-1"}));
  EXPECT_EQ(vesk::encode_json(Json(notes.back().params)),
            R"({"run_id":")" + id + R"(","seq":7,"text":"Let me look.\n\nTwo photos.","usage":{"cache_read":3,"cache_write":0,"input":220,"output":11}})");

  const std::vector<JsonValue> sent = model_requests(fake);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tools"].size(), 27u);
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  const std::string system = sent[0]["system"][0]["text"];
  EXPECT_TRUE(system.starts_with(kFixedPrompt + "\n\n")) << system;
  EXPECT_GT(system.size(), kFixedPrompt.size() + 2);
  EXPECT_EQ(sent[0]["messages"].size(), 1u);
  EXPECT_EQ(text_of(sent[0]["messages"][0]), "[viewing: v-1] [picked: p-1, p-2]\n\nwhich photos?");
  const JsonValue& result = sent[1]["messages"][2]["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_NE(result["content"].get<std::string>().find("a.jpg"), std::string::npos);

  EXPECT_EQ(roles(history()), (std::vector<std::string>{"user", "tool:list_photos", "assistant"}));
  EXPECT_EQ(history()[0]["text"], "which photos?");
  EXPECT_EQ(call("agent.status")["result"], (JsonValue{{"running", false}, {"seq", 0}}));

  // The next run sees this one as earlier conversation.
  vesk::testkit::FakeLLM next(routes_of({{.text = {"Yes."}}}));
  serve_model(next);
  start_run(run_params("again"));
  finished();
  const JsonValue messages = model_requests(next)[0]["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(text_of(messages[0]), "which photos?");
  EXPECT_EQ(text_of(messages[1]), "Let me look.\n\nTwo photos.");
}

TEST_F(AgentRun, StopsAtFortyCallsAndWrapsUpWithoutTools) {
  testing::RealToolServer server;
  std::vector<Call> many(38, Call{"list_photos", "{}"});
  vesk::testkit::FakeLLM fake(routes_of({
      {.calls = many},
      {.text = {"Half."}, .calls = std::vector<Call>(5, Call{"list_photos", "{}"})},
      {.text = {"I listed them."}},
  }));
  serve_model(fake);
  configure(server.url(), server.token());
  start_run(run_params("list a lot"));
  const std::vector<Heard> notes = finished();
  EXPECT_EQ(notes.back().method, "agent.done");
  EXPECT_EQ(notes.back().params["text"], "Half.\n\nI listed them.");
  EXPECT_EQ(tool_states(notes).size(), 80u);

  const std::vector<JsonValue> sent = model_requests(fake);
  ASSERT_EQ(sent.size(), 3u);
  const JsonValue& wrap = sent[2];
  EXPECT_EQ(wrap["tool_choice"], (JsonValue{{"type", "none"}}));
  EXPECT_EQ(wrap["tools"].size(), 27u);
  const JsonValue& messages = wrap["messages"];
  // Two results, three refusals, then the notice.
  std::vector<std::string> last_results;
  for (std::size_t i = messages.size() - 6; i < messages.size() - 1; ++i) {
    last_results.push_back(text_of(messages[i]).substr(0, 8));
  }
  EXPECT_EQ(last_results[2], "Not run:");
  EXPECT_EQ(text_of(messages[messages.size() - 2]), "Not run: this turn reached its limit of tool calls.");
  EXPECT_NE(last_results[1], "Not run:");
  EXPECT_EQ(text_of(messages.back()),
            "[system notice] This turn has used all the tool calls it may make, so tools are off now. Tell the user "
            "briefly what you finished and what is left.");
  EXPECT_EQ(roles(history()).size(), 42u);  // user, 40 tools, assistant
}

TEST_F(AgentRun, ThreeFailuresInARowOfOneToolStopTheTools) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  vesk::testkit::FakeLLM fake(routes_of({
      {.calls = {{"flaky", R"({"fail":true,"asset_id":"p1"})"}, {"pictures", "{}"}, {"flaky", "[1]"},
                 {"flaky", "{}"}, {"flaky", R"({"fail":true})"}, {"flaky", R"({"fail":true})"}}},
      {.calls = {{"flaky", R"({"fail":true})"}, {"pictures", "{}"}}},
      {.text = {"It kept failing."}},
  }));
  serve_model(fake);
  configure(server.url(), "sdk-token-123456");
  start_run(run_params("try"));
  const std::vector<Heard> notes = finished();
  EXPECT_EQ(notes.back().params["text"], "It kept failing.");
  EXPECT_EQ(tool_states(notes), (std::vector<std::string>{
                                    "flaky:started:p1", "flaky:error:p1", "pictures:started:", "pictures:done:",
                                    "flaky:started:", "flaky:error:", "flaky:started:", "flaky:done:",
                                    "flaky:started:", "flaky:error:", "flaky:started:", "flaky:error:",
                                    "flaky:started:", "flaky:error:"}));
  const std::vector<JsonValue> sent = model_requests(fake);
  ASSERT_EQ(sent.size(), 3u);
  const JsonValue& second = sent[1]["messages"];
  // flaky [1], then flaky {} with an empty result.
  EXPECT_TRUE(text_of(second[4]).starts_with("the arguments are not a JSON object: "));
  EXPECT_EQ(text_of(second[5]), "(done)");
  const JsonValue& wrap = sent[2]["messages"];
  EXPECT_EQ(text_of(wrap[wrap.size() - 2]), "Not run: this turn reached its limit of tool calls.");
  EXPECT_EQ(text_of(wrap.back()),
            "[system notice] The same tool failed several times in a row, so tools are off now. Tell the user briefly "
            "what went wrong and what you finished.");
  EXPECT_EQ(sent[2]["tool_choice"], (JsonValue{{"type", "none"}}));
  const JsonValue entries = history();
  EXPECT_EQ(entries[1], (JsonValue{{"role", "tool"}, {"tool", "flaky"}, {"error", true}, {"run_id", notes[0].params["run_id"]},
                                   {"at", entries[1]["at"]}}));
}

// A call that fails (not a tool result marked as an error) is told to the model, drops
// the cached session, and the run goes on with the one it began with.
TEST_F(AgentRun, ACallThatFailsDropsTheSessionForTheNextRun) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  vesk::testkit::FakeLLM fake(routes_of({
      {.text = {"One."}},
      {.calls = {{"broken", R"({"asset_id":"p1"})"}, {"pictures", "{}"}}},
      {.text = {"It broke."}},
      {.text = {"Three."}},
  }));
  serve_model(fake);
  configure(server.url(), "sdk-token-123456");
  const auto handshakes = [&] {
    int n = 0;
    for (const JsonValue& r : server.requests()) n += r["rpc"] == "initialize";
    return n;
  };
  start_run(run_params("one"));
  EXPECT_EQ(finished().back().params["text"], "One.");
  {
    std::lock_guard lock(heard_mutex);
    heard.clear();
  }
  start_run(run_params("two"));
  const std::vector<Heard> notes = finished();
  EXPECT_EQ(notes.back().params["text"], "It broke.");
  EXPECT_EQ(tool_states(notes), (std::vector<std::string>{"broken:started:p1", "broken:error:p1", "pictures:started:",
                                                          "pictures:done:"}));
  EXPECT_EQ(handshakes(), 1);
  const JsonValue told = model_requests(fake)[2]["messages"];
  EXPECT_EQ(text_of(told[told.size() - 3]), "The tool could not run: calling \"tools/call\": the tool broke");
  EXPECT_EQ(text_of(told[told.size() - 2]), "a\nb");

  start_run(run_params("three"));
  finished();
  EXPECT_EQ(handshakes(), 2);
  const JsonValue entries = history();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[3], (JsonValue{{"role", "tool"}, {"tool", "broken"}, {"error", true}, {"run_id", notes[0].params["run_id"]},
                                   {"at", entries[3]["at"]}}));
}

int count_blocks(const JsonValue& messages, const std::string& type, const std::string& text = "") {
  int n = 0;
  for (const JsonValue& m : messages) {
    if (!m["content"].is_array()) continue;
    for (const JsonValue& b : m["content"]) {
      if (b["type"] == type && (text.empty() || b.value("text", "") == text)) ++n;
    }
  }
  return n;
}

TEST_F(AgentRun, KeepsTheThreeNewestPicturesAndClearsTheOldestLongResults) {
  testing::SdkToolServer server("sdk-token-123456", "sse");
  const Call picture{"pictures", "{}"};
  const Call long_text{"long", R"({"n":24000})"};
  vesk::testkit::FakeLLM fake(routes_of({
      {.calls = {picture, picture, picture}},
      {.calls = {picture, picture}},
      {.calls = {long_text}},
      {.calls = {long_text}},
      {.calls = {long_text}},
      {.calls = {long_text}},
      {.text = {"Seen."}},
  }));
  serve_model(fake);
  configure(server.url(), "sdk-token-123456");
  start_run(run_params("look"));
  EXPECT_EQ(finished().back().method, "agent.done");
  const std::vector<JsonValue> sent = model_requests(fake);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(count_blocks(sent[1]["messages"], "image"), 3);
  EXPECT_EQ(count_blocks(sent[2]["messages"], "image"), 3);
  EXPECT_EQ(count_blocks(sent[2]["messages"], "text",
                         "[An earlier preview was removed to save space; call the tool again to see it.]"),
            2);
  EXPECT_EQ(count_blocks(sent[2]["messages"], "text", "[The pictures the tool calls above returned.]"), 2);

  const auto long_results = [](const JsonValue& request) {
    std::vector<std::size_t> sizes;
    for (const JsonValue& m : request["messages"]) {
      if (!m["content"].is_array()) continue;
      const JsonValue& b = m["content"][0];
      if (b["type"] == "tool_result" && b["content"] != "a\nb") sizes.push_back(engine::code_points(b["content"].get<std::string>()));
    }
    return sizes;
  };
  EXPECT_EQ(long_results(sent[5]), (std::vector<std::size_t>{24000, 24000, 24000}));
  EXPECT_EQ(long_results(sent[6]), (std::vector<std::size_t>{81, 81, 81, 81, 81, 81, 24000, 24000, 24000}));
  bool cleared = false;
  for (const JsonValue& m : sent[6]["messages"]) {
    if (m["content"].is_array() && m["content"][0].value("content", "") ==
                                       "[This tool result was cleared to save space; call the tool again if you need it.]") {
      cleared = true;
    }
  }
  EXPECT_TRUE(cleared);
}

TEST_F(AgentRun, CancelDuringASlowCallDropsItAndEndsCancelled) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  vesk::testkit::FakeLLM fake(routes_of({{.text = {"Working."}, .calls = {{"slow", "{}"}, {"pictures", "{}"}}}}));
  serve_model(fake);
  configure(server.url(), "sdk-token-123456");
  const std::string id = start_run(run_params("slowly"));
  wait_for([](const Heard& h) { return h.method == "agent.tool"; });
  // Cancelled only once the server has the call, so that there is a request to drop.
  const auto server_has_call = [&] {
    for (const JsonValue& r : server.requests()) {
      if (r["rpc"] == "tools/call") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !server_has_call(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server_has_call());

  const JsonValue status = call("agent.status")["result"];
  EXPECT_EQ(status, (JsonValue{{"running", true}, {"run_id", id}, {"text", "Working."}, {"tool", "slow"}, {"seq", 4}}));
  JsonValue busy = call("agent.run", run_params("more"));
  EXPECT_EQ(busy["error"]["data"]["reason"], "agent_busy");
  EXPECT_EQ(busy["error"]["message"], "AI가 아직 답하는 중이에요. 끝나거나 멈춘 뒤에 다시 보내 주세요.");
  EXPECT_EQ(call("agent.new")["error"]["data"]["reason"], "agent_busy");
  EXPECT_EQ(call("agent.cancel", Json{{"run_id", "run-1"}})["result"]["cancelled"], false);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("agent.cancel", Json{{"run_id", id}})["result"]["cancelled"], true);
  const std::vector<Heard> notes = finished();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(methods(notes), (std::vector<std::string>{"agent.delta", "agent.composing", "agent.composing", "agent.tool",
                                                      "agent.cancelled"}));
  EXPECT_EQ(notes.back().params["usage"]["input"], 10);
  EXPECT_EQ(roles(history()), (std::vector<std::string>{"user", "cancelled"}));
  for (int i = 0; i < 1000 && server.dropped().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.dropped(), (std::vector<std::string>{"tools/call"}));
  EXPECT_EQ(call("agent.cancel", Json{{"run_id", id}})["result"]["cancelled"], false);
}

TEST_F(AgentRun, EndsWithoutTextAsTruncatedOrEmptyUnlessEarlierTextStands) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  struct Row {
    std::string name;
    std::vector<Turn> turns;
    std::string method;
    std::string reason_or_text;
  };
  const std::vector<Row> rows = {
      {"max_tokens", {{.stop = "max_tokens"}}, "agent.error", "agent_output_truncated"},
      {"nothing", {{}}, "agent.error", "agent_empty_reply"},
      {"earlier text", {{.text = {"Done so far."}, .calls = {{"pictures", "{}"}}}, {.stop = "max_tokens"}}, "agent.done",
       "Done so far."},
  };
  configure(server.url(), "sdk-token-123456");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(heard_mutex);
      heard.clear();
    }
    vesk::testkit::FakeLLM fake(routes_of(row.turns));
    serve_model(fake);
    start_run(run_params("go"));
    const Heard last = finished().back();
    EXPECT_EQ(last.method, row.method);
    EXPECT_EQ(last.params.value(row.method == "agent.done" ? "text" : "reason", ""), row.reason_or_text);
  }
  const JsonValue entries = history();
  EXPECT_EQ(entries[1], (JsonValue{{"role", "error"}, {"text", "답이 너무 길어서 끊겼어요. 짧게 다시 물어봐 주세요."},
                                   {"run_id", entries[0]["run_id"]}, {"at", entries[1]["at"]}}));
}

TEST_F(AgentRun, AFailedModelCallEndsWithItsClassifiedFailure) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  JsonValue routes = routes_of({{.calls = {{"pictures", "{}"}}}});
  routes["POST /v1/messages"].push_back(
      {{"status", 401}, {"body", R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}});
  vesk::testkit::FakeLLM fake(routes);
  serve_model(fake);
  configure(server.url(), "sdk-token-123456");
  start_run(run_params("go"));
  const std::vector<Heard> notes = finished();
  EXPECT_EQ(methods(notes), (std::vector<std::string>{"agent.composing", "agent.tool", "agent.tool", "agent.error"}));
  const std::string message = "키가 맞지 않거나 이 모델을 쓸 수 없는 키예요. AI 서비스에서 키와 모델을 확인해 주세요.";
  EXPECT_EQ(notes.back().params["reason"], "provider_auth_failed");
  EXPECT_EQ(notes.back().params["message"], message);
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(roles(history()), (std::vector<std::string>{"user", "tool:pictures", "error"}));
  EXPECT_EQ(history()[2]["text"], message);
}

// The head of a reply, one block started (a text block, or a tool call of `tool`).
std::string stream_start(const std::string& tool = "") {
  const Json block = tool.empty() ? Json{{"type", "text"}, {"text", ""}}
                                  : Json{{"type", "tool_use"}, {"id", "call_0"}, {"name", tool}, {"input", Json::object()}};
  return event("message_start", Json{{"type", "message_start"},
                                     {"message", {{"id", "msg"}, {"role", "assistant"}, {"usage", {{"input_tokens", 10}}}}}}) +
         event("content_block_start", Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
}
std::string text_delta(const std::string& piece) {
  return event("content_block_delta", Json{{"type", "content_block_delta"}, {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}
std::string stream_end() {
  return event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}}) +
         event("message_delta", Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                     {"usage", {{"output_tokens", 5}}}}) +
         event("message_stop", Json{{"type", "message_stop"}});
}
JsonValue streamed(JsonValue chunks, JsonValue repeat = nullptr) {
  JsonValue reply{{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"chunks", std::move(chunks)}};
  if (!repeat.is_null()) reply["repeat"] = std::move(repeat);
  return JsonValue{{"POST /v1/messages", JsonValue::array({reply})}};
}

std::size_t streamed_bytes(const std::vector<Heard>& notes) {
  std::size_t bytes = 0;
  for (const Heard& h : notes) {
    if (h.method == "agent.delta") bytes += h.params["text"].get<std::string>().size();
  }
  return bytes;
}

TEST_F(AgentRun, AReplyPastItsSizeLimitEndsAsAFailedReply) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  configure(server.url(), "sdk-token-123456");
  const std::string piece(4096, 'a');
  const struct {
    std::string name;
    std::string start;
    std::string delta;
  } rows[] = {
      {"text", stream_start(), text_delta(piece)},
      {"tool arguments", stream_start("pictures"),
       event("content_block_delta", Json{{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(heard_mutex);
      heard.clear();
    }
    // 8 MiB of one reply.
    vesk::testkit::FakeLLM fake(streamed(JsonValue::array({{{"data", row.start}}}),
                                         JsonValue{{"data", row.delta}, {"count", 2048}}));
    serve_model(fake);
    start_run(run_params("go"));
    const std::vector<Heard> notes = finished();
    EXPECT_EQ(notes.back().method, "agent.error");
    EXPECT_EQ(notes.back().params.value("reason", ""), "provider_failed");
    EXPECT_EQ(notes.back().params.value("message", ""), "AI 서비스 요청이 실패했어요.");
    EXPECT_LE(streamed_bytes(notes), vesk::llm::kMaxReplyText + piece.size());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(history().back()["role"], "error");
  }
}

TEST_F(AgentRun, AStreamGoneSilentEndsAsATimeOutAndASlowOneGoesOn) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  configure(server.url(), "sdk-token-123456");
  vesk::Settings s = saved_;
  s.stream_stall = 500ms;
  vesk::set_settings(s);
  {
    // Slower in all than the stall limit, never silent that long.
    JsonValue chunks = JsonValue::array({{{"data", stream_start()}}});
    for (int i = 0; i < 6; ++i) chunks.push_back({{"data", text_delta("slow ")}, {"delay_ms", 250}});
    chunks.push_back({{"data", stream_end()}});
    vesk::testkit::FakeLLM fake(streamed(chunks));
    s.anthropic_origin = fake.base_url();
    vesk::set_settings(s);
    start_run(run_params("go"));
    const Heard last = finished().back();
    EXPECT_EQ(last.method, "agent.done");
    EXPECT_EQ(last.params.value("text", ""), "slow slow slow slow slow slow");
  }
  {
    std::lock_guard lock(heard_mutex);
    heard.clear();
  }
  // One delta, then silence.
  vesk::testkit::FakeLLM fake(streamed(JsonValue::array(
      {{{"data", stream_start() + text_delta("Hello")}}, {{"data", stream_end()}, {"delay_ms", 60000}}})));
  s.anthropic_origin = fake.base_url();
  vesk::set_settings(s);
  const auto started = std::chrono::steady_clock::now();
  start_run(run_params("go"));
  const std::vector<Heard> notes = finished();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(methods(notes), (std::vector<std::string>{"agent.delta", "agent.error"}));
  EXPECT_EQ(notes.back().params.value("reason", ""), "provider_timeout");
  EXPECT_EQ(notes.back().params.value("message", ""), "AI 서비스가 너무 오래 답하지 않았어요. 다시 해 주세요.");
}

TEST_F(AgentRun, CancelEndsASilentStream) {
  testing::SdkToolServer server("sdk-token-123456", "json");
  configure(server.url(), "sdk-token-123456");
  vesk::testkit::FakeLLM fake(streamed(JsonValue::array(
      {{{"data", stream_start() + text_delta("Hello")}}, {{"data", stream_end()}, {"delay_ms", 60000}}})));
  serve_model(fake);
  const std::string id = start_run(run_params("go"));
  wait_for([](const Heard& h) { return h.method == "agent.delta"; });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("agent.cancel", Json{{"run_id", id}})["result"]["cancelled"], true);
  const std::vector<Heard> notes = finished();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(notes.back().method, "agent.cancelled");
}

TEST_F(AgentRun, RefusesEmptyTextAndEndsWithoutToolsWhenNotConfigured) {
  vesk::testkit::FakeLLM fake(routes_of({{.text = {"unused"}}}));
  serve_model(fake);
  JsonValue empty = call("agent.run", run_params(" \n\t "));
  EXPECT_EQ(empty["error"]["data"]["reason"], "agent_empty_message");
  EXPECT_EQ(history().size(), 0u);

  start_run(run_params("hello"));
  const std::vector<Heard> notes = finished();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].params["reason"], "agent_tools_unavailable");
  EXPECT_EQ(notes[0].params["message"], "사진 도구에 연결하지 못했어요. 앱을 다시 열어 주세요.");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(roles(history()), (std::vector<std::string>{"user", "error"}));
}

// --- The service itself, for what the C host cannot make happen. ---

class NoTools : public tools::Session {
 public:
  vesk::Expected<tools::Result> Call(const vesk::Context&, const std::string&, const std::string&) override {
    return tools::Result{};
  }
  vesk::Status Close() override { return {}; }
  const std::string& Instructions() const override { return instructions_; }
  const std::vector<tools::Tool>& Tools() const override { return tools_; }

 private:
  std::string instructions_;
  std::vector<tools::Tool> tools_;
};

class Throwing : public vesk::llm::Client {
 public:
  vesk::Expected<vesk::llm::ChatResponse> Chat(const vesk::Context&, const std::vector<vesk::llm::ChatMessage>&,
                                               const vesk::llm::ChatOptions& options) override {
    options.OnDelta("half");
    throw std::runtime_error("boom");
  }
};

TEST(AgentService, AFaultInsideTheRunEndsItAsCrashedWithoutATranscriptEntry) {
  const fs::path dir = testing::private_folder("engine-crash");
  auto source = std::make_shared<provider::Source>(provider::New());
  source->factory = [](const vesk::llm::ProviderOptions&) -> vesk::Expected<std::unique_ptr<vesk::llm::Client>> {
    return std::unique_ptr<vesk::llm::Client>(std::make_unique<Throwing>());
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> notes;
  auto service = std::make_shared<Service>(
      Deps{.Providers = source,
           .Connect = [](const vesk::Context&) -> vesk::Expected<std::shared_ptr<tools::Session>> {
             return std::shared_ptr<tools::Session>(std::make_shared<NoTools>());
           },
           .ToolServer = {},
           .Notify = [&](const std::string& method, const Json& payload) {
             std::lock_guard lock(mu);
             notes.emplace_back(method, payload);
             changed.notify_all();
           },
           .Dir = dir.string(),
           .MaxToolCalls = 40},
      std::make_shared<Transcript>(dir.string()));
  auto id = service->Run(vesk::Context(), RunRequest{.Text = "hi", .Viewing = "", .Picked = {},
                                                     .Provider = {.Kind = "anthropic", .Model = "m", .Key = "k"}});
  ASSERT_TRUE(id);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return notes.size() == 2; }));
    EXPECT_EQ(notes[1].first, "agent.error");
    EXPECT_EQ(vesk::encode_json(notes[1].second),
              R"({"reason":"agent_crashed","message":"대화 중 문제가 생겼어요. 다시 해 주세요.","run_id":")" + *id +
                  R"(","seq":2})");
  }
  for (int i = 0; i < 2000 && service->Status().Running; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(service->Status().Running);
  std::vector<std::string> written;
  for (const Entry& e : service->transcript()->read().entries) written.push_back(e.Role);
  EXPECT_EQ(written, (std::vector<std::string>{"user"}));
  fs::remove_all(dir);
}

TEST(AgentText, ScopeLinesAssetsAndPrompts) {
  const auto scope = [](std::string viewing, std::vector<std::string> picked) {
    return scopeLine(RunRequest{.Text = "", .Viewing = std::move(viewing), .Picked = std::move(picked), .Provider = {}});
  };
  EXPECT_EQ(scope("", {}), "[no photo open or picked]");
  EXPECT_EQ(scope("v", {}), "[viewing: v]");
  EXPECT_EQ(scope("", {"a"}), "[picked: a]");
  for (auto [arguments, asset] : std::vector<std::pair<std::string, std::string>>{
           {R"({"asset_id":"x"})", "x"}, {R"({"asset_id":5})", ""}, {"[1]", ""}, {"not json", ""}, {"", ""}}) {
    EXPECT_EQ(assetOf(arguments), asset) << arguments;
  }
  EXPECT_EQ(systemPrompt(" \n "), kFixedPrompt);
  EXPECT_EQ(systemPrompt(" Use tools. "), kFixedPrompt + "\n\n Use tools. ");
  const vesk::llm::ChatMessage preview = previewMessage({{"", "\xff\xd8"}, {"image/png", "p"}});
  ASSERT_EQ(preview.ContentBlocks.size(), 3u);
  EXPECT_EQ(preview.ContentBlocks[1].MediaType, "image/jpeg");
  EXPECT_EQ(preview.ContentBlocks[1].Data, "/9g=");
  EXPECT_EQ(preview.ContentBlocks[2].MediaType, "image/png");
}

}  // namespace
}  // namespace lumetto::engine::agent
