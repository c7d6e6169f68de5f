// The one HTTP client of the application's own services (libcurl underneath). A request
// either gives a reply head and body or a failure whose kind tells where it stopped:
// before anything was sent, before a connection, before the reply head, or after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace lumetto::http {

struct Header {
  std::string name;
  std::string value;
  // Credentials: never sent on to another origin when a redirect leaves this one.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent as it is when not empty
  // From the start until the last body byte; none: no limit (streams).
  std::optional<std::chrono::milliseconds> timeout;
  // Longest wait for the next byte of the reply, head or body; none: no limit.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects = 10;  // 0: a redirect is given back as the reply
  // A longer body fails as a read failure; none: no cap.
  std::optional<std::size_t> max_body;
  // Checked while the transfer runs; a stop request ends it as Cancelled.
  std::stop_token stop;
  // Only https, redirects included.
  bool https_only = false;
  // file:// too, for a folder of the build's own (the shipped model hub); a redirect never
  // leads there.
  bool allow_file = false;
  // Certificates to trust instead of the system's (test peers with their own authority).
  std::optional<std::string> ca_file;
};

enum class FailureKind {
  Invalid,    // refused before anything was sent: bad URL or method, a header with controls
  Connect,    // no connection: name resolution, refused, TLS, nothing answered
  TimedOut,   // a time limit ran out before the reply head was complete
  Read,       // the reply broke off after its head: cut, time limit, stall, too long
  Cancelled,  // the stop token or the body sink ended it
};

struct Failure {
  FailureKind kind;
  std::string message;  // libcurl's or ours; never holds a header value
  bool stalled = false;  // the stall limit ended it
};

struct Head {
  int status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string url;              // where the reply came from, after redirects
  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Reply {
  Head head;
  std::string body;
};

// Gets each piece of the body as it arrives, with the head it belongs to; false stops
// the transfer (Cancelled).
using BodySink = std::function<bool(const Head& head, std::string_view chunk)>;

// Holds one libcurl handle, so connections are kept between requests. One thread at a
// time; make one per thread.
class Client {
 public:
  static Result<Client, Failure> create();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The whole body in memory.
  Result<Reply, Failure> send(const Request& request);
  // The body to the sink; gives the head of the final reply.
  Result<Head, Failure> stream(const Request& request, const BodySink& sink);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Whether a header can be sent: a token name, and a value without CR, LF or other
// control characters (tab allowed).
bool header_is_safe(const Header& header);

}  // namespace lumetto::http
