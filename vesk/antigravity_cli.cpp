/*
 * Runs one chat turn as a child process and turns its output into a response. Chat builds the
 * prompt, the arguments and the environment, then hands each chunk of output to an
 * antigravityCLIStream, which splits it into lines and gathers text, tool calls, usage and the
 * session id. Finish must come after the last Feed, and its result goes with the exit status to
 * antigravityCLIRunError, which picks the one error to report. The free functions hold no state,
 * so the tests call several of them directly.
 */
#include "vesk/antigravity_cli.h"

#include <charconv>
#include <limits>

#include "vesk/claude_code_stream.h"
#include "vesk/duration.h"
#include "vesk/factory.h"
#include "vesk/files.h"
#include "vesk/provider_error.h"
#include "vesk/runner.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAntigravityKind = "antigravity-cli";

Error antigravity_error(std::string_view operation, Error cause) {
  ProviderError e;
  e.Provider = kAntigravityKind;
  e.Operation = operation;
  e.Cause = std::move(cause);
  return make_provider_error(std::move(e));
}

// The last matching entry wins, so {"A=1", "A=2"} gives "2" for "A". A missing name and an empty
// value both give an empty string, which the timeout and mode parsers read as unset.
std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

// The member when it is a string, trimmed; else empty.
std::string text_of(const JsonValue* object, std::string_view name) {
  // A null object is accepted because on_line passes its payload here even when the event has
  // none.
  if (!object || !object->is_object()) return {};
  const JsonValue* v = member(*object, name);
  return v && v->is_string() ? std::string(trim(v->get_ref<const std::string&>())) : std::string();
}

}  // namespace

Expected<std::string> FindAntigravityCLIPath() {
  return findCLIPath(kAntigravityKind, "AGY_CLI_PATH", "agy", "Antigravity CLI");
}

// A blank work_dir becomes ".", and an empty environment source is replaced by processEnvironment,
// so Chat can call environment_ without a check.
AntigravityCLIClient::AntigravityCLIClient(std::string cli_path, std::string work_dir, std::string model,
                                           EnvironmentSource environment)
    : cliPath_(std::move(cli_path)),
      workDir_(trim(work_dir).empty() ? "." : std::string(trim(work_dir))),
      model_(trim(model)),
      environment_(environment ? std::move(environment) : processEnvironment) {}

Expected<std::unique_ptr<AntigravityCLIClient>> NewAntigravityCLIClient(std::string_view work_dir, std::string_view model,
                                                                        EnvironmentSource environment) {
  auto path = FindAntigravityCLIPath();
  if (!path) return fail(std::move(path).error());
  return std::make_unique<AntigravityCLIClient>(*path, std::string(work_dir), std::string(model), std::move(environment));
}

// An unknown word gives an empty string, which makes buildAntigravityCLIArgs leave out the flag:
// "Plan" gives "plan", "auto" gives nothing.
std::string resolveAntigravityCLIMode(std::string_view mode) {
  const std::string m = trim_lower(mode);
  return m == "plan" || m == "accept-edits" ? m : std::string();
}

// Folds the accepted spellings into three levels. "none" still asks for "low" rather than dropping
// the flag; only unlisted words such as "extreme" give an empty string and leave the choice to the
// program.
std::string resolveAntigravityCLIEffort(std::string_view effort) {
  const std::string e = trim_lower(effort);
  if (e == "low" || e == "min" || e == "minimal" || e == "none") return "low";
  if (e == "med" || e == "medium") return "medium";
  if (e == "high" || e == "xhigh" || e == "veryhigh" || e == "very-high" || e == "very_high") return "high";
  return {};
}

std::vector<std::string> buildAntigravityCLIArgs(std::chrono::nanoseconds timeout, std::string_view model,
                                                 std::string_view mode, const ChatOptions& options,
                                                 std::string_view resume, std::string_view prompt) {
  std::vector<std::string> args = {"--output-format", "stream-json"};
  if (timeout > 0ns) args.insert(args.end(), {"--print-timeout", format_duration(timeout)});
  if (!trim(model).empty()) args.insert(args.end(), {"--model", std::string(trim(model))});
  if (const std::string m = resolveAntigravityCLIMode(mode); !m.empty()) args.insert(args.end(), {"--mode", m});
  if (const std::string e = resolveAntigravityCLIEffort(options.ReasoningEffort); !e.empty()) {
    args.insert(args.end(), {"--effort", e});
  }
  // Only a JsonSchema format with a non-blank schema adds the flag; a JsonObject format adds
  // nothing here, even if its Schema is filled.
  if (options.ResponseFormat && options.ResponseFormat->Type == ResponseFormatType::JsonSchema &&
      !trim(options.ResponseFormat->Schema).empty()) {
    args.insert(args.end(), {"--json-schema", std::string(trim(options.ResponseFormat->Schema))});
  }
  if (!resume.empty()) args.insert(args.end(), {"--conversation", std::string(resume)});
  // The prompt is the last element and a single one, with no quoting added, so line breaks and a
  // leading "--" reach the program unchanged.
  args.insert(args.end(), {"--print", std::string(prompt)});
  return args;
}

// Writes each turn as an upper-case role heading, its trimmed text and its tool calls. System
// messages are left out because collectAntigravityCLISystemPrompt carries them, and messages with
// a blank role are dropped.
std::string buildAntigravityCLITranscript(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const ChatMessage& m : messages) {
    const std::string role = trim_lower(m.Role);
    if (role.empty() || role == "system") continue;
    out += upper(role) + ":\n";
    if (const std::string_view content = trim(m.Content); !content.empty()) out += std::string(content) + "\n";
    if (!m.ToolCalls.empty()) {
      out += "Tool calls:\n";
      for (const ToolCall& call : m.ToolCalls) {
        out += "- " + std::string(trim(call.Name));
        if (const std::string_view a = trim(call.Arguments); !a.empty()) out += " " + std::string(a);
        out += "\n";
      }
    }
    out += "\n";
  }
  // Trimming removes the blank line after the last turn. A list with only system messages
  // therefore gives an empty string, which Chat rejects.
  return std::string(trim(out));
}

std::string collectAntigravityCLISystemPrompt(const std::vector<ChatMessage>& messages) {
  std::string out =
      "You are Antigravity CLI running inside VESK.\n\nIgnore any tool-call JSON conventions from upstream prompts and "
      "use your own local tools when useful.\n\nReturn only the requested final answer.\n\nContinue the conversation "
      "below and respond to the latest user request.";
  for (const ChatMessage& m : messages) {
    if (trim_lower(m.Role) == "system" && !trim(m.Content).empty()) out += "\n\n" + std::string(trim(m.Content));
  }
  return out;
}

std::vector<std::string> antigravityCLIEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    // The whole name before the first '=' must be NO_COLOR. "NO_COLOR=" counts as set, so the
    // caller's empty value is kept, while "=NO_COLOR" does not count.
    if (eq != 0 && eq != std::string::npos && std::string_view(entry).substr(0, eq) == "NO_COLOR") return out;
  }
  out.push_back("NO_COLOR=1");
  return out;
}

std::chrono::nanoseconds parseAntigravityCLITimeout(std::string_view raw) {
  constexpr std::chrono::nanoseconds fallback = 300s;
  const std::string_view text = trim(raw);
  if (text.empty()) return fallback;
  // A text that parses as a duration is settled here: "0s" or "-5s" goes straight to the fallback
  // and is not tried again as whole seconds.
  if (auto d = parse_duration(text)) return *d > 0ns ? *d : fallback;
  std::int64_t seconds = 0;
  const char* end = text.data() + text.size();
  // from_chars does not accept a leading '+', so it is stepped over. The test of ptr against end
  // refuses trailing characters, as in "90x".
  auto [ptr, ec] = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), end, seconds);
  if (ec != std::errc() || ptr != end || seconds <= 0) return fallback;
  // The result is counted in nanoseconds in 64 bits, so the largest whole number of seconds that
  // converts is 9223372036; one more takes the fallback.
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000'000) return fallback;
  return std::chrono::seconds(seconds);
}

bool isAntigravityCLISuccess(std::string_view status) { return trim_lower(status) == "success"; }

// Needs tool_info to be an object, even if tool_name is present beside it. The name inside
// tool_info is preferred and tool_name is the fallback; with neither, the step adds no call. Null
// or missing parameters leave Arguments unset.
std::optional<ToolCall> antigravityCLIToolCall(const JsonValue& data) {
  const JsonValue* info = member(data, "tool_info");
  if (!info || !info->is_object()) return std::nullopt;
  std::string name = text_of(info, "name");
  if (name.empty()) name = text_of(&data, "tool_name");
  if (name.empty()) return std::nullopt;
  ToolCall call;
  call.Name = std::move(name);
  if (const JsonValue* params = member(*info, "parameters"); params && !params->is_null()) {
    call.Arguments = encode_json(*params);
  }
  return call;
}

Usage extractAntigravityCLIUsage(const JsonValue* usage) {
  Usage u;
  if (!usage || !usage->is_object()) return u;
  u.InputTokens = asInt({member(*usage, "input_tokens")});
  u.OutputTokens = asInt({member(*usage, "output_tokens")});
  u.CachedTokens = asInt({member(*usage, "cache_read_tokens")});
  return u;
}

// Returns an empty string when nothing usable is found, which lets on_line fall back to the answer
// and then to the status.
std::string antigravityCLIErrorMessage(const JsonValue* error) {
  if (!error) return {};
  if (error->is_string()) return std::string(trim(error->get_ref<const std::string&>()));
  if (!error->is_object()) return {};
  std::string message = text_of(error, "message");
  return message.empty() ? text_of(error, "type") : message;
}

// The options are held by reference, so they must outlive the stream.
antigravityCLIStream::antigravityCLIStream(const ChatOptions& options)
    : options_(options), lines_(kMaxLine, kStartBuffer) {}

void antigravityCLIStream::Feed(std::string_view bytes) {
  if (error_) return;
  // on_line sets error_ before it returns false. The check of error_ keeps that more precise error
  // from being replaced by a general read error.
  if (Status s = lines_.Feed(bytes, [this](std::string_view line) { return on_line(line); }); s && !error_) {
    error_ = antigravity_error("stream", errorf("read stream response: %w", s));
  }
}

// Handles one event. Returning false stops the reading, and error_ is then set; blank lines and
// unknown events return true.
bool antigravityCLIStream::on_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.empty()) return true;
  auto parsed = parse_json(line);
  // Valid JSON that is not an object, such as [1], is turned into a failure here so that it takes
  // the same "parse" path as broken JSON.
  if (parsed && !parsed->is_object()) {
    parsed = fail(Error::make(format("json: cannot unmarshal %s into an event object", parsed->type_name())));
  }
  if (!parsed) {
    error_ = antigravity_error("parse", errorf("decode stream event: %w", parsed.error()));
    return false;
  }
  const JsonValue& event = *parsed;
  const std::string name = text_of(&event, "event");
  // The payload sits under a key equal to the event's name: {"event":"result","result":{...}}. A
  // payload that is not an object counts as missing, so such a result has an empty status and
  // fails.
  const JsonValue* data = name.empty() ? nullptr : member(event, name);
  if (data && !data->is_object()) data = nullptr;
  std::string session = text_of(&event, "conversation_id");
  if (session.empty()) session = text_of(data, "conversation_id");
  // The id is taken from any event, known or not, and the latest non-empty one stays. A later
  // failure can then still name the session.
  if (!session.empty()) sessionID_ = session;

  if (name == "result") {
    const std::string status = text_of(data, "status");
    const std::string answer = text_of(data, "response");
    if (!isAntigravityCLISuccess(status)) {
      // The message comes from the first of three that is not empty: the error member, the
      // response text, or a sentence with the status.
      std::string message = antigravityCLIErrorMessage(data ? member(*data, "error") : nullptr);
      if (message.empty()) message = answer;
      if (message.empty()) message = format("%s request failed with status %q", kAntigravityKind, status);
      error_ = antigravity_error("request", Error::make(message));
      return false;
    }
    // A later successful result replaces these fields, while text_ and tools_ go on growing over
    // the whole stream.
    resultSeen_ = true;
    answer_ = answer;
    status_ = status;
    turns_ = data ? asInt({member(*data, "num_turns")}) : 0;
    usage_ = extractAntigravityCLIUsage(data ? member(*data, "usage") : nullptr);
  } else if (name == "step_update" && data) {
    const std::string step = text_of(data, "step_type");
    if (step == "tool") {
      if (auto call = antigravityCLIToolCall(*data)) tools_.push_back(std::move(*call));
    } else if (step == "agent_response") {
      const JsonValue* delta = member(*data, "text_delta");
      // The piece is read directly and not through text_of, which would trim it and join "hello "
      // and "world" into one word.
      if (delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
        const std::string& piece = delta->get_ref<const std::string&>();
        text_ += piece;
        if (options_.OnDelta) options_.OnDelta(piece);
      }
    }
  }
  return true;
}

ClaudeCodeStreamResult antigravityCLIStream::Finish() {
  if (!error_) {
    if (Status s = lines_.Finish([this](std::string_view line) { return on_line(line); }); s && !error_) {
      error_ = antigravity_error("stream", errorf("read stream response: %w", s));
    }
  }
  // Text pieces alone do not make a complete turn: without a result event the run fails, however
  // much was streamed.
  if (!error_ && !resultSeen_) error_ = antigravity_error("stream", Error::make("stream ended without a result event"));
  ClaudeCodeStreamResult out;
  // Set before the error branch, so a failed turn also returns its session id.
  out.Response.SessionID = sessionID_;
  if (error_) {
    out.Err = withUpstreamSession(error_, sessionID_);
    return out;
  }
  ChatResponse& r = out.Response;
  r.Message.Role = "assistant";
  // An empty answer falls back to the joined text pieces, trimmed only now that they are complete.
  r.Message.Content = answer_.empty() ? std::string(trim(text_)) : answer_;
  r.Usage = usage_;
  r.StopReason = status_;
  r.Turns = turns_;
  r.ProviderExecutedTools = tools_;
  return out;
}

// The order decides which cause is reported. A run stopped by its context can also leave a cut
// stream and a bad exit status, so the context is checked first; a stream error then outranks the
// exit status. The time-out message shows the limit given to the program, not the longer one of
// run_ctx.
Error antigravityCLIRunError(const Context& run_ctx, std::chrono::nanoseconds timeout, std::string_view stderr_text,
                             const Error& stream_error, const Error& exit_error) {
  if (run_ctx.err().is(context_deadline_exceeded())) {
    return antigravity_error("request", errorf("cli timed out after %s", format_duration(timeout)));
  }
  if (run_ctx.err()) return antigravity_error("request", errorf("cli canceled: %w", run_ctx.err()));
  if (stream_error) return stream_error;
  if (!exit_error) return {};
  const std::string_view tail = trim(stderr_text);
  if (!tail.empty()) return antigravity_error("request", errorf("cli failed: %w: %s", exit_error, tail));
  return antigravity_error("request", errorf("cli failed: %w", exit_error));
}

Expected<ChatResponse> AntigravityCLIClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                                  const ChatOptions& options) {
  const std::string resume(trim(options.ResumeSessionID));
  // A resumed session gets only the latest user message; a new one gets the whole transcript.
  std::string prompt = resume.empty() ? buildAntigravityCLITranscript(messages) : extractLatestUserMessage(messages);
  if (prompt.empty()) return fail(errorf("%s prompt is empty", kAntigravityKind));
  // The instructions are added after the empty check, since they are never empty themselves and
  // would hide a missing prompt.
  if (resume.empty()) prompt = collectAntigravityCLISystemPrompt(messages) + "\n\n" + prompt;

  // One snapshot supplies both the settings read here and the environment of the child.
  const std::vector<std::string> env = environment_();
  const std::chrono::nanoseconds timeout = parseAntigravityCLITimeout(env_value(env, "AGY_CLI_TIMEOUT"));
  const std::vector<std::string> args =
      buildAntigravityCLIArgs(timeout, model_, env_value(env, "AGY_CLI_MODE"), options, resume, prompt);
  // The context allows five seconds beyond the program's own limit, so with "90" the program is
  // told 1m30s and the context ends at 95 seconds.
  const Context run_ctx = ctx.with_timeout(timeout + 5s);

  antigravityCLIStream stream(options);
  RunSpec spec{cliPath_, args, workDir_, antigravityCLIEnv(env), std::nullopt, nullptr};
  auto ran = RunProgram(run_ctx, spec, [&](std::string_view chunk) { stream.Feed(chunk); });
  if (!ran) return fail(antigravity_error("request", errorf("start cli: %w", ran.error())));
  ClaudeCodeStreamResult read = stream.Finish();
  // Runs after Finish because it weighs the stream's error against the context and the exit
  // status.
  Error err = antigravityCLIRunError(run_ctx, timeout, ran->StderrTail, read.Err, ran->ExitError);
  if (err) return fail(withUpstreamSession(err, read.Response.SessionID));
  return std::move(read.Response);
}

}  // namespace lumetto::vesk::llm
