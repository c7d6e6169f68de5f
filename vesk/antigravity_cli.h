// The "antigravity-cli" client: one print-mode run of the Antigravity program
// (`agy`) per turn, its line-delimited JSON events turned into the response. The
// program runs its own tools; they are reported as provider-executed tools.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/claude_code_cli.h"
#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

Expected<std::string> FindAntigravityCLIPath();

class AntigravityCLIClient : public Client {
 public:
  AntigravityCLIClient(std::string cli_path, std::string work_dir, std::string model,
                       EnvironmentSource environment = processEnvironment);
  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

 private:
  std::string cliPath_;
  std::string workDir_;
  std::string model_;
  EnvironmentSource environment_;
};

Expected<std::unique_ptr<AntigravityCLIClient>> NewAntigravityCLIClient(std::string_view work_dir, std::string_view model,
                                                                        EnvironmentSource environment = processEnvironment);

// The command line: the time-out and mode come from AGY_CLI_TIMEOUT and AGY_CLI_MODE.
std::vector<std::string> buildAntigravityCLIArgs(std::chrono::nanoseconds timeout, std::string_view model,
                                                 std::string_view mode, const ChatOptions& options,
                                                 std::string_view resume, std::string_view prompt);
std::string resolveAntigravityCLIMode(std::string_view mode);
std::string resolveAntigravityCLIEffort(std::string_view effort);
std::string buildAntigravityCLITranscript(const std::vector<ChatMessage>& messages);
std::string collectAntigravityCLISystemPrompt(const std::vector<ChatMessage>& messages);
std::vector<std::string> antigravityCLIEnv(const std::vector<std::string>& env);
// A duration ("90s", "1.5h") or whole seconds above zero; else 300 seconds.
std::chrono::nanoseconds parseAntigravityCLITimeout(std::string_view text);

// Reads the program's output as it comes; OnDelta of the options is called per text piece.
class antigravityCLIStream {
 public:
  static constexpr std::size_t kStartBuffer = 64 << 10;
  static constexpr std::size_t kMaxLine = 16 << 20;
  explicit antigravityCLIStream(const ChatOptions& options);
  void Feed(std::string_view bytes);
  // The response, or the error (with the session) and a response holding only SessionID.
  ClaudeCodeStreamResult Finish();
  const std::string& SessionID() const { return sessionID_; }

 private:
  bool on_line(std::string_view line);
  const ChatOptions& options_;
  http::LineReader lines_;
  Error error_;
  std::string sessionID_;
  std::string text_;
  std::vector<ToolCall> tools_;
  bool resultSeen_ = false;
  std::string answer_, status_;
  std::int64_t turns_ = 0;
  Usage usage_;
};

bool isAntigravityCLISuccess(std::string_view status);
std::optional<ToolCall> antigravityCLIToolCall(const JsonValue& data);
Usage extractAntigravityCLIUsage(const JsonValue* usage);
std::string antigravityCLIErrorMessage(const JsonValue* error);
Error antigravityCLIRunError(const Context& run_ctx, std::chrono::nanoseconds timeout, std::string_view stderr_text,
                             const Error& stream_error, const Error& exit_error);

}  // namespace lumetto::vesk::llm
