/*
 * Runs the server as coroutines on one io_context, driven by a small pool of threads. One
 * coroutine accepts connections and starts another for each, which reads a request, logs it, gets
 * a reply from the matching handler and writes it, looping while the connection is kept alive. One
 * mutex guards the routes and the log, a second keeps handlers from overlapping. Reply delays are
 * timers and hold no thread, whereas a handler that blocks does hold one.
 */
#include "core/http/testing/fake_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace lumetto::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Enough for a client's few parallel transfers.
constexpr int kServingThreads = 4;

// The four-iterator form of equal also compares lengths, so a prefix does not match. The casts
// matter because tolower is undefined for negative char values.
bool same_without_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The framing is a whole header line with its own CRLF, so the CRLF added after it forms the blank
// line that ends the head.
std::string head_text(const FakeReply& reply, std::string_view framing) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) +
                    "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += framing;
  out += "\r\n";
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_without_case(n, name)) return v;
  }
  return {};
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

struct FakeServer::State {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so servers can run side by side. The acceptor is
  // built from io and must stay declared after it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> log;
  // Handlers were written for one serving thread: they still run one at a time.
  std::mutex handler_mutex;
  std::vector<std::thread> threads;

  // Gives back a copy, so the handler runs without this mutex and a concurrent route() cannot pull
  // it away. An empty handler means no route.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end()) return {};
    return it->second;
  }

  FakeReply answer(const RecordedRequest& request) {
    Handler handler = find(request.method, request.path);
    if (!handler) return FakeReply::json(404, R"({"error":{"message":"no route"}})");
    // A separate mutex from the one for routes and log, so a handler may itself call route() or
    // requests() without a deadlock.
    std::lock_guard lock(handler_mutex);
    return handler(request);
  }

  asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives as long as the connection: a read may take in bytes of the next request, which the
    // next round needs. The parser is good for one message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [read_error, n] =
          co_await beast::http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Without a '?' find gives npos and substr keeps the whole target.
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      const bool keep_alive = message.keep_alive();
      {
        // Logged before the reply is made, so a client that has its answer finds the request in
        // the log, unrouted ones included.
        std::lock_guard lock(mutex);
        log.push_back(request);
      }
      FakeReply reply = answer(request);

      co_await wait(reply.head_delay);
      if (!reply.parts.empty()) {
        std::string head = head_text(reply, "Transfer-Encoding: chunked\r\n");
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        for (const Part& part : reply.parts) {
          co_await wait(part.delay);
          // The delay still counts, but nothing is written: a chunk of size zero would end the
          // body early.
          if (part.bytes.empty()) continue;
          char size[32];
          // Chunk sizes are hexadecimal: 9 bytes give "9", 16 bytes give "10".
          std::snprintf(size, sizeof size, "%zx\r\n", part.bytes.size());
          const std::string chunk = size + part.bytes + "\r\n";
          auto [e, w] = co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
        }
        co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                   asio::as_tuple(asio::use_awaitable));
      } else {
        std::string_view body = reply.kept_body ? *reply.kept_body : reply.body;
        const std::string head =
            head_text(reply, "Content-Length: " + std::to_string(body.size()) + "\r\n");
        // Cut only after the head has announced the full size: with 1000 bytes and a cut at 10,
        // the client is promised 1000 and gets 10.
        if (reply.cut_after) body = body.substr(0, *reply.cut_after);
        const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
        auto [e, w] = co_await asio::async_write(socket, bytes, asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
      }
      // Tests whether a cut was asked for, not its size, so a cut at 0 closes too. Closing is what
      // shows the client that the rest will not come.
      if (reply.cut_after || !keep_alive) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Each connection gets its own coroutine, so a stalled reply does not hold up accepting.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeServer::FakeServer() : state_(std::make_shared<State>()) {
  // Spawned before the threads start, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  for (int i = 0; i < kServingThreads; ++i) {
    state_->threads.emplace_back([state = state_] { state->io.run(); });
  }
}

FakeServer::~FakeServer() {
  // Stopping makes run() return without waiting for pending timers, so a reply with a delay of 10s
  // does not hold up the end of a test. The joins must follow before the thread objects are
  // destroyed.
  state_->io.stop();
  for (std::thread& thread : state_->threads) thread.join();
}

void FakeServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier handler for the same method and path; the lock allows this while the
  // server is running.
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::uint16_t FakeServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

}  // namespace lumetto::http::testing
