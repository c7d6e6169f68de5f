// Bookkeeping of Claude Code turns: the idle clock of one turn, the process-wide
// ledger that turns a session's running cost into the cost of each call, and the
// CLI's own model cache with the merge of model lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/context.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

// Cancels the turn when the program prints nothing for `idle`; time under a hold
// (a permission decision under way) does not count.
class claudeCodeTurnClock : public std::enable_shared_from_this<claudeCodeTurnClock> {
 public:
  ~claudeCodeTurnClock();
  claudeCodeTurnClock(const claudeCodeTurnClock&) = delete;
  claudeCodeTurnClock& operator=(const claudeCodeTurnClock&) = delete;

  // Every non-empty output line: the full idle limit starts again.
  void touch();
  void hold();
  void release();
  // The end of the turn: the turn context ends with the plain cancellation.
  void stop();
  // The idle limit ran out: the turn context ends with the deadline cause.
  void expire();
  // `handler` run between hold and release; the handler keeps the clock alive.
  ClaudeCodePermissionHandler untimed(ClaudeCodePermissionHandler handler);

 private:
  friend std::pair<Context, std::shared_ptr<claudeCodeTurnClock>> newClaudeCodeTurnClock(
      const Context& parent, std::chrono::nanoseconds idle);
  claudeCodeTurnClock(Context turn, std::chrono::nanoseconds idle);
  void arm_locked();
  void run_timer();

  Context turn_;
  std::chrono::nanoseconds idle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // the armed timer
  int waiting_ = 0;
  bool stopped_ = false;
  bool expired_ = false;
  bool quit_ = false;
  std::thread timer_;
};

// The turn context (a child of `parent`) and its clock, already running.
std::pair<Context, std::shared_ptr<claudeCodeTurnClock>> newClaudeCodeTurnClock(const Context& parent,
                                                                                std::chrono::nanoseconds idle);

// "90s", "1h30m" or whole seconds ("120"); anything else, zero or blank, 15 minutes.
std::chrono::nanoseconds parseClaudeCodeCLITimeout(std::string_view text);

class claudeCodeSessionCostLedger {
 public:
  static constexpr std::size_t kLimit = 1024;
  // The cost of one call from the session's reported running total (USD).
  double callCost(const std::string& resumed_id, const std::string& session_id, double total);

 private:
  void record_locked(const std::string& id, double total);
  std::mutex mu_;
  std::map<std::string, double> costs_;
  std::deque<std::string> order_;  // first recorded first
};

// The one ledger of the process.
claudeCodeSessionCostLedger& claudeCodeSessionCosts();

inline constexpr std::size_t kClaudeCodeModelCacheLimit = 32 << 20;

// The model names in $CLAUDE_CONFIG_DIR (else $HOME) /.claude.json; empty on any failure.
std::vector<std::string> ReadClaudeCodeCLIModelCache();
std::vector<std::string> parseClaudeCodeCLIModelCache(std::string_view bytes);
// One list without blanks or repeats, names starting "claude-" last.
std::vector<std::string> MergeClaudeCodeCLIModels(const std::vector<std::vector<std::string>>& lists);

}  // namespace lumetto::vesk::llm
