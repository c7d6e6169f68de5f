// The reader of the Claude Code CLI's stream-json output (one JSON event per
// line): streams text and the CLI's own tool runs to the caller and assembles the
// turn's response with its usage, cost and session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

struct ClaudeCodeStreamHooks {
  // Each non-empty trimmed line first; true when it took the line (a control frame).
  std::function<bool(std::string_view line)> Dispatch;
  // Each decoded event before it is applied.
  std::function<void(const JsonValue& event)> Observe;
  // Once for each non-empty line (the turn clock's touch).
  std::function<void()> Activity;
};

// The response, or the error with what was spent up to it: then only Usage,
// usage_by_model and SessionID are filled.
struct ClaudeCodeStreamResult {
  ChatResponse Response;
  Error Err;
};

// Feeds the output as it comes; only OnDelta and OnProviderTool of the options are
// used, and they must outlive the reader.
class ClaudeCodeStreamReader {
 public:
  static constexpr std::size_t kStartBuffer = 64 << 10;
  static constexpr std::size_t kMaxLine = 1 << 20;

  explicit ClaudeCodeStreamReader(const ChatOptions& options, ClaudeCodeStreamHooks hooks = {});
  // False once the reading has failed; later bytes are ignored.
  bool Feed(std::string_view bytes);
  // The end of the output; `read_error` is how the output itself failed, if it did.
  ClaudeCodeStreamResult Finish(Error read_error = {});

 private:
  struct Spend {
    std::string model;
    Usage usage;
  };
  bool on_line(std::string_view line);
  Status apply(const JsonValue& event);
  void apply_assistant(const JsonValue& event);
  void apply_user(const JsonValue& event);
  Status apply_result(const JsonValue& event);
  void note_message_spend(const JsonValue& message);
  void append_text(const std::string& piece);
  void spent(ChatResponse& out) const;

  const ChatOptions& options_;
  ClaudeCodeStreamHooks hooks_;
  http::LineReader lines_;
  Error error_;
  std::string text_;
  std::vector<ToolCall> tools_;
  std::map<std::string, ToolCall> pendingTools_;
  std::map<std::string, Spend> spend_;
  std::vector<std::string> spendOrder_;
  bool resultSeen_ = false;
  std::string resultText_;
  Usage resultUsage_;
  std::string stopReason_;
  std::string sessionID_;
  std::int64_t turns_ = 0;
};

// The whole output at once.
ClaudeCodeStreamResult parseClaudeCodeCLIStream(std::string_view output, const ChatOptions& options,
                                                ClaudeCodeStreamHooks hooks = {});

// The first candidate holding a number (or a number in text form), truncated;
// else 0.
std::int64_t asInt(std::initializer_list<const JsonValue*> candidates);
double asFloat(const JsonValue* value);
// The counts of a usage object under their several spellings; cost 0.
Usage extractClaudeCodeUsage(const JsonValue* usage);

}  // namespace lumetto::vesk::llm
