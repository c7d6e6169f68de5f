// HTTP for the clients, over the application's libcurl layer: an overall time
// limit per client (none for streams), cancellation from the context, capped
// bodies, pooled connections shared by every client made from one another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/client.h"
#include "vesk/context.h"
#include "vesk/error.h"

namespace lumetto::vesk::http {

inline constexpr std::size_t kMaxBody = 10 << 20;  // whole replies and failure bodies

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  std::vector<lumetto::http::Header> Header;
  std::string Body;  // whole replies, and failure statuses of streams
  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a request failed, in its error's chain.
struct TransportFailure {
  lumetto::http::FailureKind kind;
};

// Gets each piece of a successful streamed body; false stops the transfer.
using BodyChunk = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  // `timeout` limits a whole request, reply body included; zero means none.
  explicit Client(std::chrono::nanoseconds timeout = {});
  // The same connections without an overall limit, for streams.
  Client WithoutTimeout() const;
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // The whole reply; a body over `max_body` fails.
  Expected<Response> Do(const Context& ctx, const Request& request,
                        std::size_t max_body = kMaxBody) const;
  // A 2xx body goes to `on_body` as it comes; any other status is given with its
  // body whole (capped at kMaxBody). A stream silent for the settings' `stream_stall` fails
  // with the context's deadline error in its chain, as a time-out.
  Expected<Response> Stream(const Context& ctx, const Request& request, const BodyChunk& on_body) const;

  struct Pool;

 private:
  Client(std::shared_ptr<Pool> pool, std::chrono::nanoseconds timeout)
      : pool_(std::move(pool)), timeout_(timeout) {}
  std::shared_ptr<Pool> pool_;
  std::chrono::nanoseconds timeout_;
};

// "Content-Type" for "content-type": each dash-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

// Splits bytes into lines (a trailing CR dropped) across chunks; a line longer
// than `max_line` fails with "bufio.Scanner: token too long".
class LineReader {
 public:
  explicit LineReader(std::size_t max_line, std::size_t start_buffer = 4096);
  // Calls `on_line` for each complete line; false from it stops with no error.
  using OnLine = std::function<bool(std::string_view line)>;
  Status Feed(std::string_view bytes, const OnLine& on_line);
  // The last line when the bytes did not end with a line end.
  Status Finish(const OnLine& on_line);
  bool Stopped() const { return stopped_; }

 private:
  std::size_t max_line_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace lumetto::vesk::http
