/*
 * Ends turns that fall silent, works out what each call of a session cost, and collects model
 * names from the CLI's cache. Each clock has a thread that sleeps until `due_`; output and
 * permission holds move or clear that time under `mu_`, and the thread cancels the turn context
 * once it passes. The clock must be owned by a shared_ptr, since wrapped handlers take a share of
 * it. The cost ledger and the model lists work independently of the clock.
 */
#include "vesk/claude_code_turn.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "vesk/duration.h"
#include "vesk/files.h"
#include "vesk/json.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {

using namespace std::chrono_literals;

std::pair<Context, std::shared_ptr<claudeCodeTurnClock>> newClaudeCodeTurnClock(const Context& parent,
                                                                                std::chrono::nanoseconds idle) {
  Context turn = parent.with_cancel();
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<claudeCodeTurnClock> clock(new claudeCodeTurnClock(turn, idle));
  return {std::move(turn), std::move(clock)};
}

claudeCodeTurnClock::claudeCodeTurnClock(Context turn, std::chrono::nanoseconds idle)
    : turn_(std::move(turn)), idle_(idle) {
  arm_locked();  // nobody else sees the clock yet
  timer_ = std::thread([this] { run_timer(); });
}

claudeCodeTurnClock::~claudeCodeTurnClock() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  // Joined after the lock is given back: the thread needs `mu_` to wake up and see `quit_`.
  timer_.join();
}

// The caller holds `mu_`. The wake-up makes the timer thread drop its old deadline and read the
// new one.
void claudeCodeTurnClock::arm_locked() {
  due_ = std::chrono::steady_clock::now() + idle_;
  wake_.notify_all();
}

void claudeCodeTurnClock::run_timer() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!due_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = *due_;
    // A timeout alone is not enough, as a touch may have moved `due_` before the lock was taken
    // again. With a limit of 60 ms, a touch at 59 ms sets 119 ms, and the loop then waits for
    // that.
    if (wake_.wait_until(lock, due) == std::cv_status::timeout && due_ == due) {
      // Fired: like a timer that already went off, a touch now cannot take it back.
      due_.reset();
      lock.unlock();
      expire();
      lock.lock();
    }
  }
}

void claudeCodeTurnClock::touch() {
  std::lock_guard lock(mu_);
  if (waiting_ > 0 || stopped_ || expired_) return;
  arm_locked();
}

void claudeCodeTurnClock::hold() {
  std::lock_guard lock(mu_);
  // Only the first of several overlapping holds has a deadline to clear; touch() sets none while
  // `waiting_` is above 0.
  if (++waiting_ == 1 && !stopped_) due_.reset();
}

void claudeCodeTurnClock::release() {
  std::lock_guard lock(mu_);
  --waiting_;
  if (waiting_ > 0 || stopped_ || expired_) return;
  arm_locked();
}

void claudeCodeTurnClock::expire() {
  {
    std::lock_guard lock(mu_);
    expired_ = true;
  }
  turn_.cancel(context_deadline_exceeded());
}

void claudeCodeTurnClock::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.reset();
  }
  // After an expiry this leaves the deadline cause as it was.
  turn_.cancel(context_canceled());
}

ClaudeCodePermissionHandler claudeCodeTurnClock::untimed(ClaudeCodePermissionHandler handler) {
  return [clock = shared_from_this(), handler = std::move(handler)](const Context& ctx,
                                                                     const ClaudeCodePermissionRequest& request) {
    clock->hold();
    // A destructor, so the hold ends however the handler leaves, by a return or an exception.
    struct Release {
      claudeCodeTurnClock* clock;
      ~Release() { clock->release(); }
    } release{clock.get()};
    return handler(ctx, request);
  };
}

std::chrono::nanoseconds parseClaudeCodeCLITimeout(std::string_view text) {
  constexpr std::chrono::nanoseconds fallback = 15min;
  text = trim(text);
  if (text.empty()) return fallback;
  if (auto d = parse_duration(text); d && *d > 0ns) return *d;
  std::int64_t seconds = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading plus sign, so it is stepped over.
  auto [ptr, ec] = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), end, seconds);
  if (ec != std::errc() || ptr != end || seconds <= 0) return fallback;
  // Guards the conversion to nanoseconds, which would overflow above 9223372036 seconds.
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000'000) return fallback;
  return std::chrono::seconds(seconds);
}

void claudeCodeSessionCostLedger::record_locked(const std::string& id, double total) {
  // A known id keeps its place in `order_`, so eviction goes by first recording and not by last
  // use.
  if (!costs_.contains(id)) {
    order_.push_back(id);
    while (order_.size() > kLimit) {
      costs_.erase(order_.front());
      order_.pop_front();
    }
  }
  costs_[id] = total;
}

double claudeCodeSessionCostLedger::callCost(const std::string& resumed_id, const std::string& session_id,
                                             double total) {
  if (total <= 0) return 0;
  std::lock_guard lock(mu_);
  std::optional<double> previous;
  // The old total must be read before the new one is recorded. With 0.30 known, a total of 0.50
  // costs 0.20, while a smaller total of 0.20 counts in full. A resumed session with no known
  // total costs 0, as the share of earlier calls cannot be told.
  if (auto it = costs_.find(resumed_id); it != costs_.end()) {
    previous = it->second;
  } else if (session_id != resumed_id) {
    if (auto s = costs_.find(session_id); s != costs_.end()) previous = s->second;
  }
  if (!resumed_id.empty()) record_locked(resumed_id, total);
  if (!session_id.empty()) record_locked(session_id, total);
  if (resumed_id.empty()) return total;
  if (!previous) return 0;
  return *previous <= total ? total - *previous : total;
}

claudeCodeSessionCostLedger& claudeCodeSessionCosts() {
  static claudeCodeSessionCostLedger ledger;
  return ledger;
}

std::vector<std::string> ReadClaudeCodeCLIModelCache() {
  std::string dir = env("CLAUDE_CONFIG_DIR");
  if (dir.empty()) {
    auto home = home_dir();
    if (!home) return {};
    dir = *home;
  }
  auto bytes = read_file(dir + "/.claude.json", kClaudeCodeModelCacheLimit);
  if (!bytes) return {};
  return parseClaudeCodeCLIModelCache(*bytes);
}

std::vector<std::string> parseClaudeCodeCLIModelCache(std::string_view bytes) {
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return {};
  const JsonValue* list = member(*doc, "additionalModelOptionsCache");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return {};
  std::vector<std::string> names;
  for (const JsonValue& item : *list) {
    if (item.is_null()) continue;
    if (!item.is_object()) return {};
    std::string value;
    if (read_member(item, "value", value)) return {};  // a wrongly typed cache is no cache
    std::string_view name = trim(value);
    // Drops a bracketed suffix: " opus[1m] " becomes "opus", and "[x]" becomes empty and is left
    // out.
    name = trim(name.substr(0, name.find('[')));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> MergeClaudeCodeCLIModels(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> first, claude;
  std::vector<std::string_view> seen;
  for (const auto& list : lists) {
    for (const auto& raw : list) {
      const std::string_view name = trim(raw);
      if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      (name.starts_with("claude-") ? claude : first).emplace_back(name);
    }
  }
  first.insert(first.end(), claude.begin(), claude.end());
  return first;
}

}  // namespace lumetto::vesk::llm
