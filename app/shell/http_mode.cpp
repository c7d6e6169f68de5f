/*
 * Serves the embedded front-end, its commands, pictures, videos and events over HTTP on the
 * loopback address, while desktop actions become JSON lines and dialog replies come from a script.
 * HttpServer::start binds a port, fills the shared state and spawns the accept loop, which gives
 * each accepted connection its own coroutine. That coroutine reads a head, checks it, reads the
 * body, picks a handler by path and writes the reply before it turns to the next request. Blocking
 * file and picture work runs on the runtime's pool. A stop flag in the shared state ends the
 * accept loop and makes a connection's next reply its last.
 */
#include "app/shell/http_mode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/shell/asset_scheme.h"
#include "app/shell/assets.h"
#include "app/shell/invoke_key.h"
#include "app/shell/percent.h"
#include "app/shell/picture_call.h"
#include "app/shell/preview.h"
#include "base/json/write.h"

namespace lumetto::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Request = http::request<http::string_body>;

// A reply's bytes: text made for it, or a picture shared with the library's cache, which is
// sent from that buffer without a copy.
struct ReplyBody {
  using value_type = std::variant<std::string, library::SharedJpeg>;

  static asio::const_buffer bytes(const value_type& body) {
    if (const auto* text = std::get_if<std::string>(&body)) return asio::buffer(*text);
    return asio::buffer(*std::get<library::SharedJpeg>(body));
  }
  static std::uint64_t size(const value_type& body) { return bytes(body).size(); }
};
using Response = http::response<ReplyBody>;

// The status line and fields byte for byte as Beast's serializer writes them, so that head and
// body leave in one gathered write.
std::string head_of(const Response& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  // Digits are made by division: version 11 gives 1 and 1, and code 404 gives 404 / 100 = 4, 404 /
  // 10 % 10 = 0 and 404 % 10 = 4. This holds for a two-digit version and a three-digit code.
  const char start[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                        static_cast<char>('0' + version % 10), ' ',
                        static_cast<char>('0' + code / 100),
                        static_cast<char>('0' + code / 10 % 10),
                        static_cast<char>('0' + code % 10), ' '};
  std::string head(start, sizeof start);
  head.reserve(256);
  head.append(res.reason()).append("\r\n");
  for (const auto& field : res) {
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

void JsonLines::print(const nlohmann::json& line) {
  // The lock keeps lines from different threads whole. dump escapes line breaks inside strings, so
  // one value is one line, and the flush lets a reader at the other end of a pipe see it at once.
  std::lock_guard lock(mutex_);
  out_ << line.dump() << "\n";
  out_.flush();
}

class HttpApp::ScriptedPhotos final : public gtk::FilePicker {
 public:
  explicit ScriptedPhotos(HttpApp& app) : app_(app) {}
  bool on_main_thread() const override { return true; }
  Result<void, std::string> show(GtkWindow*,
                                 std::function<void(std::vector<gtk::ChosenFile>)> done) override {
    // Only a list is a pick; anything else stays for the dialogs and the pick is a cancel.
    nlohmann::json answer = app_.next_answer(true);
    if (answer.is_array()) app_.lines_.print({{"photo_picker", answer}});
    std::vector<gtk::ChosenFile> chosen;
    if (answer.is_array()) {
      for (const auto& path : answer) {
        if (!path.is_string()) continue;
        const std::string text = path.get<std::string>();
        chosen.push_back({"file://" + text, std::filesystem::path(text)});
      }
    }
    // Closed after the opening returned, as a real picker closes later.
    asio::post(app_.io_, [done = std::move(done), chosen = std::move(chosen)]() mutable {
      done(std::move(chosen));
    });
    return {};
  }

 private:
  HttpApp& app_;
};

HttpApp::HttpApp(asio::io_context& io, JsonLines& lines, nlohmann::json dialog_answers)
    : io_(io), lines_(lines), photos_(std::make_shared<ScriptedPhotos>(*this)) {
  if (dialog_answers.is_array()) {
    for (auto& answer : dialog_answers) answers_.push_back(std::move(answer));
  }
}

void HttpApp::deliver(std::string_view event, std::string_view payload_json) {
  hub_.publish(event, payload_json);
}

Result<void, std::string> HttpApp::run_on_main(std::function<void()> job) {
  // post does not run the job inside this call; it waits for a thread running io_, and the success
  // returned says only that it was queued.
  asio::post(io_, std::move(job));
  return {};
}

Result<void, std::string> HttpApp::open_url(std::string_view url) {
  lines_.print({{"open_url", std::string(url)}});
  return {};
}

Result<void, std::string> HttpApp::share_files(std::vector<std::filesystem::path> paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(path.string());
  lines_.print({{"share", std::move(list)}});
  return {};
}

// The next scripted answer; null (a cancel) once the script ran out.
nlohmann::json HttpApp::next_answer(bool lists_only) {
  std::lock_guard lock(mutex_);
  // A pick peeks before it pops. With the answers true, ["/a.jpg"], a pick gets null and leaves
  // true in place; the next dialog takes true, and the pick after that gets the list.
  if (answers_.empty() || (lists_only && !answers_.front().is_array())) return nullptr;
  nlohmann::json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// Answers at once with the next scripted answer.
void HttpApp::choose(nlohmann::json options,
                     std::function<void(Result<nlohmann::json, std::string>)> done) {
  nlohmann::json answer = next_answer(false);
  lines_.print({{"dialog", std::move(options)}, {"answer", answer}});
  done(std::move(answer));
}

AppHandle::PhotoPicker HttpApp::photo_picker() {
  static char window_stand_in;  // never touched: the scripted picker draws nothing
  return {photos_.get(), reinterpret_cast<GtkWindow*>(&window_stand_in)};
}

Result<void, std::string> HttpApp::reveal(const std::filesystem::path& path) {
  lines_.print({{"reveal", path.string()}});
  return {};
}

// State that the accept loop and the connections hold through a shared_ptr, so it outlives the
// HttpServer while one of them still runs. The dispatcher, app and config are plain references and
// must outlive those coroutines too. The acceptor has a strand of its own, on which it is also
// closed.
struct HttpServer::Shared {
  Shared(Runtime& runtime, Dispatcher& dispatcher, HttpApp& app, const context::Config& config)
      : dispatcher(dispatcher), app(app), config(config), acceptor(asio::make_strand(runtime.io())) {}
  Dispatcher& dispatcher;
  HttpApp& app;
  const context::Config& config;
  tcp::acceptor acceptor;
  std::string token;
  // For port 41234 the name forms are localhost:41234 and the same behind the http scheme. They
  // are filled before the accept loop starts and only read afterwards, so they need no lock.
  std::string host_ip, host_name, origin_ip, origin_name;  // the accepted forms
  std::atomic<bool> stopped{false};
};

namespace {

constexpr std::string_view kCookie = "lumetto_token";
// Request bodies by what takes them: a capture's JPEG; a command carrying a recipe (brush
// strokes, targets); any other command's few KiB of arguments; nothing else takes a body.
constexpr std::uint64_t kCaptureBodyLimit = 64u << 20;
constexpr std::uint64_t kRecipeBodyLimit = 16u << 20;
constexpr std::uint64_t kCommandBodyLimit = 1u << 20;
constexpr std::uint64_t kOtherBodyLimit = 64u << 10;
// A client that takes no byte of a reply for this long is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long a refused request's unread bytes are taken and dropped, so the peer sees the
// answer rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 1u << 20;

Response text_response(http::status status, std::string text, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  // For a=1&token=xyz the first pass drops a=1 and its &, and the second returns xyz. The first
  // match wins, a key without = gives an empty value, and nothing is percent-decoded.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  // In a=1; lumetto_token=abc the second part starts with a space, which is stripped before the
  // names are compared. Unlike in query_value, a part without = is passed over.
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

enum class Route { Reply, Events };

// The checks every request passes, in order: Host, Origin, token or cookie. A reply when
// the request stops here.
std::optional<Response> refused(const HttpServer::Shared& s, const http::request_header<>& req) {
  // A missing Host reads as an empty string and is refused. The port is part of the comparison, so
  // localhost without it fails too, and so does another name that resolves to this machine.
  auto host = req[http::field::host];
  if (host != s.host_ip && host != s.host_name) {
    return text_response(http::status::forbidden, "forbidden host", req.version());
  }
  auto origin = req.find(http::field::origin);
  // Browsers leave Origin out of ordinary page loads, so its absence passes; when present it must
  // equal one of the two forms.
  if (origin != req.end() && origin->value() != s.origin_ip && origin->value() != s.origin_name) {
    return text_response(http::status::forbidden, "forbidden origin", req.version());
  }
  std::string_view target = req.target();
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path == "/" && question != std::string_view::npos) {
    // The first visit carries the token in the page's address. A wrong one is refused even if the
    // cookie is right; a right one is turned into the cookie, and the redirect to / takes it out
    // of the address bar.
    if (auto token = query_value(target.substr(question + 1), "token")) {
      if (!same_secret(*token, s.token)) {
        return text_response(http::status::unauthorized, "unauthorized", req.version());
      }
      Response res{http::status::see_other, req.version()};
      res.set(http::field::location, "/");
      res.set(http::field::set_cookie,
              std::string(kCookie) + "=" + s.token + "; HttpOnly; SameSite=Strict; Path=/");
      res.set(http::field::cache_control, "no-store");
      res.prepare_payload();
      return res;
    }
  }
  auto cookie = cookie_value(req[http::field::cookie], kCookie);
  if (!cookie || !same_secret(*cookie, s.token)) {
    return text_response(http::status::unauthorized, "unauthorized", req.version());
  }
  return std::nullopt;
}

std::uint64_t body_limit(std::string_view path) {
  if (!path.starts_with("/ipc/")) return kOtherBodyLimit;
  // Decoded as in serve, so an escaped name gets its command's limit: /ipc/save%5Fcapture is
  // save_capture and may send 64 MiB. A name that cannot be decoded gets the smallest limit, and
  // serve answers it with 404.
  auto name = percent_decoded(path.substr(5));
  if (!name) return kOtherBodyLimit;
  if (*name == "save_capture") return kCaptureBodyLimit;
  for (std::string_view recipe_command :
       {"save_draft", "render_draft", "render_draft_frame", "suggest_straighten", "suggest_crop",
        "area_target", "brush_target", "target_overlay", "erase_patch", "redraw_plan",
        "redraw_patch"}) {
    if (*name == recipe_command) return kRecipeBodyLimit;
  }
  return kCommandBodyLimit;
}

// The answer to a request that cannot be read; none when the peer went away or was too slow.
std::optional<Response> unreadable(const beast::error_code& error) {
  if (error == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "request head too large", 11);
  }
  if (error == http::error::body_limit) {
    return text_response(http::status::payload_too_large, "request body too large", 11);
  }
  // bad_method serves only to name Beast's HTTP category. An error from elsewhere, such as a
  // timeout or a reset socket, gets no answer, nor does a stream that ended early; what is left is
  // a malformed request, answered with 400.
  if (error.category() != http::make_error_code(http::error::bad_method).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  return text_response(http::status::bad_request, "malformed request", 11);
}

// The embedded page's file; none when the table has no such path.
std::optional<Response> table_response(const Request& req, std::string_view path) {
  const assets::Asset* asset = assets::find(path == "/" ? std::string_view("/index.html") : path);
  if (asset == nullptr) return std::nullopt;
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return text_response(http::status::method_not_allowed, "method not allowed", req.version());
  }
  auto bytes = assets::contents(*asset);
  if (!bytes) {
    return text_response(http::status::internal_server_error, bytes.error(), req.version());
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, assets::content_type(asset->path));
  res.set(http::field::cache_control, "no-cache");
  res.body() = std::move(*bytes);
  res.prepare_payload();
  return res;
}

// Any other path is a picture (or the preview's "photo not found"), whatever the method.
asio::awaitable<Response> preview_response(std::shared_ptr<HttpServer::Shared> s,
                                           std::string path, std::string query,
                                           unsigned version) {
  auto state = s->dispatcher.state();
  if (!state) co_return text_response(http::status::service_unavailable, std::string(kNoState), version);
  // Named jobs: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto job = [library = state->library, path = std::move(path), query = std::move(query)] {
    return preview::response(preview::respond(*library, path, query));
  };
  auto made = co_await tools::run_blocking(s->dispatcher.runtime().pool(), std::move(job));
  state.reset();
  if (!made) co_return text_response(http::status::not_found, std::move(made).error(), version);
  Response res{static_cast<http::status>(made->status), version};
  res.set(http::field::content_type, made->content_type);
  if (made->cache_control) res.set(http::field::cache_control, *made->cache_control);
  res.body() = std::move(made->body);
  res.prepare_payload();
  co_return res;
}

// A video file's answer: the head (its length set) and the span still in the file.
struct VideoReply {
  Response head;
  std::shared_ptr<asset_scheme::FileSpan> file;
};

asio::awaitable<VideoReply> video_response(std::shared_ptr<HttpServer::Shared> s,
                                           std::string encoded, std::optional<std::string> range,
                                           unsigned version) {
  auto job = [encoded = std::move(encoded), range = std::move(range)] {
    return asset_scheme::respond(encoded, range);
  };
  auto made = co_await tools::run_blocking(s->dispatcher.runtime().pool(), std::move(job));
  if (!made) {
    co_return VideoReply{text_response(http::status::not_found, std::move(made).error(), version), {}};
  }
  Response res{static_cast<http::status>(made->status), version};
  for (auto& [name, value] : made->headers) res.set(name, value);
  res.body() = std::move(made->body);
  // prepare_payload would count only the bytes in the body, while part of the reply may still be
  // in the file and is written later by send_file.
  res.content_length(made->length());
  co_return VideoReply{std::move(res),
                       std::make_shared<asset_scheme::FileSpan>(std::move(made->file))};
}

// Sends the span a piece at a time, each piece read on the blocking pool; false when the file
// or the client failed.
asio::awaitable<bool> send_file(std::shared_ptr<HttpServer::Shared> s, beast::tcp_stream& stream,
                                std::shared_ptr<asset_scheme::FileSpan> file) {
  // One buffer serves all pieces and is no larger than a short span needs. The job holds shared
  // pointers to it and to the file, so both stay alive until a read already on the pool has
  // finished.
  auto piece = std::make_shared<std::string>(
      static_cast<std::size_t>(std::min<std::uint64_t>(file->left(), asset_scheme::kSendPiece)), '\0');
  while (file->left() > 0) {
    auto job = [file, piece] { return file->read(piece->data(), piece->size()); };
    auto got = co_await tools::run_blocking(s->dispatcher.runtime().pool(), std::move(job));
    // The outer result is the pool's, the inner one the read's. The head has already promised a
    // length, so a failure here cannot become an error reply; false makes serve end the
    // connection.
    if (!got || !*got) co_return false;
    // Renewed for each piece, so the 30 seconds limit one piece and not the whole video.
    stream.expires_after(kWriteTimeout);
    auto [error, n] = co_await asio::async_write(stream, asio::buffer(piece->data(), **got),
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error) co_return false;
  }
  stream.expires_never();
  co_return true;
}

// `bytes_type`: the content type of bytes in the answer.
Response answer_response(commands::Answer answer, unsigned version,
                         std::string_view bytes_type = "application/octet-stream") {
  if (!answer) return text_response(http::status::bad_request, std::move(answer).error(), version);
  Response res{http::status::ok, version};
  res.set(http::field::cache_control, "no-store");
  if (auto* text = std::get_if<std::string>(&answer->body)) {
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(*text);
  } else {
    auto& bytes = std::get<commands::Reply::Bytes>(answer->body).bytes;
    res.set(http::field::content_type, bytes_type);
    res.body() = std::string(bytes.begin(), bytes.end());
  }
  res.prepare_payload();
  return res;
}

asio::awaitable<Response> ipc_response(std::shared_ptr<HttpServer::Shared> s, Request req,
                                       std::string name) {
  const unsigned version = req.version();
  if (req.method() == http::verb::get) {
    // GET is open only to names with a picture type; their arguments come from the query, and that
    // type labels an answer made of bytes.
    auto type = picture_call_type(name);
    if (!type) co_return text_response(http::status::method_not_allowed, "method not allowed", version);
    auto args = picture_call_args(query_of(req.target()));
    if (!args) co_return text_response(http::status::bad_request, std::move(args).error(), version);
    auto answer = co_await s->dispatcher.call(std::move(name), std::move(*args), {});
    if (!answer) co_return text_response(http::status::not_found, "unknown command", version);
    co_return answer_response(std::move(*answer), version, *type);
  }
  if (req.method() != http::verb::post) {
    co_return text_response(http::status::method_not_allowed, "method not allowed", version);
  }
  // An empty JSON body is a call without arguments, so this starts as {} rather than null.
  app_decode::CallBody body = nlohmann::json::object();
  commands::Headers headers;
  std::string_view type = req[http::field::content_type];
  if (type.empty() || type.starts_with("application/json")) {
    if (!req.body().empty()) {
      auto parsed = nlohmann::json::parse(req.body(), nullptr, false);
      if (parsed.is_discarded()) {
        co_return text_response(http::status::bad_request, "the request body is not JSON", version);
      }
      body = std::move(parsed);
    }
  } else {
    const auto& raw = req.body();
    // Other content types are passed on as raw bytes. The look and camera headers go along as the
    // call's only extra values; Beast compares field names without regard to case.
    body = app_decode::RawBytes{std::vector<std::uint8_t>(raw.begin(), raw.end())};
    for (std::string_view header : {"look", "camera"}) {
      auto found = req.find(header);
      if (found != req.end()) headers.emplace(std::string(header), std::string(found->value()));
    }
  }
  if (name.starts_with("plugin:")) {
    // The HTTP mode's desktop answers every plugin at once.
    std::optional<commands::Answer> answer;
    nlohmann::json args = std::holds_alternative<nlohmann::json>(body)
                              ? std::get<nlohmann::json>(std::move(body))
                              : nlohmann::json::object();
    // The callback fills a local by reference, so it has to run before invoke_plugin returns; the
    // dereference below relies on that.
    invoke_plugin(s->config, s->config.window.label, name, std::move(args), s->app,
                  [&answer](commands::Answer a) { answer.emplace(std::move(a)); });
    co_return answer_response(std::move(*answer), version);
  }
  auto answer = co_await s->dispatcher.call(std::move(name), std::move(body), std::move(headers));
  if (!answer) co_return text_response(http::status::not_found, "unknown command", version);
  co_return answer_response(std::move(*answer), version);
}

asio::awaitable<void> stream_events(std::shared_ptr<HttpServer::Shared> s,
                                    beast::tcp_stream stream) {
  // Subscribed before the head goes out: an event published while the head is being written waits
  // in the channel instead of being lost.
  auto channel = s->app.hub().subscribe(co_await asio::this_coro::executor);
  // There is no Content-Length, so the end of the connection marks the end of the stream. The line
  // ": open" is a comment in the event-stream format, which the page's reader ignores.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: open\n\n";
  auto [written, n] = co_await asio::async_write(stream, asio::buffer(head),
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  // written is the error of the last write, ended that of the channel. A client that has gone
  // shows up as a failed write; closing the hub ends the wait in async_receive.
  while (!written) {
    auto [ended, frame] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ended) break;
    std::tie(written, n) = co_await asio::async_write(stream, asio::buffer(frame),
                                                      asio::as_tuple(asio::use_awaitable));
  }
  s->app.hub().unsubscribe(channel);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Answers a request whose body stays unread, then closes: the unread bytes are dropped for a
// moment first, so that the peer reads the answer instead of a reset.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, Response res) {
  // Set before head_of writes the fields. The connection cannot be reused, as the unread rest of
  // the body would be taken for the next request.
  res.keep_alive(false);
  const std::string head = head_of(res);
  const std::array<asio::const_buffer, 2> reply{asio::buffer(head), ReplyBody::bytes(res.body())};
  stream.expires_after(kWriteTimeout);
  auto [write_error, m] = co_await asio::async_write(stream, reply, asio::as_tuple(asio::use_awaitable));
  (void)m;
  beast::error_code ignored;
  if (!write_error) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    std::array<char, 16384> dropped;
    // Ends when the peer closes, when the one second set once above has passed, or after 1 MiB, so
    // a slow or endless body cannot hold the connection.
    for (std::size_t taken = 0; taken < kDrainBytes;) {
      auto [error, got] = co_await stream.async_read_some(asio::buffer(dropped),
                                                          asio::as_tuple(asio::use_awaitable));
      if (error) break;
      taken += got;
    }
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<HttpServer::Shared> s, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests: a read may take in the start of the next request, which the next parser
  // then finds here. A parser is good for one message only.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kPictureCallHeadLimit);
    // Otherwise Beast's default limit for requests would refuse a large capture by its
    // Content-Length while the head is still being read.
    parser.body_limit(boost::none);  // set once the head says what the request is
    // One deadline covers the idle wait, the head and the body. When it passes, the read fails
    // with a timeout, for which unreadable has no answer, and the connection ends.
    stream.expires_after(std::chrono::minutes(2));
    auto [head_error, n] = co_await http::async_read_header(stream, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (head_error) {
      if (auto answer = unreadable(head_error)) co_await answer_and_close(stream, std::move(*answer));
      co_return;
    }
    // Who asks, and how much they may send, are settled on the head: nothing of a refused
    // body is read.
    std::optional<Response> res = refused(*s, parser.get());
    {
      std::string_view target = parser.get().target();
      const std::uint64_t limit = body_limit(target.substr(0, target.find('?')));
      // A declared length is checked at once: 70,000 bytes sent to /events, where the limit is
      // 65,536, give a 413 before the body is read. A chunked body declares no length, and the
      // parser holds it to the limit during the read.
      if (!res && parser.content_length() && *parser.content_length() > limit) {
        res = text_response(http::status::payload_too_large, "request body too large",
                            parser.get().version());
      }
      // is_done means that no body is left to read, so a refusal can go out the ordinary way and
      // the connection stay open. Otherwise the connection has to end with the answer.
      if (res && !parser.is_done()) {
        co_await answer_and_close(stream, std::move(*res));
        co_return;
      }
      parser.body_limit(limit);
    }
    if (!res) {
      auto [body_error, m] = co_await http::async_read(stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (body_error) {
        if (auto answer = unreadable(body_error)) co_await answer_and_close(stream, std::move(*answer));
        co_return;
      }
    }
    // Lifts the reading deadline, which would otherwise cut off the later writes of an event
    // stream.
    stream.expires_never();
    Request req = parser.release();
    std::shared_ptr<asset_scheme::FileSpan> file;
    if (!res) {
      // target and path are views into req. The branches copy what they pass on, and ipc_response
      // takes req only after the name has been decoded into a string of its own.
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));
      if (path == "/events" && req.method() == http::verb::get) {
        co_await stream_events(s, std::move(stream));
        co_return;
      }
      if (path.starts_with("/ipc/")) {
        auto name = percent_decoded(path.substr(5));
        if (!name) {
          res = text_response(http::status::not_found, "unknown command", req.version());
        } else {
          res = co_await ipc_response(s, std::move(req), std::move(*name));
        }
      } else if (path.starts_with("/asset/")) {
        std::optional<std::string> range;
        if (auto found = req.find(http::field::range); found != req.end()) {
          range.emplace(found->value());
        }
        auto video = co_await video_response(s, std::string(path.substr(7)), std::move(range),
                                             req.version());
        res = std::move(video.head);
        file = std::move(video.file);
      } else {
        // These two prefixes skip the table. Other paths try it first, and one it lacks goes to
        // the preview as well.
        if (!path.starts_with("/preview/") && !path.starts_with("/post/")) {
          res = table_response(req, path);
        }
        if (!res) {
          res = co_await preview_response(s, std::string(path), std::string(query_of(target)),
                                          req.version());
        }
      }
    }
    // Read after the handler has run, so a stop in the meantime still makes this reply the last
    // one; the check at the end of the loop acts on it.
    res->keep_alive(!s->stopped.load());
    const std::string head = head_of(*res);
    const std::array<asio::const_buffer, 2> reply{asio::buffer(head),
                                                  ReplyBody::bytes(res->body())};
    auto [write_error, m] = co_await asio::async_write(stream.socket(), reply,
                                                       asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (write_error) break;
    // For a video, what is still in the file follows the head and body here. After a failure the
    // promised length is not met, so the connection cannot be reused.
    if (file && !co_await send_file(s, stream, std::move(file))) break;
    if (!res->keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Shared> s, asio::io_context& io) {
  for (;;) {
    // Each connection gets its own strand, so its handlers do not overlap, while different
    // connections can run on different threads.
    auto [error, socket] = co_await s->acceptor.async_accept(
        asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    // Checked before the error: closing the acceptor fails the pending accept, and in the other
    // order the loop would go on accepting on a closed socket.
    if (s->stopped.load()) co_return;
    if (error) continue;
    asio::co_spawn(socket.get_executor(), serve(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::start(Runtime& runtime,
                                                                   Dispatcher& dispatcher,
                                                                   HttpApp& app,
                                                                   const context::Config& config) {
  auto shared = std::make_shared<Shared>(runtime, dispatcher, app, config);
  beast::error_code error;
  // Port 0 lets the system pick a free one, so the accepted Host and Origin forms can only be
  // built after the bind, from local_endpoint.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  shared->acceptor.open(endpoint.protocol(), error);
  if (!error) shared->acceptor.bind(endpoint, error);
  if (!error) shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("could not listen on 127.0.0.1: " + error.message());
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->port_ = shared->acceptor.local_endpoint().port();
  server->token_ = new_token();
  shared->token = server->token_;
  const std::string port = std::to_string(server->port_);
  shared->host_ip = "127.0.0.1:" + port;
  shared->host_name = "localhost:" + port;
  shared->origin_ip = "http://" + shared->host_ip;
  shared->origin_name = "http://" + shared->host_name;
  server->shared_ = shared;
  // Started last, because a connection reads the token and the accepted forms without a lock.
  asio::co_spawn(shared->acceptor.get_executor(), accept_loop(shared, runtime.io()),
                 asio::detached);
  return server;
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void HttpServer::stop() {
  // exchange lets a second call, such as the destructor's after an explicit stop, return at once.
  // The flag must be set before the close, or the accept loop would take the aborted accept for a
  // passing error.
  if (!shared_ || shared_->stopped.exchange(true)) return;
  // An acceptor must not be used from two threads at once, so it is closed on its strand. The
  // captured copy keeps it alive if the server is destroyed first.
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    beast::error_code ignored;
    shared->acceptor.close(ignored);
  });
  // Event streams wait on their channels, not on the acceptor; closing the hub wakes them.
  shared_->app.hub().close();
}

}  // namespace lumetto::shell
