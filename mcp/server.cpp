#include "mcp/server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
// GCC 12 sees a maybe-uninitialized optional inside Beast's parser that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <boost/url/parse.hpp>

#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/library/uuid.h"
#include "mcp/bearer_gate.h"
#include "mcp/blocking.h"
#include "mcp/connection.h"
#include "mcp/header_check.h"

namespace lumetto::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

constexpr std::uint64_t kBodyLimit = 4194304;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Reading a header or a body may stall this long; answering has no limit, since a tool
// may take minutes.
constexpr auto kReadLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);

using Response = http::response<http::string_body>;

void log_error(std::string_view what) {
  std::fprintf(stderr, "lumetto-mcp: %.*s\n", static_cast<int>(what.size()), what.data());
}

IoError system_error(std::string_view what, const boost::system::error_code& ec) {
  return IoError{ec.value(), std::string(what) + ": " + ec.message()};
}

// 64 hex digits: two version 4 UUIDs without their hyphens.
std::string new_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (char c : library::new_uuid_v4()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

// Deletes mcp.json while it still names `ours`; quiet on every failure.
void remove_if_ours(const std::filesystem::path& data_dir, const connection::Connection& ours) {
  std::optional<connection::Connection> current = connection::read_file(data_dir);
  if (current && current->url == ours.url && current->token == ours.token) {
    std::error_code ignored;
    std::filesystem::remove(connection::file_path(data_dir), ignored);
  }
}

Response reply(http::status status, unsigned version, std::string body = {},
               std::string_view content_type = {}) {
  Response res{status, version};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response text_reply(http::status status, unsigned version, std::string_view text) {
  return reply(status, version, std::string(text), "text/plain; charset=utf-8");
}

Response rpc_error_reply(http::status status, unsigned version, const Json& id,
                         std::int32_t code, std::string message) {
  Json body = {{"jsonrpc", "2.0"},
               {"id", id},
               {"error", {{"code", code}, {"message", std::move(message)}}}};
  return reply(status, version, lumetto::json::to_text(body), "application/json");
}

// The path of an origin-form or absolute-form request target.
std::optional<std::string_view> target_path(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find_first_of("?#"));
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return std::nullopt;
  std::string_view path = uri->encoded_path();
  return path.empty() ? std::string_view("/") : path;
}

bool mcp_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

// A JSON-RPC id the reply may echo: a string or a number.
bool usable_id(const Json& id) { return id.is_string() || id.is_number(); }

// The handler's answer in a form co_spawn can carry (it needs a default value).
asio::awaitable<std::optional<Answer>> handle_request(const RequestHandler& handler,
                                                      std::string method, Json params,
                                                      std::string client_version) {
  co_return co_await handler.handle(std::move(method), std::move(params),
                                    std::move(client_version));
}

}  // namespace

// One open connection as the shutdown sees it. Touched only on its own strand.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;      // waiting for the next request's header
  bool closing = false;  // the server is stopping: no request after this one
  asio::cancellation_signal cancel_request;
  std::uint64_t call = 0;  // counts the requests handed to a handler
  bool in_call = false;    // the request numbered `call` is with its handler
  bool given_up = false;   // its client cancelled it or went away: it gets no response
  bool gone = false;       // the client closed the connection
};

namespace {

// Ends the session's request numbered `call` if it is still with its handler. On the
// session's strand.
void give_up(Session& session, std::uint64_t call) {
  if (!session.in_call || session.call != call || session.given_up) return;
  session.given_up = true;
  session.cancel_request.emit(asio::cancellation_type::terminal);
}

// Watches the connection while its request is with the handler: the client closing it
// gives the request up. Being woken proves nothing (under load a wake-up may find nothing to
// read while the client still waits): only a read that says end-of-file, or fails, means the
// client is gone; nothing to read yet arms the watch again. Bytes of a next request end the
// watch; they stay unread.
void watch_for_close(Session& session) {
  session.stream.socket().async_wait(
      tcp::socket::wait_read,
      [weak = session.weak_from_this(), call = session.call](boost::system::error_code ec) {
        auto session = weak.lock();
        if (!session || ec == asio::error::operation_aborted) return;
        if (!session->in_call || session->call != call) return;
        if (!ec) {
          char byte;
          const ssize_t peeked = ::recv(session->stream.socket().native_handle(), &byte, 1,
                                        MSG_PEEK | MSG_DONTWAIT);
          if (peeked > 0) return;
          if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch_for_close(*session);
            return;
          }
        }
        session->gone = true;
        give_up(*session, call);
      });
}

}  // namespace

class Server {
 public:
  Server(Handles handles, std::string token)
      : acceptor_(asio::make_strand(ioc_)), handles_(std::move(handles)), token_(std::move(token)) {}
  ~Server() {
    if (thread_.joinable()) thread_.detach();  // nobody waited; the thread ended on its own
  }

  Result<std::uint16_t, IoError> listen();
  Result<void, IoError> run(std::shared_ptr<Server> self);
  void cancel();
  bool wait_for(std::chrono::milliseconds limit);

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Session> session);
  // Answers one request whose header was read; false when the connection must close.
  asio::awaitable<bool> answer(Session& session, http::request_parser<http::string_body>& parser,
                               beast::flat_buffer& buffer);
  asio::awaitable<Response> dispatch(Session& session, const http::request<http::string_body>& req);
  asio::awaitable<bool> send(Session& session, Response res, bool keep_alive);
  void track(const std::shared_ptr<Session>& session);
  // notifications/cancelled: gives up the call in flight that its requestId names.
  void cancel_call(const Json& params);

  // A request with its handler, under its JSON-RPC id as text.
  struct InFlight {
    std::weak_ptr<Session> session;
    std::uint64_t call = 0;
  };
  using InFlightCalls = std::multimap<std::string, InFlight>;
  // Keeps the request findable by its id while it is with its handler.
  class InFlightEntry {
   public:
    InFlightEntry(Server& server, InFlightCalls::iterator entry) : server_(server), entry_(entry) {}
    InFlightEntry(const InFlightEntry&) = delete;
    InFlightEntry& operator=(const InFlightEntry&) = delete;
    ~InFlightEntry() {
      std::lock_guard lock(server_.mutex_);
      server_.in_flight_.erase(entry_);
    }

   private:
    Server& server_;
    InFlightCalls::iterator entry_;
  };

  asio::io_context ioc_{2};
  tcp::acceptor acceptor_;
  Handles handles_;
  const std::string token_;

  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool stopping_ = false;
  bool ended_ = false;
  std::vector<std::weak_ptr<Session>> sessions_;
  InFlightCalls in_flight_;
  std::array<std::thread, 2> workers_;
  std::thread thread_;
};

Result<std::uint16_t, IoError> Server::listen() {
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(loopback.protocol(), ec);
  if (ec) return fail(system_error("could not open the tool server's socket", ec));
  acceptor_.bind(loopback, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor_.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return fail(system_error("could not listen on 127.0.0.1", ec));
  }
  return bound.port();
}

Result<void, IoError> Server::run(std::shared_ptr<Server> self) {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(), [](std::exception_ptr error) {
    if (error) log_error("the accept loop ended with an exception");
  });
  std::size_t started = 0;
  try {
    for (std::thread& worker : workers_) {
      worker = std::thread([this] { ioc_.run(); });
      pthread_setname_np(worker.native_handle(), "lumetto-mcp-io");
      ++started;
    }
    thread_ = std::thread([this, self = std::move(self)] {
      for (std::thread& worker : workers_) worker.join();
      handles_.blocking->shutdown();
      std::lock_guard lock(mutex_);
      ended_ = true;
      ended_signal_.notify_all();
    });
    pthread_setname_np(thread_.native_handle(), "lumetto-mcp");
  } catch (const std::system_error& error) {
    ioc_.stop();
    for (std::size_t i = 0; i < started; ++i) workers_[i].join();
    return fail(IoError{error.code().value(),
                        std::string("could not start the tool server's thread: ") + error.what()});
  }
  return {};
}

void Server::track(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  if (stopping_) {
    session->closing = true;
  } else {
    sessions_.push_back(session);
  }
}

void Server::cancel() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || ended_) return;
    stopping_ = true;
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    sessions_.clear();
  }
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& session : open) {
    asio::post(session->stream.get_executor(), [session] {
      session->closing = true;
      if (session->idle) {
        boost::system::error_code ignored;
        session->stream.socket().close(ignored);
      } else {
        session->cancel_request.emit(asio::cancellation_type::terminal);
      }
    });
  }
}

void Server::cancel_call(const Json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id == params.end() || !usable_id(*id)) return;
  std::shared_ptr<Session> session;
  std::uint64_t call = 0;
  {
    std::lock_guard lock(mutex_);
    // The transport keeps no sessions, so ids are told apart only while one call holds
    // each; an id two calls share is left alone rather than cancel another client's call.
    auto [first, last] = in_flight_.equal_range(lumetto::json::to_text(*id));
    if (first == last || std::next(first) != last) return;
    session = first->second.session.lock();
    call = first->second.call;
  }
  if (!session) return;
  asio::post(session->stream.get_executor(), [session, call] { give_up(*session, call); });
}

bool Server::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ended_signal_.wait_for(lock, limit, [this] { return ended_; })) return false;
  lock.unlock();
  // The thread set ended_ as its last step; joining waits only for its return.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_),
                                                        asio::as_tuple(asio::use_awaitable));
    if (!acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log_error("accepting a connection failed: " + ec.message());
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    track(session);
    asio::co_spawn(session->stream.get_executor(), serve(session), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log_error(std::string("a connection ended with an exception: ") + e.what());
      } catch (...) {
        log_error("a connection ended with an exception");
      }
    });
  }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  for (;;) {
    if (session->closing) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // limited once past the gate
    session->idle = true;
    session->stream.expires_after(kReadLimit);
    auto [ec, read] = co_await http::async_read_header(session->stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
    session->idle = false;
    if (ec) {
      // A header that was sent but cannot be read carries no token the gate could accept.
      if (parser.got_some() && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
          ec != http::error::end_of_stream) {
        co_await send(*session, reply(http::status::unauthorized, 11), false);
      }
      break;
    }
    if (!co_await answer(*session, parser, buffer)) break;
  }
  boost::system::error_code ignored;
  session->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  session->stream.close();
}

asio::awaitable<bool> Server::send(Session& session, Response res, bool keep_alive) {
  res.keep_alive(keep_alive && !session.closing);
  const bool keep = res.keep_alive();
  session.stream.expires_after(kWriteLimit);
  auto [ec, written] =
      co_await http::async_write(session.stream, res, asio::as_tuple(asio::use_awaitable));
  co_return keep && !ec;
}

asio::awaitable<bool> Server::answer(Session& session,
                                     http::request_parser<http::string_body>& parser,
                                     beast::flat_buffer& buffer) {
  const http::request<http::string_body>& req = parser.get();
  const unsigned version = req.version();
  // A refusal that leaves a body unread closes the connection: what follows is not a request.
  const bool body_pending = !parser.is_done();
  const bool keep_alive = req.keep_alive();

  if (!bearer_gate(req, token_)) {
    co_return co_await send(session, reply(http::status::unauthorized, version),
                            keep_alive && !body_pending);
  }
  std::optional<std::string_view> path = target_path(req.target());
  if (!path || !mcp_path(*path)) {
    co_return co_await send(session, reply(http::status::not_found, version),
                            keep_alive && !body_pending);
  }
  if (std::optional<Refusal> refused = check_host(req, req.target())) {
    co_return co_await send(session, text_reply(refused->status, version, refused->text),
                            keep_alive && !body_pending);
  }
  if (std::optional<Refusal> refused = check_origin(req)) {
    co_return co_await send(session, text_reply(refused->status, version, refused->text),
                            keep_alive && !body_pending);
  }
  if (req.method() != http::verb::post) {
    Response res = text_reply(http::status::method_not_allowed, version, "Method Not Allowed");
    res.set(http::field::allow, "POST");
    co_return co_await send(session, std::move(res), keep_alive && !body_pending);
  }
  if (parser.content_length() && *parser.content_length() > kBodyLimit) {
    co_return co_await send(session, text_reply(http::status::payload_too_large, version,
                                                "Payload Too Large: request body exceeds " +
                                                    std::to_string(kBodyLimit) + " bytes"),
                            false);
  }

  if (body_pending) {
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      session.stream.expires_after(kWriteLimit);
      auto [ec, written] =
          co_await http::async_write(session.stream, go_on, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    parser.body_limit(kBodyLimit);
    session.stream.expires_after(kReadLimit);
    auto [ec, read] = co_await http::async_read(session.stream, buffer, parser,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      co_return co_await send(session, text_reply(http::status::payload_too_large, version,
                                                  "Payload Too Large: request body exceeds " +
                                                      std::to_string(kBodyLimit) + " bytes"),
                              false);
    }
    if (ec) co_return false;
  }
  Response res = co_await dispatch(session, parser.get());
  if (session.gone) co_return false;  // nobody is left to read a response
  co_return co_await send(session, std::move(res), keep_alive);
}

asio::awaitable<Response> Server::dispatch(Session& session,
                                           const http::request<http::string_body>& req) {
  const unsigned version = req.version();
  auto parsed = lumetto::json::parse(req.body());
  if (!parsed) {
    co_return rpc_error_reply(http::status::bad_request, version, nullptr, -32700,
                              "Parse error: " + parsed.error().text());
  }
  Json message = lumetto::json::to_nlohmann(std::move(*parsed));
  const Json* id = nullptr;
  if (message.is_object()) {
    auto found = message.find("id");
    if (found != message.end()) id = &*found;
  }
  const Json reply_id = id && usable_id(*id) ? *id : Json(nullptr);
  auto invalid = [&](std::string message) {
    return rpc_error_reply(http::status::bad_request, version, reply_id, -32600,
                           "Invalid Request: " + std::move(message));
  };
  if (!message.is_object()) co_return invalid("expected one JSON-RPC message object");
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || *jsonrpc != "2.0") co_return invalid("jsonrpc must be \"2.0\"");

  auto method_member = message.find("method");
  if (method_member == message.end()) {
    // A response to a request the server never sent: nothing to answer.
    if (id && (message.contains("result") != message.contains("error"))) {
      co_return reply(http::status::accepted, version);
    }
    co_return invalid("expected a request, a notification or a response");
  }
  if (!method_member->is_string()) co_return invalid("method must be a string");
  if (!id) {  // a notification
    if (*method_member == "notifications/cancelled") {
      if (auto found = message.find("params"); found != message.end()) cancel_call(*found);
    }
    co_return reply(http::status::accepted, version);
  }
  if (!usable_id(*id)) co_return invalid("id must be a string or a number");

  std::string method = method_member->get<std::string>();
  Json params = nullptr;
  if (auto found = message.find("params"); found != message.end()) params = std::move(*found);

  RequestHandler handler(handles_);
  if (std::optional<std::string> mismatch = check_new_form_headers(req, method, params, handler)) {
    co_return rpc_error_reply(http::status::bad_request, version, *id, kHeaderMismatch,
                              std::move(*mismatch));
  }
  std::optional<std::string_view> version_header;
  if (auto found = req.find("MCP-Protocol-Version"); found != req.end()) {
    version_header = found->value();
  }
  std::string client_version = client_record_version(version_header);

  // The request runs as a task of its own so that the shutdown, or its client giving it up,
  // can cancel it alone.
  session.in_call = true;
  session.given_up = false;
  const std::uint64_t call = ++session.call;
  std::optional<InFlightEntry> findable;
  {
    std::lock_guard lock(mutex_);
    findable.emplace(
        *this, in_flight_.emplace(lumetto::json::to_text(*id), InFlight{session.weak_from_this(), call}));
  }
  watch_for_close(session);
  std::optional<Answer> answer = co_await asio::co_spawn(
      session.stream.get_executor(),
      handle_request(handler, std::move(method), std::move(params), std::move(client_version)),
      asio::bind_cancellation_slot(session.cancel_request.slot(), asio::use_awaitable));
  findable.reset();
  session.in_call = false;
  boost::system::error_code ignored;
  session.stream.socket().cancel(ignored);  // ends the watch
  // A request its client cancelled gets no response.
  if (session.given_up) co_return reply(http::status::accepted, version);
  co_return reply(http::status::ok, version, lumetto::json::to_text(response(*id, *answer)),
                  "application/json");
}

bool ServerThread::wait_for(std::chrono::milliseconds limit) {
  return !server_ || server_->wait_for(limit);
}

Result<ServerHandle, IoError> start(std::shared_ptr<library::Library> library,
                                    std::filesystem::path data_dir,
                                    std::filesystem::path export_dir,
                                    std::shared_ptr<selection::Selection> selection,
                                    RedrawConsent redraw_consent,
                                    notifier::EventSink app) {
  Handles handles{std::move(library),
                  std::move(export_dir),
                  std::move(selection),
                  std::make_shared<notifier::WindowNotifier>(std::move(app)),
                  std::move(redraw_consent.settings),
                  std::move(redraw_consent.approvals),
                  redraw_consent.answer_timeout,
                  std::make_shared<tools::BlockingPool>()};
  const connection::Connection published{{}, new_token()};
  auto server = std::make_shared<Server>(std::move(handles), published.token);
  auto port = server->listen();
  if (!port) return fail(std::move(port).error());

  connection::Connection ours = published;
  ours.url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  if (auto written = connection::write_file(data_dir, ours); !written) {
    return fail(std::move(written).error());
  }
  if (auto running = server->run(server); !running) {
    remove_if_ours(data_dir, ours);
    return fail(std::move(running).error());
  }
  return ServerHandle{std::move(ours.url), std::move(ours.token), std::move(data_dir),
                      std::move(server)};
}

ServerThread stop(ServerHandle handle) {
  if (!handle.shutdown) return ServerThread(nullptr);
  handle.shutdown->cancel();
  remove_if_ours(handle.data_dir, {handle.url, handle.token});
  return ServerThread(std::move(handle.shutdown));
}

}  // namespace lumetto::server
