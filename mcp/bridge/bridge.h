// lumetto-mcp: MCP over standard input and output, forwarded message by message as HTTP
// POSTs to the running app's tool server, whose address and token come from mcp.json.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "mcp/bridge/transport.h"

namespace lumetto::bridge {

// The wait for a reply's head, and again for its body.
inline constexpr std::chrono::milliseconds kReplyLimit = std::chrono::seconds(300);
inline constexpr std::size_t kMaxReplyBody = 64u << 20;

inline constexpr std::string_view kNotRunning =
    "Lumetto 앱이 실행 중이 아닙니다. Lumetto 앱을 먼저 실행한 뒤 다시 시도하세요. "
    "(The Lumetto app is not running. Open it and try again.)";

struct Options {
  int input_fd = 0;
  int output_fd = 1;
  std::chrono::milliseconds reply_limit = kReplyLimit;
};

// Shared by the reading loop and every forwarding thread.
struct BridgeState {
  std::shared_ptr<Transport> client;
  int output_fd = 1;
  std::mutex output;  // held for one line's write
  // Under `output`: the bridge has stopped and writes nothing more.
  bool output_closed = false;

  std::optional<std::string> protocol_version() const;
  void set_protocol_version(std::string version);

 private:
  mutable std::mutex version_lock_;
  std::optional<std::string> protocol_version_;
};

// Reads messages until the end of input and waits for every forwarding thread. A failure
// is the reason the program must stop ("Error: " is the caller's); the requests still in
// flight are then broken off without output, and their threads joined before it returns.
Result<void, std::string> run(const Options& options);

// Forwards one message and writes what comes of it: the reply's messages, an error reply
// of our own for a request, or nothing.
void forward(const std::shared_ptr<BridgeState>& state, const nlohmann::json& message);

// One line on the output, whole; a failed write is ignored.
void emit(BridgeState& state, const nlohmann::json& value);

// The payloads of an event stream's "data:" lines, in order, white space trimmed.
std::vector<std::string> data_payloads(std::string_view body);

// One JSON value with white space around it; nothing when it does not parse.
std::optional<nlohmann::json> parse_message(std::string_view text);

// "401 Unauthorized"; "599 <unknown status code>" when the code has no standard phrase.
std::string status_text(int status);

}  // namespace lumetto::bridge
