// The control channel of the Claude Code CLI: one compact JSON frame per line in
// both directions. The client's requests wait for their answers; the program's
// requests are answered by a handler, each on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/json.h"

namespace lumetto::vesk::ccproto {

// An error answer of the program: "ccproto: " and its message.
struct ResponseError {
  std::string Message;
};

// Answers one request of the program: its context, subtype and raw request
// object. A null result is sent as the empty object.
using Handler = std::function<Expected<JsonValue>(const Context&, const std::string& subtype,
                                                  const JsonValue& request)>;
// Writes one whole line with one call.
using Writer = std::function<Status(std::string_view line)>;

class Conn {
 public:
  Conn(Writer w, Handler handler);
  ~Conn();  // closes
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request ("vesk_req_<n>") and waits for its answer's payload.
  Expected<JsonValue> Request(const Context& ctx, const JsonValue& request);
  Status WriteUserMessage(std::string_view text);
  // True when the line was a control frame (then consumed).
  bool Dispatch(std::string_view line);
  // Fails waiting requests, cancels running handlers and waits for them.
  void Close();

 private:
  struct Slot;
  Status write(const JsonValue& frame);
  void resolve(const std::string& id, const std::string& subtype, const JsonValue& payload,
               const std::string& error);
  void serve(const std::string& id, const JsonValue& request);

  Handler handler_;
  std::mutex writeMu_;
  Writer w_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t nextID_ = 0;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::map<std::string, Context> inflight_;
  struct Task {
    std::thread thread;
    Context ctx;
  };
  std::vector<Task> handlers_;  // cancelled and joined by Close
};

}  // namespace lumetto::vesk::ccproto
