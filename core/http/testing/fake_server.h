// A small HTTP/1.1 server on 127.0.0.1 for tests of the clients of outside services:
// routes by method and path, a log of every request, and replies that can stall before
// their head, come in delayed parts, or break off in the middle of the body. Connections
// are served side by side; handlers run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetto::http::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Part {
  std::chrono::milliseconds delay{0};  // waited before the part goes out
  std::string bytes;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body the handler keeps for many replies, sent without a copy (`body` is then unused).
  std::shared_ptr<const std::string> kept_body;
  std::chrono::milliseconds head_delay{0};  // a stall before anything is answered
  // When given, the body goes out chunked, part by part (`body` is then unused).
  std::vector<Part> parts;
  // Content-Length announces the whole body, but the connection closes after this
  // many of its bytes.
  std::optional<std::size_t> cut_after;

  static FakeReply json(int status, std::string body);
};

using Handler = std::function<FakeReply(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();  // listens on a port the system picks, serving on threads of its own
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Requests that match no route get 404.
  void route(std::string method, std::string path, Handler handler);
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumetto::http::testing
