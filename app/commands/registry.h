// The command table: the 101 names the window may call, how each runs, and the handlers the
// command groups register for them. Handlers are plain functions of (state, arguments), so a
// test calls them directly and the window and the HTTP test mode share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/app_handle.h"
#include "app/commands/app_state.h"
#include "app/decode.h"
#include "base/error/result.h"
#include "mcp/blocking.h"

namespace lumetto::commands {

// A command's success value: JSON text (null for "nothing"), or raw bytes for the image
// commands.
struct Reply {
  struct Bytes {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<std::string, Bytes> body = std::string("null");
};
using Answer = Result<Reply, std::string>;

Reply null_reply();
Reply json_reply(std::string json_text);
Reply json_reply(const nlohmann::json& value);  // compact, keys as the value holds them
Reply bytes_reply(std::vector<std::uint8_t> bytes);

// Request headers of a raw-body call, names lower-cased.
using Headers = std::map<std::string, std::string>;

// One call of the window, as a handler receives it.
struct Call {
  std::string_view name;  // the table's own storage
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<shell::AppHandle> app;
  tools::BlockingPool* pool = nullptr;  // the shell's blocking pool
  app_decode::CallBody body = nlohmann::json::object();
  Headers headers;
};

// Inline commands answer on the delivering thread, before the dispatcher returns; spawned
// ones run as coroutines on the shell's run time. Plain function pointers: coroutine lambdas
// with captures are not safe under GCC 12.
using InlineHandler = Answer (*)(Call& call);
using TaskHandler = boost::asio::awaitable<Answer> (*)(Call call);

enum class Run : std::uint8_t { Inline, Spawned };

struct CommandName {
  std::string_view name;
  Run run;
};

// The 101 names in the table's order.
extern const std::array<CommandName, 101> kCommandNames;

// The index of `name` in kCommandNames, matched exactly (no trimming, no case folding);
// none when it is not a command. Allocates nothing.
std::optional<std::size_t> find_command(std::string_view name);

// Filled once at start by the groups' register_<group> functions, read-only afterwards.
class Registry {
 public:
  Registry();
  // An unknown name, a name registered twice, or an inline handler for a spawned name (or
  // the reverse) is a programming error: the failure text, which start-up turns fatal.
  Result<void, std::string> add(std::string_view name, InlineHandler handler);
  Result<void, std::string> add(std::string_view name, TaskHandler handler);

  struct Entry {
    InlineHandler inline_handler = nullptr;
    TaskHandler task_handler = nullptr;
  };
  // The handler slot of a known command; both empty when no group registered one (the
  // dispatcher then answers "not available yet").
  const Entry& entry(std::size_t index) const { return entries_[index]; }
  // The first failure of any add, kept so registration code need not check each call.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Result<void, std::string> check(std::string_view name, Run run, std::size_t& index);
  std::array<Entry, 101> entries_{};
  std::optional<std::string> failure_;
};

// The answer of a known command that has no handler yet.
inline constexpr std::string_view kNotAvailable = "not available yet";

// Arguments, looked up by key in the call's argument object and moved out. Failures read
// "invalid args `<key>` for command `<name>`: " + the decoder's message, as the window shows.
template <class T>
using ArgResult = Result<T, std::string>;
ArgResult<std::string> string_arg(Call& call, std::string_view key);
ArgResult<std::uint32_t> u32_arg(Call& call, std::string_view key);
ArgResult<float> f32_arg(Call& call, std::string_view key);
ArgResult<double> f64_arg(Call& call, std::string_view key);
ArgResult<bool> bool_arg(Call& call, std::string_view key);
ArgResult<std::vector<std::string>> strings_arg(Call& call, std::string_view key);
// Missing and null alike are "not given".
ArgResult<std::optional<std::string>> optional_string_arg(Call& call, std::string_view key);
// The raw value, for decoders of their own (null allowed; missing refused).
ArgResult<nlohmann::json> json_arg(Call& call, std::string_view key);
// Wraps a decoder message in the argument-error form.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

}  // namespace lumetto::commands
