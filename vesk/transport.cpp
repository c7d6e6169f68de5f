/*
 * Sends HTTP requests on libcurl handles from a shared pool, and splits streamed bytes into lines.
 * Do() and Stream() both go through with_handle(), which takes a handle, sets the time limits and
 * cancellation, runs the send step it was given and turns a failure into an error with its cause
 * in the chain. The two differ in that step: one collects the whole body, the other passes the
 * chunks of a 2xx reply to a callback. LineReader does not depend on the client; it keeps an
 * unfinished line between calls, so Finish() has to follow the last Feed().
 */
#include "vesk/transport.h"

#include <mutex>
#include <stop_token>

#include "vesk/settings.h"
#include "vesk/text.h"

namespace lumetto::vesk::http {
namespace net = lumetto::http;

namespace {

bool same_without_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string method_word(std::string_view method) {
  // "Post", "Get": how the standard library of the services' SDKs words them.
  std::string word = lower(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

// Idle libcurl handles, each keeping its connections open for the next request.
struct Client::Pool {
  // Guards idle. A handle in use is out of the list, so two requests cannot get the same one.
  std::mutex mutex;
  std::vector<net::Client> idle;

  Expected<net::Client> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Takes the handle given back last.
        net::Client client = std::move(idle.back());
        idle.pop_back();
        return client;
      }
    }
    // The lock is already released here, so making a new handle does not hold up other threads.
    auto made = net::Client::create();
    if (!made) return fail(Error::make(made.error().message));
    return std::move(*made);
  }
  void give_back(net::Client client) {
    std::lock_guard lock(mutex);
    // Limits the idle handles, not those in use: with 16 waiting, the next one is destroyed on its
    // return and its connections go with it.
    if (idle.size() < 16) idle.push_back(std::move(client));
  }
};

namespace {

// Runs one request on a pooled handle with the context's cancellation.
template <class Send>
auto with_handle(Client::Pool& pool, const Context& ctx, const Request& request,
                 std::optional<std::chrono::nanoseconds> timeout, Send send)
    -> Expected<Response> {
  // A context that is already done fails here, before a handle is taken or anything is sent.
  if (Error err = ctx.err()) {
    return fail(errorf("%s %q: %w", method_word(request.Method), request.URL, err));
  }
  auto handle = pool.take();
  if (!handle) return fail(std::move(handle).error());
  net::Request req;
  req.method = request.Method;
  req.url = request.URL;
  for (const auto& [name, value] : request.Header) req.headers.push_back({name, value, true});
  req.body = request.Body;
  if (timeout && timeout->count() > 0) {
    // Rounded up, so that a limit of 300 microseconds becomes 1 ms and not 0.
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
  }
  // The context's deadline limits the request too.
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // A deadline already reached would give zero or a negative time; 1 ms keeps it a real limit.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    // The shorter limit wins: a client limit of 30 s with 5 s left to the deadline gives 5 s.
    if (!req.timeout || left < *req.timeout) req.timeout = left;
  }
  std::stop_source stop;
  req.stop = stop.get_token();
  // The callback holds a reference to the local stop source, so the registration must end before
  // that does.
  auto registration = ctx.on_done([&stop] { stop.request_stop(); });
  Response response;
  auto result = send(*handle, req, response);
  registration = {};
  if (result) {
    // Only a handle whose request succeeded goes back; after a failure it is destroyed on return
    // and not used again.
    pool.give_back(std::move(*handle));
    return response;
  }
  const net::Failure& failure = result.error();
  const std::string where = method_word(request.Method) + " " + quote(request.URL) + ": ";
  // A cancelled or expired context is what the caller looks for in the chain. The limit
  // taken from the deadline may end the request just before the context's own timer does.
  Error err = ctx.err();
  // Waits only for a time-out less than 50 ms from the deadline, and for 50 ms at most. A time-out
  // from a shorter client limit, with 20 s still left to the deadline, goes on at once.
  if (auto deadline = ctx.deadline(); !err && failure.kind == net::FailureKind::TimedOut && deadline &&
                                      *deadline - Context::Clock::now() < std::chrono::milliseconds(50) &&
                                      ctx.wait_for(std::chrono::milliseconds(50))) {
    err = ctx.err();
  }
  // Failures of other kinds keep their own message even if the context has ended meanwhile.
  if (err && (failure.kind == net::FailureKind::Cancelled ||
                                     failure.kind == net::FailureKind::TimedOut ||
                                     failure.kind == net::FailureKind::Read)) {
    return fail(Error::with(TransportFailure{failure.kind}, where + err.text(), err));
  }
  std::string text = where + failure.message;
  // Read failures are told apart by their message: one that contains "time" gets the suffix too.
  if (failure.kind == net::FailureKind::TimedOut || (failure.kind == net::FailureKind::Read &&
                                                     failure.message.find("time") != std::string::npos)) {
    text += " (Client.Timeout exceeded)";
  }
  // A stream gone silent is a time-out, whatever the context says.
  return fail(Error::with(TransportFailure{failure.kind}, std::move(text),
                          failure.stalled ? context_deadline_exceeded() : Error()));
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : Header) {
    if (same_without_case(h.name, name)) return h.value;
  }
  return {};
}

Client::Client(std::chrono::nanoseconds timeout) : pool_(std::make_shared<Pool>()), timeout_(timeout) {}

// The copy shares the pool, so both clients draw on the same idle handles; the empty duration is
// zero, which with_handle() takes as no limit.
Client Client::WithoutTimeout() const { return Client(pool_, {}); }

Expected<Response> Client::Do(const Context& ctx, const Request& request, std::size_t max_body) const {
  return with_handle(*pool_, ctx, request, timeout_,
                     [&](net::Client& handle, net::Request& req, Response& response) -> Result<void, net::Failure> {
                       req.max_body = max_body;
                       auto reply = handle.send(req);
                       if (!reply) return fail(std::move(reply).error());
                       response.StatusCode = reply->head.status;
                       response.Header = std::move(reply->head.headers);
                       response.Body = std::move(reply->body);
                       return {};
                     });
}

Expected<Response> Client::Stream(const Context& ctx, const Request& request, const BodyChunk& on_body) const {
  return with_handle(
      *pool_, ctx, request, timeout_,
      [&](net::Client& handle, net::Request& req, Response& response) -> Result<void, net::Failure> {
        req.stall_timeout = settings().stream_stall;
        bool too_long = false;
        auto head = handle.stream(req, [&](const net::Head& h, std::string_view chunk) {
          // The status decides for each chunk: 2xx bytes go to the caller and are not kept, others
          // gather in response.Body up to the cap.
          if (h.status >= 200 && h.status <= 299) return on_body(chunk);
          if (response.Body.size() + chunk.size() > kMaxBody) {
            // Records why the transfer was stopped, so that the error below names the body limit
            // and not the handle's own failure.
            too_long = true;
            return false;
          }
          response.Body.append(chunk);
          return true;
        });
        if (!head) {
          if (too_long) {
            return fail(net::Failure{net::FailureKind::Read,
                                     "the reply body is longer than " + std::to_string(kMaxBody) + " bytes"});
          }
          return fail(std::move(head).error());
        }
        response.StatusCode = head->status;
        response.Header = std::move(head->headers);
        return {};
      });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is raised only after a dash, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

LineReader::LineReader(std::size_t max_line, std::size_t start_buffer) : max_line_(max_line) {
  pending_.reserve(std::min(start_buffer, max_line));
}

Status LineReader::Feed(std::string_view bytes, const OnLine& on_line) {
  while (!stopped_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      // One byte over the limit is let through because it may be the CR of a line end still to
      // come. With max_line 10, 11 pending bytes pass; if the last is no CR, the check on the
      // finished line fails them.
      if (pending_.size() + bytes.size() > max_line_ + 1) return Error::make("bufio.Scanner: token too long");
      pending_.append(bytes);
      return {};
    }
    std::string_view line;
    if (pending_.empty()) {
      // A line that lies within one chunk is passed on without a copy.
      line = bytes.substr(0, end);
    } else {
      pending_.append(bytes.substr(0, end));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line_) return Error::make("bufio.Scanner: token too long");
    // After a stop the loop ends, the rest of the chunk is dropped and later calls do nothing.
    if (!on_line(line)) stopped_ = true;
    // Must come after on_line, since line may point into pending_; for the same reason the
    // callback has to copy what it wants to keep.
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
  return {};
}

Status LineReader::Finish(const OnLine& on_line) {
  // Nothing pending means the bytes ended with a line end, so no extra empty line is reported.
  if (stopped_ || pending_.empty()) return {};
  std::string_view line = pending_;
  if (line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line_) return Error::make("bufio.Scanner: token too long");
  on_line(line);
  pending_.clear();
  return {};
}

}  // namespace lumetto::vesk::http
