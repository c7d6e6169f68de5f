/*
 * Runs Claude Code output through the stream reader and checks both what it hands over while
 * reading and the response or error it returns at the end. Most tests go through read(), which
 * wires the callbacks to a Seen record, feeds the bytes in pieces and then calls Finish. Expected
 * text, tool events, usage and session are compared against that record. The inputs are recorded
 * or hand-written files for whole turns and inline lines for edge cases. The last test drives the
 * reader directly, because it has to pass Finish an error of the output itself.
 */
#include "vesk/claude_code_stream.h"

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "vesk/files.h"
#include "vesk/provider_error.h"

namespace lumetto::vesk::llm {
namespace {

std::string fixture(const std::string& name) {
  return *read_file(lumetto::checkout::source_dir() + "/vesk/testdata/claude_code/" + name);
}

// What a read hands to the caller, in order.
struct Seen {
  // Kept piece by piece, not joined, so a test can see which delta carries the separator between
  // two texts.
  std::vector<std::string> deltas;
  std::vector<std::string> tool_events;  // "start id name args" / "done id error? result"
  int activity = 0;
  ClaudeCodeStreamResult result;
};

// A `piece` of 0 feeds the output in one call, any other value in slices of that many bytes. The
// Activity hook is replaced by the counter here, so one set by the caller has no effect; Dispatch
// and Observe pass through. `options` is declared before the reader because the reader keeps a
// reference to it.
Seen read(std::string_view output, std::size_t piece = 0, ClaudeCodeStreamHooks hooks = {}) {
  Seen seen;
  ChatOptions options;
  options.OnDelta = [&](const std::string& d) { seen.deltas.push_back(d); };
  options.OnProviderTool = [&](const ProviderToolEvent& e) {
    seen.tool_events.push_back(e.Finished ? "done " + e.Call.ID + (e.IsError ? " error " : " ") + e.Result
                                          : "start " + e.Call.ID + " " + e.Call.Name + " " + e.Call.Arguments);
  };
  hooks.Activity = [&] { ++seen.activity; };
  ClaudeCodeStreamReader reader(options, std::move(hooks));
  // The step cannot be 0: with `piece` 0 it is the whole size, and an empty output skips the loop.
  // Ten bytes in pieces of 7 give offsets 0 and 7, the second slice clipped to 3 bytes.
  for (std::size_t at = 0; at < output.size(); at += piece ? piece : output.size()) {
    // The returned false can be ignored: a failed reader drops later bytes, and Finish still
    // reports the error.
    reader.Feed(output.substr(at, piece ? piece : output.size()));
  }
  seen.result = reader.Finish();
  return seen;
}

TEST(ClaudeCodeStream, AWholeTurn) {
  const std::string turn = fixture("turn.jsonl");
  // The outcome must not depend on where the output is cut. Single bytes split every line and also
  // the Korean letters, which take several bytes each in UTF-8.
  for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
    const Seen seen = read(turn, piece);
    SCOPED_TRACE(piece);
    ASSERT_FALSE(seen.result.Err) << seen.result.Err.text();
    const ChatResponse& r = seen.result.Response;
    EXPECT_EQ(r.Message.Role, "assistant");
    EXPECT_EQ(r.Message.Content, "사진을 밝게 할게요.\n  다 됐어요.");  // blocks joined bare, events by a line feed
    // Deltas go out as they arrive, with a blank line put before the second text and its trailing
    // blanks kept. The final content differs: one line feed between the texts and the end trimmed.
    EXPECT_EQ(seen.deltas, (std::vector<std::string>{"사진을 밝게 할게요.", "\n\n  다 됐어요.  "}));
    EXPECT_EQ(seen.tool_events,
              (std::vector<std::string>{
                  R"(start toolu_01 mcp__lumetto__edit_photo {"asset":"a\u003c1\u003e","ops":[{"op":"exposure","value":0.4}]})",
                  "done toolu_01 version 3 saved\npreview ready"}));
    // The result's usage and cost win over the messages'; no breakdown then.
    EXPECT_EQ(r.Usage, (Usage{.InputTokens = 320, .OutputTokens = 26, .CacheReadTokens = 160,
                              .CacheWriteTokens = 40, .CostUSD = 0.0421}));
    EXPECT_TRUE(r.usage_by_model.empty());
    EXPECT_EQ(r.Turns, 2);
    EXPECT_EQ(r.StopReason, "end_turn");
    EXPECT_EQ(r.SessionID, "4d1c-sess");
    ASSERT_EQ(r.ProviderExecutedTools.size(), 1u);
    EXPECT_EQ(r.ProviderExecutedTools[0].Name, "mcp__lumetto__edit_photo");
    EXPECT_EQ(seen.activity, 6);
  }
}

TEST(ClaudeCodeStream, WithoutAResultTheMessagesAreSummedByModel) {
  const Seen seen = read(fixture("killed.jsonl"));
  ASSERT_FALSE(seen.result.Err);
  const ChatResponse& r = seen.result.Response;
  // A later count for the same message replaces the earlier one. The total below is therefore 17 +
  // 9 = 26 output tokens; adding the 3 as well would give 29.
  const Usage sonnet{.InputTokens = 120, .OutputTokens = 17, .CacheWriteTokens = 40};  // 3 then 17: once
  const Usage haiku{.InputTokens = 200, .OutputTokens = 9, .CacheReadTokens = 160};
  EXPECT_EQ(r.Usage, (Usage{.InputTokens = 320, .OutputTokens = 26, .CacheReadTokens = 160, .CacheWriteTokens = 40}));
  EXPECT_EQ(r.usage_by_model,
            (std::map<std::string, Usage>{{"claude-haiku-4-5", haiku}, {"claude-sonnet-4-5", sonnet}}));
  // The turn count comes with the result event, so without one it stays 0.
  EXPECT_EQ(r.Turns, 0);
  EXPECT_EQ(seen.activity, 5);  // the blank lines at the end do not count
}

// Recorded from the real CLI against the fake API (testdata/claude_code/record.mjs):
// one turn of a text and a tool use (one message id, so its usage counts once),
// the CLI's run of the tool, and a closing text from a second model.
TEST(ClaudeCodeStream, RecordedFromTheRealCLI) {
  const Usage sonnet{.InputTokens = 120, .OutputTokens = 3, .CacheWriteTokens = 40};
  const Usage haiku{.InputTokens = 200, .OutputTokens = 9, .CacheReadTokens = 160};
  // Its 40 output tokens differ from the 3 + 9 = 12 of the messages, so each case shows which
  // source the usage came from. The input and cache counts agree in both.
  const Usage result{.InputTokens = 320, .OutputTokens = 40, .CacheReadTokens = 160, .CacheWriteTokens = 40,
                     .CostUSD = 0.0017580000000000002};
  struct Case {
    const char* name;
    std::string file;
    bool cut_before_result;
    // When false, no Dispatch hook is set and the control lines reach the reader, which must give
    // the same response as when they are taken away.
    bool dispatch_control;
    std::string tool_start;
    std::string tool_done;
    std::string session;
    Usage usage;
    std::map<std::string, Usage> by_model;
    std::int64_t turns;
    // Counted inside the Dispatch hook, hence 0 in the cases that set none, even if the file holds
    // control frames.
    int control_frames;
  };
  const std::string print_session = "9eacffb5-95c9-4627-9d62-688032c70a91";
  const std::string control_session = "981c6be4-4b5a-449f-9c87-d0d9d6c753ad";
  const std::string read_start = R"(start toolu_01 Read {"file_path":"/tmp/claude-record/note.txt"})";
  // Ends in a tab on purpose of the check: tool results are passed on untrimmed, unlike the final
  // text.
  const std::string read_done = "done toolu_01 1\tbrighten by 0.4\n2\t";
  const std::string write_start =
      R"(start toolu_01 Write {"content":"bright\n","file_path":"/tmp/claude-record/done.txt"})";
  const std::string write_done =
      "done toolu_01 File created successfully at: /tmp/claude-record/done.txt (file state is current in your "
      "context \u2014 no need to Read it back)";
  const Case cases[] = {
      {"print mode: the result's usage wins", "recorded_print.jsonl", false, false, read_start, read_done,
       print_session, result, {}, 2, 0},
      {"print mode cut before the result: the messages by model", "recorded_print.jsonl", true, false, read_start,
       read_done, print_session,
       {.InputTokens = 320, .OutputTokens = 12, .CacheReadTokens = 160, .CacheWriteTokens = 40},
       {{"claude-haiku-4-5", haiku}, {"claude-sonnet-4-5", sonnet}}, 0, 0},
      {"control mode, frames taken by the dispatcher", "recorded_control.jsonl", false, true, write_start,
       write_done, control_session, result, {}, 2, 2},
      {"control mode, frames left to the reader", "recorded_control.jsonl", false, false, write_start, write_done,
       control_session, result, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lines = fixture(c.file);
    // Keeps the line feed that ends the line before the result and drops everything after it. If
    // the marker were absent, npos + 1 would wrap to 0 and the emptied output would fail the
    // checks below.
    if (c.cut_before_result) lines.resize(lines.find("\n{\"duration_api_ms\"") + 1);
    int control_frames = 0;
    // Built anew for each case, since the hooks are moved into read() and the lambda refers to
    // this round's counter.
    ClaudeCodeStreamHooks hooks;
    if (c.dispatch_control) {
      hooks.Dispatch = [&](std::string_view line) {
        // The hook sees the raw line before the reader decodes it, so it has to parse the line
        // itself. An event without a type yields "" and is left to the reader.
        const bool control = parse_json(line)->value("type", "").starts_with("control_");
        control_frames += control;
        return control;
      };
    }
    // Pieces of 4093 bytes end without regard to line ends, so lines have to be put together
    // across calls.
    const Seen seen = read(lines, 4093, std::move(hooks));
    ASSERT_FALSE(seen.result.Err) << seen.result.Err.text();
    const ChatResponse& r = seen.result.Response;
    EXPECT_EQ(r.Message.Content, "메모를 볼게요.\n사진을 밝게 할게요.");
    EXPECT_EQ(seen.deltas, (std::vector<std::string>{"메모를 볼게요.", "\n\n사진을 밝게 할게요."}));
    EXPECT_EQ(seen.tool_events, (std::vector<std::string>{c.tool_start, c.tool_done}));
    EXPECT_EQ(r.Usage, c.usage);
    EXPECT_EQ(r.usage_by_model, c.by_model);
    EXPECT_EQ(r.Turns, c.turns);
    EXPECT_EQ(r.SessionID, c.session);
    EXPECT_EQ(control_frames, c.control_frames);
  }
}

TEST(ClaudeCodeStream, EdgeCases) {
  struct Case {
    const char* name;
    std::string lines;
    std::string content;
    std::vector<std::string> tool_events;
    // Compared as a prefix, so an entry ending in "decode stream event: " leaves the JSON parser's
    // own wording open.
    std::string error;  // the error's text, when the read fails
    Usage usage;
    std::string session;
  };
  // One byte over the limit before the braces are added around it. The blanks sit inside the
  // braces, so trimming cannot shorten the line, and since it is valid JSON only its length can
  // make it fail.
  const std::string big(ClaudeCodeStreamReader::kMaxLine + 1, ' ');
  // Some rows turn on small details. With input_tokens "x", which is no number, the count comes
  // from inputTokens, whose "12" is read as 12, and 4.9 output tokens are truncated to 4. A second
  // result for t1 gives no event, because the first one already settled that call. After "not
  // json" the result event that follows is not read.
  const Case cases[] = {
      {"result text when no assistant text",
       R"({"type":"result","result":"  done  ","session_id":" s9 "})", "done", {}, "", {}, "s9"},
      {"a tool use without id is listed but not announced; unknown results are ignored",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":null},{"type":"tool_use","id":"t2","name":"  "}]}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":"x"}]}})",
       "", {}, "", {}, ""},
      {"a failed tool and a string result",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"denied","is_error":true}]}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})",
       "", {"start t1 Bash {}", "done t1 error denied"}, "", {}, ""},
      {"counts under other spellings and in text form",
       R"({"type":"result","usage":{"inputTokens":"12","input_tokens":"x","outputTokens":4.9,"cacheReadTokens":2,"cacheCreationInputTokens":1},"total_cost_usd":"0.5","num_turns":"3"})",
       "", {}, "", {.InputTokens = 12, .OutputTokens = 4, .CacheReadTokens = 2, .CacheWriteTokens = 1, .CostUSD = 0.5}, ""},
      {"null and system events change nothing", "null\n{\"type\":\"system\",\"subtype\":\"init\"}\n{\"type\":7}",
       "", {}, "", {}, ""},
      {"an error result with no text",
       R"({"type":"result","is_error":true,"result":" ","session_id":"s1","usage":{"output_tokens":5}})",
       "", {}, "claude-code-cli request: claude-code-cli request failed", {.OutputTokens = 5}, "s1"},
      {"an error result with its text",
       R"({"type":"result","is_error":true,"result":"Credit balance is too low"})", "", {},
       "claude-code-cli request: Credit balance is too low", {}, ""},
      {"is_error only as a boolean",
       R"({"type":"result","is_error":"true","result":"fine"})", "fine", {}, "", {}, ""},
      {"a line that is not JSON keeps what was spent",
       R"({"type":"assistant","session_id":"s2","message":{"id":"m","model":"x","usage":{"output_tokens":3},"content":[]}})"
       "\nnot json\n{\"type\":\"result\"}",
       "", {}, "claude-code-cli parse: decode stream event: ", {.OutputTokens = 3}, "s2"},
      {"a line that is JSON but no object", "[1,2]", "", {}, "claude-code-cli parse: decode stream event: json: cannot unmarshal array into an event object", {}, ""},
      {"a line over 1 MiB", "{\"type\":\"result\",\"session_id\":\"s3\"}\n{" + big + "}", "", {},
       "claude-code-cli stream: read stream response: bufio.Scanner: token too long", {}, "s3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = read(c.lines);
    const ChatResponse& r = seen.result.Response;
    if (c.error.empty()) {
      ASSERT_FALSE(seen.result.Err) << seen.result.Err.text();
      EXPECT_EQ(r.Message.Content, c.content);
    } else {
      ASSERT_TRUE(seen.result.Err);
      EXPECT_EQ(seen.result.Err.text().substr(0, c.error.size()), c.error);
      ASSERT_NE(seen.result.Err.find<ProviderError>(), nullptr);
      EXPECT_EQ(seen.result.Err.find<ProviderError>()->Provider, "claude-code-cli");
      EXPECT_TRUE(r.Message.Content.empty());
      EXPECT_TRUE(r.ProviderExecutedTools.empty());
    }
    // From here on failed reads are checked too: tokens and session seen before the error must
    // survive it. The row with "not json" still reports 3 output tokens and session s2.
    EXPECT_EQ(seen.tool_events, c.tool_events);
    EXPECT_EQ(r.Usage, c.usage);
    EXPECT_EQ(r.SessionID, c.session);
  }
}

TEST(ClaudeCodeStream, TheDispatcherTakesControlFramesBeforeTheObserver) {
  const std::string lines =
      "{\"type\":\"control_request\",\"request_id\":\"r1\"}\n"
      "  {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}  \n"
      "{\"type\":\"control_response\"}\n";
  std::vector<std::string> dispatched, observed;
  ClaudeCodeStreamHooks hooks;
  hooks.Dispatch = [&](std::string_view line) {
    // Copied into a string, because the view only borrows the bytes of the line.
    dispatched.emplace_back(line);
    return line.find("control_") != std::string_view::npos;
  };
  hooks.Observe = [&](const JsonValue& event) { observed.push_back(event.value("type", "")); };
  // Pieces of 5 bytes split the control lines as well, yet the dispatcher must get whole lines.
  const Seen seen = read(lines, 5, std::move(hooks));
  ASSERT_FALSE(seen.result.Err);
  EXPECT_EQ(seen.result.Response.Message.Content, "hi");
  ASSERT_EQ(dispatched.size(), 3u);
  EXPECT_EQ(dispatched[1].front(), '{');  // trimmed
  EXPECT_EQ(observed, std::vector<std::string>{"assistant"});
  // Lines taken by the dispatcher count as activity too: 3 here, though only one event was
  // observed.
  EXPECT_EQ(seen.activity, 3);
}

TEST(ClaudeCodeStream, AFailedOutputKeepsTheSession) {
  ChatOptions options;
  ClaudeCodeStreamReader reader(options);
  // The second line is left half written. Finish must report the failure of the output and not a
  // decoding error for this fragment.
  reader.Feed("{\"type\":\"system\",\"session_id\":\"s4\"}\n{\"type\":\"assi");
  const auto result = reader.Finish(Error::make("read |0: bad file descriptor"));
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err.text(), "claude-code-cli stream: read stream response: read |0: bad file descriptor");
  EXPECT_EQ(result.Err.find<ProviderError>()->Operation, "stream");
  EXPECT_EQ(result.Response.SessionID, "s4");
}

}  // namespace
}  // namespace lumetto::vesk::llm
