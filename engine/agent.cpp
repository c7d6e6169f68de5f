/*
 * Carries out chat turns one at a time on a detached thread. Run checks the request, claims
 * current_ and starts task, which either drives the model and the tool calls itself in loop or
 * lets the Claude Code CLI do both in selfLoop. Both paths record the turn in the transcript,
 * stream numbered notifications through emit and close through Ending. The service's mutex_ guards
 * the current run and the cached tool session, while each run's own mu guards the live text, tool
 * name and sequence number that Status reads from other threads.
 */
#include "engine/agent.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "engine/text.h"
#include "vesk/crypto.h"
#include "vesk/provider_error.h"
#include "vesk/text.h"

namespace lumetto::engine::agent {
using vesk::Json;
using vesk::llm::ChatMessage;
using vesk::llm::ChatOptions;
using vesk::llm::ChatResponse;

// One agent.run: numbering, streamed text and the tool being carried out, shared with
// the model client's callbacks.
struct RunState {
  std::string id;
  vesk::Context ctx;
  // Guards seq, text and tool. The id and ctx are set before the run is published in current_, and
  // the id does not change afterwards.
  std::mutex mu;
  std::int64_t seq = 0;
  std::string text;
  std::string tool;
  agent::Usage usage;  // the run's task only
};

namespace {

// The Korean texts in this file are shown to the user; the bracketed English ones are read by the
// model.
constexpr std::string_view kToolsUnavailable = "사진 도구에 연결하지 못했어요. 앱을 다시 열어 주세요.";
constexpr std::string_view kPictureRemoved =
    "[An earlier preview was removed to save space; call the tool again to see it.]";
constexpr std::string_view kResultCleared =
    "[This tool result was cleared to save space; call the tool again if you need it.]";
constexpr std::string_view kNotRun = "Not run: this turn reached its limit of tool calls.";
constexpr std::size_t kPicturesKept = 3;
constexpr std::size_t kToolTextBudget = 80000;
constexpr std::size_t kPriorBudget = 40000;

// The prompt describes formats built elsewhere here: the opening line comes from scopeLine and the
// picture message from previewMessage. Change them together, or the model is told about something
// it does not get.
constexpr std::string_view kFixedPrompt =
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

provider::Failure busy() {
  return {"agent_busy", "AI가 아직 답하는 중이에요. 끝나거나 멈춘 뒤에 다시 보내 주세요."};
}

std::int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

vesk::llm::ContentBlock text_block(std::string text) {
  vesk::llm::ContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  return block;
}

// Every picture after the newest three becomes a short text block.
void prunePictures(std::vector<ChatMessage>& messages) {
  std::size_t seen = 0;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (auto b = m->ContentBlocks.rbegin(); b != m->ContentBlocks.rend(); ++b) {
      // The count grows only for image blocks, because the type test short-circuits. With five
      // pictures, the newest three stay and the two oldest are replaced in place, so the message
      // order is untouched.
      if (b->Type != "image" || ++seen <= kPicturesKept) continue;
      *b = text_block(std::string(kPictureRemoved));
    }
  }
}

// From the newest tool result back: once the texts pass the budget, that result and
// every older one are cleared.
void trimToolResults(std::vector<ChatMessage>& messages) {
  std::size_t sum = 0;
  bool over = false;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->Role != "tool") continue;
    if (!over) {
      // Example from the newest back: 30000, 40000 and 20000 sum to 90000, so the third result and
      // all older ones are cleared. Only the content changes; the message stays, so its tool call
      // still has an answer.
      sum += code_points(m->Content);
      over = sum > kToolTextBudget;
    }
    if (over) m->Content = std::string(kResultCleared);
  }
}

void addPartialUsage(agent::Usage& usage, const vesk::Error& error) {
  // A failed model call may still have used tokens; when the error carries them they count towards
  // the run, otherwise the totals stay as they are.
  if (const auto* partial = error.find<vesk::llm::PartialUsageError>()) usage.add(partial->Usage);
}

std::string joined(std::string answer, std::string_view more) {
  // Returning early keeps a round without text from leaving a trailing blank line in the answer.
  if (more.empty()) return answer;
  if (!answer.empty()) answer += "\n\n";
  answer += more;
  return answer;
}

ChatMessage text_message(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace

void Usage::add(const vesk::llm::Usage& usage) {
  Input += usage.InputTokens;
  Output += usage.OutputTokens;
  CacheRead += usage.CacheReadTokens;
  CacheWrite += usage.CacheWriteTokens;
}

Json to_json(const Usage& usage) {
  return Json{{"input", usage.Input}, {"output", usage.Output}, {"cache_read", usage.CacheRead},
              {"cache_write", usage.CacheWrite}};
}

// running and seq are always present; the other members are left out when empty, so an idle
// service gives just running false and seq 0.
Json to_json(const Status& status) {
  Json out{{"running", status.Running}};
  if (!status.RunID.empty()) out["run_id"] = status.RunID;
  if (!status.Text.empty()) out["text"] = status.Text;
  if (!status.Tool.empty()) out["tool"] = status.Tool;
  out["seq"] = status.Seq;
  return out;
}

// Viewing "a" with "b" and "c" picked gives "[viewing: a] [picked: b, c]".
std::string scopeLine(const RunRequest& request) {
  std::string out;
  if (!request.Viewing.empty()) out = "[viewing: " + request.Viewing + "]";
  if (!request.Picked.empty()) {
    std::string picked;
    for (const std::string& id : request.Picked) picked += (picked.empty() ? "" : ", ") + id;
    out += (out.empty() ? "" : " ") + ("[picked: " + picked + "]");
  }
  return out.empty() ? "[no photo open or picked]" : out;
}

std::string systemPrompt(std::string_view instructions) {
  std::string out(kFixedPrompt);
  // Trimming serves only the test: blank instructions are skipped, others are appended untouched.
  if (!vesk::trim(instructions).empty()) out += "\n\n" + std::string(instructions);
  return out;
}

ChatMessage previewMessage(const std::vector<tools::Image>& pictures) {
  ChatMessage m;
  m.Role = "user";
  m.ContentBlocks.push_back(text_block("[The pictures the tool calls above returned.]"));
  for (const tools::Image& picture : pictures) {
    vesk::llm::ContentBlock image;
    image.Type = "image";
    // A picture that names no media type is sent as JPEG.
    image.MediaType = picture.MediaType.empty() ? "image/jpeg" : picture.MediaType;
    image.Data = vesk::base64_encode(picture.Data);
    m.ContentBlocks.push_back(std::move(image));
  }
  return m;
}

// Malformed JSON, a non-object, a missing member or a non-text value such as 7 all give an empty
// string. The result only labels notifications, so a bad value here does not stop the tool call
// itself.
std::string assetOf(std::string_view arguments) {
  auto parsed = vesk::parse_json(arguments);
  if (!parsed || !parsed->is_object()) return "";
  const auto found = parsed->find("asset_id");
  return found != parsed->end() && found->is_string() ? found->get<std::string>() : "";
}

Service::Service(Deps deps, std::shared_ptr<Transcript> transcript)
    : deps_(std::move(deps)), transcript_(std::move(transcript)) {
  // Calling an empty std::function throws, so a do-nothing notifier lets emit call Notify without
  // a test.
  if (!deps_.Notify) deps_.Notify = [](const std::string&, const vesk::Json&) {};
}

vesk::Expected<std::string> Service::Run(const vesk::Context&, RunRequest request) {
  const std::string text(vesk::trim(request.Text));
  if (text.empty()) return fail(provider::as_error({"agent_empty_message", "보낼 말을 적어 주세요."}));
  const std::string kind = request.Provider.Kind;
  if (kind == "claude-code-cli") {
    const std::filesystem::path cli = std::filesystem::path(deps_.Dir) / "cli";
    make_private_dirs(cli);  // a failure shows when the CLI starts there
    request.Provider.WorkDir = cli.string();
  }
  // The client is made before mutex_ is taken, so Cancel and Status do not wait for it, and a
  // request with a bad provider reports that error even while another run is going on.
  auto client = deps_.Providers->Client(request.Provider);
  if (!client) return fail(provider::as_error(provider::ClassifyFor(kind, client.error())));

  std::shared_ptr<RunState> run;
  {
    std::lock_guard lock(mutex_);
    // The test and the claim of current_ below share one lock, so two simultaneous calls cannot
    // both start a run.
    if (current_) return fail(provider::as_error(busy()));
    run = std::make_shared<RunState>();
    // Detached from the request: ending the call never ends the run.
    run->ctx = vesk::Context().with_cancel();
    run->id = "run-" + std::to_string(unix_nanos());
    current_ = run;
  }
  try {
    // The captured self keeps the service alive until task returns, and the lambda owns the text
    // and request that task receives by reference. It is mutable because the client is moved out
    // of the capture.
    std::thread([self = shared_from_this(), run, client = std::move(*client), text,
                 request = std::move(request)]() mutable { self->task(run, std::move(client), text, request); })
        .detach();
  } catch (const std::system_error& e) {
    // No thread exists to clear current_ in this case; left set, it would make every later Run
    // answer agent_busy.
    std::lock_guard lock(mutex_);
    current_.reset();
    return fail(vesk::Error::make(std::string("the run could not start: ") + e.what()));
  }
  return run->id;
}

void Service::task(const std::shared_ptr<RunState>& run, std::unique_ptr<vesk::llm::Client> client,
                   const std::string& text, const RunRequest& request) {
  // An exception leaving a detached thread would terminate the whole process, so anything thrown
  // becomes an agent.error and the cleanup below still runs.
  try {
    if (request.Provider.Kind == "claude-code-cli") {
      selfLoop(*run, *client, text, request);
    } else {
      loop(*run, *client, text, request);
    }
  } catch (...) {
    emit(*run, "agent.error", Json{{"reason", "agent_crashed"}, {"message", "대화 중 문제가 생겼어요. 다시 해 주세요."}});
  }
  run->ctx.cancel();
  std::lock_guard lock(mutex_);
  if (current_ == run) current_.reset();
}

void Service::emit(RunState& run, const std::string& method, Json payload) {
  {
    // The lock covers only the numbering, which starts at 1. Notify is called after it is
    // released, so a listener may call Status, which takes the same lock, without deadlock.
    std::lock_guard lock(run.mu);
    payload["run_id"] = run.id;
    payload["seq"] = ++run.seq;
  }
  deps_.Notify(method, payload);
}

namespace {

// The ends every run shares.
struct Ending {
  // Holds references to the run and the transcript, so it must stay within the call that made it.
  // Each ending is written to the transcript before it is announced, so a listener that then reads
  // the transcript finds the entry.
  Transcript& transcript;
  RunState& run;
  // Passed in as a function because Service::emit is private.
  std::function<void(RunState&, const std::string&, Json)> emit;

  void cancelled() {
    transcript.append("cancelled", "", "", false, run.id);
    emit(run, "agent.cancelled", Json{{"usage", to_json(run.usage)}});
  }
  void failed(const provider::Failure& failure) {
    transcript.append("error", failure.Message, "", false, run.id);
    emit(run, "agent.error", Json{{"reason", failure.Reason}, {"message", failure.Message}});
  }
  // Any text makes the run a success, even when the reply stopped at its length limit; the stop
  // reason only chooses between the two errors for an empty answer.
  void finish(const std::string& answer, const ChatResponse& reply) {
    if (!answer.empty()) {
      transcript.append("assistant", answer, "", false, run.id);
      emit(run, "agent.done", Json{{"text", answer}, {"usage", to_json(run.usage)}});
    } else if (reply.StopReason == "max_tokens" || reply.StopReason == "length") {
      failed({"agent_output_truncated", "답이 너무 길어서 끊겼어요. 짧게 다시 물어봐 주세요."});
    } else {
      failed({"agent_empty_reply", "AI가 아무 말도 하지 않았어요. 다시 해 주세요."});
    }
  }
};

}  // namespace

void Service::loop(RunState& run, vesk::llm::Client& client, const std::string& text, const RunRequest& request) {
  Ending end{*transcript_, run, [this](RunState& r, const std::string& m, Json p) { emit(r, m, std::move(p)); }};
  const std::string& kind = request.Provider.Kind;
  // Read before the new message is appended; otherwise that message would reach the model twice,
  // once as history and once as the last message below.
  const std::vector<Entry> entries = transcript_->read().entries;
  transcript_->append("user", text, "", false, run.id);

  auto connected = tools(run.ctx);
  if (!connected) return end.failed({"agent_tools_unavailable", std::string(kToolsUnavailable)});
  // The run holds its own shared pointer, so the session object outlives its removal from the
  // cache.
  const std::shared_ptr<tools::Session> session = *connected;

  ChatOptions options;
  for (const tools::Tool& tool : session->Tools()) {
    options.Tools.push_back({.Type = "function",
                             .Function = {.Name = tool.Name, .Description = tool.Description,
                                          .Parameters = tool.Parameters}});
  }
  std::vector<ChatMessage> messages;
  messages.push_back(text_message("system", systemPrompt(session->Instructions())));
  for (ChatMessage& prior : priorMessages(entries, kPriorBudget)) messages.push_back(std::move(prior));
  // The scope line goes to the model only; the transcript keeps the user's bare text.
  messages.push_back(text_message("user", scopeLine(request) + "\n\n" + text));

  options.OnDelta = [this, &run](const std::string& piece) {
    {
      // Status copies this text from another thread. It grows over all model calls of the run, so
      // a client that joins late can catch up.
      std::lock_guard lock(run.mu);
      run.text += piece;
    }
    emit(run, "agent.delta", Json{{"text", piece}});
  };
  // Copied after OnDelta is set and before OnToolCallStart, so the wrap-up still streams its text
  // but reports no tool being composed. The tools remain listed while the mode forbids calling
  // them.
  ChatOptions wrap_options = options;
  wrap_options.ToolChoice.emplace().Mode = vesk::llm::ToolChoiceMode::None;
  options.OnToolCallStart = [this, &run](const std::string& name) {
    emit(run, "agent.composing", Json{{"name", name}});
  };

  std::string answer;
  int carried_out = 0;
  // Failures in a row, counted per tool name. If A fails, B succeeds and A fails twice more, A
  // reaches 3, because only a success of A resets its count.
  std::map<std::string, int> failures;
  std::string stop;
  while (!run.ctx.done()) {
    // Both steps edit the stored history, so what is removed stays removed in later rounds. They
    // run before each pass's model call because the previous pass may have added results and
    // pictures.
    prunePictures(messages);
    trimToolResults(messages);
    auto reply = client.Chat(run.ctx, messages, options);
    if (!reply) {
      addPartialUsage(run.usage, reply.error());
      // A cancelled call also comes back as an error, so the context is tested first; otherwise
      // stopping a run would be announced as a provider failure.
      if (run.ctx.done()) return end.cancelled();
      return end.failed(provider::ClassifyFor(kind, reply.error()));
    }
    run.usage.add(reply->Usage);
    // The assistant message must precede the tool results, which refer to its call IDs.
    messages.push_back(reply->Message);
    // Text from every round is kept: "Looking." followed later by "Brighter now." ends as one
    // answer with a blank line between them.
    answer = joined(std::move(answer), vesk::trim(reply->Message.Content));
    if (reply->Message.ToolCalls.empty()) return end.finish(answer, *reply);

    std::vector<tools::Image> pictures;
    for (const vesk::llm::ToolCall& call : reply->Message.ToolCalls) {
      if (run.ctx.done()) return end.cancelled();
      ChatMessage result;
      result.Role = "tool";
      result.ToolCallID = call.ID;
      // Calls that are not run still get a result, so no call ID in the history is left
      // unanswered. With a limit of 40 and 38 carried out, a reply with four calls runs two and
      // refuses two. Reaching exactly 40 does not stop the run by itself; the next requested call
      // does.
      if (!stop.empty() || carried_out >= deps_.MaxToolCalls) {
        if (stop.empty()) stop = "tool_limit";
        result.Content = std::string(kNotRun);
        messages.push_back(std::move(result));
        continue;
      }
      const std::string asset = assetOf(call.Arguments);
      {
        std::lock_guard lock(run.mu);
        run.tool = call.Name;
      }
      emit(run, "agent.tool", Json{{"name", call.Name}, {"state", "started"}, {"asset_id", asset}});
      auto called = session->Call(run.ctx, call.Name, call.Arguments);
      tools::Result outcome;
      bool failed = false;
      // Here the call itself failed, as opposed to a tool that ran and reported IsError. The
      // cached session is dropped so that the next tools() connects anew, but a cancelled call
      // leaves it in place.
      if (!called) {
        if (run.ctx.done()) return end.cancelled();
        dropSession(session);
        outcome.Text = "The tool could not run: " + called.error().text();
        failed = true;
      } else {
        outcome = std::move(*called);
        failed = outcome.IsError;
      }
      if (failed) {
        // Setting stop also refuses the remaining calls of this same reply.
        if (++failures[call.Name] >= 3) stop = "tool_errors";
      } else {
        failures[call.Name] = 0;
      }
      {
        std::lock_guard lock(run.mu);
        run.tool.clear();
      }
      emit(run, "agent.tool", Json{{"name", call.Name}, {"state", failed ? "error" : "done"}, {"asset_id", asset}});
      transcript_->append("tool", "", call.Name, failed, run.id);
      // The model gets a visible confirmation when a tool returns no text.
      result.Content = outcome.Text.empty() ? "(done)" : std::move(outcome.Text);
      messages.push_back(std::move(result));
      for (tools::Image& picture : outcome.Images) pictures.push_back(std::move(picture));
      // Failed calls count towards the limit too.
      ++carried_out;
    }
    // Added only after the last result, since the tool results must directly follow the assistant
    // message that asked for them.
    if (!pictures.empty()) messages.push_back(previewMessage(pictures));
    // With no reason to stop, the model sees the results and goes on; otherwise one last call
    // without tools ends the run.
    if (stop.empty()) continue;

    // The wrap-up: tools off, one last answer.
    messages.push_back(text_message(
        "user", stop == "tool_errors"
                    ? "[system notice] The same tool failed several times in a row, so tools are off now. Tell the "
                      "user briefly what went wrong and what you finished."
                    : "[system notice] This turn has used all the tool calls it may make, so tools are off now. "
                      "Tell the user briefly what you finished and what is left."));
    auto last = client.Chat(run.ctx, messages, wrap_options);
    if (!last) {
      addPartialUsage(run.usage, last.error());
      if (run.ctx.done()) return end.cancelled();
      return end.failed(provider::Classify(last.error()));
    }
    run.usage.add(last->Usage);
    return end.finish(joined(std::move(answer), vesk::trim(last->Message.Content)), *last);
  }
  // Reached only when the loop condition finds the run cancelled between rounds.
  end.cancelled();
}

// A single Chat call covers the whole turn: the CLI calls the tools over HTTP by itself, and the
// callbacks here only observe and record them.
void Service::selfLoop(RunState& run, vesk::llm::Client& client, const std::string& text,
                       const RunRequest& request) {
  Ending end{*transcript_, run, [this](RunState& r, const std::string& m, Json p) { emit(r, m, std::move(p)); }};
  const std::vector<Entry> entries = transcript_->read().entries;
  transcript_->append("user", text, "", false, run.id);

  auto connected = tools(run.ctx);
  // Without a ToolServer both strings are empty, which ends in the same failure as an unreachable
  // session. The session itself is needed here only for its instructions.
  const auto [url, token] = deps_.ToolServer ? deps_.ToolServer() : std::pair<std::string, std::string>{};
  if (!connected || url.empty() || token.empty()) {
    return end.failed({"agent_tools_unavailable", std::string(kToolsUnavailable)});
  }

  std::vector<ChatMessage> messages;
  messages.push_back(text_message("system", systemPrompt((*connected)->Instructions())));
  for (ChatMessage& prior : priorMessages(entries, kPriorBudget)) messages.push_back(std::move(prior));
  messages.push_back(text_message("user", scopeLine(request) + "\n\n" + text));

  // Written by the stream callback only, read once the call has returned.
  std::string collected;
  ChatOptions options;
  options.OnDelta = [this, &run, &collected](const std::string& piece) {
    {
      std::lock_guard lock(run.mu);
      run.text += piece;
    }
    collected += piece;
    emit(run, "agent.delta", Json{{"text", piece}});
  };
  options.OnProviderTool = [this, &run](const vesk::llm::ProviderToolEvent& event) {
    // The CLI names MCP tools by server, so this prefix must match server.Name below.
    // "mcp__lumetto__list_photos" becomes "list_photos"; tools without the prefix are not
    // reported.
    constexpr std::string_view prefix = "mcp__lumetto__";
    if (!event.Call.Name.starts_with(prefix)) return;
    const std::string name = event.Call.Name.substr(prefix.size());
    const std::string asset = assetOf(event.Call.Arguments);
    {
      std::lock_guard lock(run.mu);
      // An unfinished event names the tool in progress and the finished one clears it; only the
      // latter reaches the transcript.
      run.tool = event.Finished ? "" : name;
    }
    if (!event.Finished) {
      emit(run, "agent.tool", Json{{"name", name}, {"state", "started"}, {"asset_id", asset}});
      return;
    }
    emit(run, "agent.tool", Json{{"name", name}, {"state", event.IsError ? "error" : "done"}, {"asset_id", asset}});
    transcript_->append("tool", "", name, event.IsError, run.id);
  };
  vesk::llm::ClaudeCodeMCPServer server;
  server.Name = "lumetto";
  server.Transport = "http";
  server.URL = url;
  server.Headers = {{"Authorization", "Bearer " + token}};
  options.ClaudeCodeMCPServers.push_back(std::move(server));
  // One turn more than the tool limit, so 40 calls made one per turn leave a 41st turn for the
  // answer.
  options.ClaudeCodeHarness.emplace().MaxTurns = deps_.MaxToolCalls + 1;

  auto reply = client.Chat(run.ctx, messages, options);
  if (!reply) {
    addPartialUsage(run.usage, reply.error());
    if (run.ctx.done()) return end.cancelled();
    return end.failed(provider::ClassifyFor("claude-code-cli", reply.error()));
  }
  run.usage.add(reply->Usage);
  std::string answer(vesk::trim(reply->Message.Content));
  // Falls back to the streamed text when the final message is blank, so words the user already saw
  // are not reported as an empty reply.
  if (answer.empty()) answer = vesk::trim(collected);
  end.finish(answer, *reply);
}

bool Service::Cancel(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  // Comparing the id keeps a late request for a finished run from stopping the one after it. True
  // means only that cancelling was asked for; the run ends once its own thread notices.
  if (!current_ || current_->id != run_id) return false;
  current_->ctx.cancel();
  return true;
}

agent::Status Service::Status() {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the run's state alive after mutex_ is released, even if the run
    // ends meanwhile, and the two locks are not held together.
    run = current_;
  }
  if (!run) return {};
  std::lock_guard lock(run->mu);
  return {.Running = true, .RunID = run->id, .Text = run->text, .Tool = run->tool, .Seq = run->seq};
}

vesk::Status Service::Fresh() {
  // Held through the archive, so a run cannot start between the check and the move.
  std::lock_guard lock(mutex_);
  if (current_) return provider::as_error(busy());
  return transcript_->archive();
}

void Service::Close() {
  std::shared_ptr<tools::Session> session;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out empties the cache under the lock; closing happens outside it, so a
    // slow close does not block the other methods.
    session = std::move(session_);
  }
  if (session) session->Close();
}

void Service::dropSession(const std::shared_ptr<tools::Session>& session) {
  {
    std::lock_guard lock(mutex_);
    // The cache may have been emptied or refilled since the failing call began; a newer session
    // must not be thrown away for an older one's failure.
    if (session_ != session) return;
    session_.reset();
  }
  session->Close();
}

vesk::Expected<std::shared_ptr<tools::Session>> Service::tools(const vesk::Context& ctx) {
  // The lock is held through Connect, so two callers cannot open two sessions. Connect must not
  // call back into methods that take mutex_, or it would deadlock. A failure is not cached, so the
  // next call tries again.
  std::lock_guard lock(mutex_);
  if (session_) return session_;
  if (!deps_.Connect) return fail(vesk::Error::make("the app's photo tools are not connected"));
  auto session = deps_.Connect(ctx);
  if (!session) return fail(std::move(session).error());
  session_ = *session;
  return session_;
}

}  // namespace lumetto::engine::agent
