#include "mcp/bridge/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetto::bridge {
namespace {

using Clock = std::chrono::steady_clock;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool same_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// What one POST has seen so far; the callbacks below fill it in.
struct Exchange {
  const Limits* limits = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  CURL* curl = nullptr;
  Clock::time_point start;
  std::optional<Clock::time_point> head_done;
  PostReply reply;
  bool head_late = false, body_late = false, too_long = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x.reply.content_type.clear();  // a new head (after an interim reply)
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      x.reply.status = static_cast<int>(status);
      x.head_done = Clock::now();
      curl_off_t length = -1;
      curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) {
        x.reply.body.reserve(std::min(static_cast<std::size_t>(length), x.limits->max_body));
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (same_without_case(trim_blanks(line.substr(0, colon)), "content-type") &&
        x.reply.content_type.empty()) {
      x.reply.content_type = trim_blanks(line.substr(colon + 1));
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x.reply.body.size() + n > x.limits->max_body) {
    x.too_long = true;
    return 0;
  }
  x.reply.body.append(data, n);
  return n;
}

// Both time limits live here: libcurl calls it often while bytes flow and about once a
// second while none do.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.stopped->load()) return 1;
  const auto now = Clock::now();
  if (!x.head_done) {
    x.head_late = now - x.start > x.limits->head;
    return x.head_late ? 1 : 0;
  }
  x.body_late = now - *x.head_done > x.limits->body;
  return x.body_late ? 1 : 0;
}

PostError failure_of(CURLcode code, const Exchange& x, const char* detail) {
  if (x.head_done) return {PostFailure::Body, {}};
  if (x.head_late) return {PostFailure::Sending, {}};
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return {PostFailure::NoConnection, {}};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return {PostFailure::Other, *detail ? detail : curl_easy_strerror(code)};
    default:
      return {PostFailure::Sending, {}};
  }
}

// Kept for reuse when their request is done; beyond this many, idle handles are closed.
constexpr std::size_t kMaxIdle = 16;

}  // namespace

// Idle easy handles, each with the connections it keeps open. libcurl does not support a
// connection cache shared by concurrent threads, so each request takes a handle of its
// own from here and gives it back: connections still pass from thread to thread.
// Every socket libcurl opens is known here, so that stop() can wake a transfer waiting
// on one at once (libcurl looks at its progress callback only about once a second).
struct Transport::Shared {
  std::mutex lock;
  std::vector<CURL*> idle;
  std::set<curl_socket_t> sockets;  // open, under `lock`
  std::atomic<bool> stopped{false};
  ~Shared() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
  }

  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& shared = *static_cast<Shared*>(user);
    std::lock_guard guard(shared.lock);
    if (shared.stopped.load()) return CURL_SOCKET_BAD;
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) shared.sockets.insert(fd);
    return fd;
  }

  // Closed under the lock, so stop() never shuts down a number the system has given again.
  static int close_socket(void* user, curl_socket_t fd) {
    auto& shared = *static_cast<Shared*>(user);
    std::lock_guard guard(shared.lock);
    shared.sockets.erase(fd);
    return ::close(fd);
  }
};

// One request's handle, given back to the idle list at the end.
class Transport::Lease {
 public:
  explicit Lease(Shared& shared) : shared_(shared) {
    {
      std::lock_guard guard(shared_.lock);
      if (!shared_.idle.empty()) {
        curl_ = shared_.idle.back();
        shared_.idle.pop_back();
      }
    }
    if (!curl_) curl_ = curl_easy_init();
  }
  ~Lease() {
    if (!curl_) return;
    // Forgets this request's options (they point into its frame), keeps the connections.
    curl_easy_reset(curl_);
    {
      std::lock_guard guard(shared_.lock);
      if (shared_.idle.size() < kMaxIdle) {
        shared_.idle.push_back(curl_);
        return;
      }
    }
    curl_easy_cleanup(curl_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return curl_; }

 private:
  Shared& shared_;
  CURL* curl_ = nullptr;
};

Transport::Transport(std::unique_ptr<Shared> shared, Limits limits)
    : shared_(std::move(shared)), limits_(limits) {}
Transport::~Transport() = default;

Result<std::shared_ptr<Transport>, std::string> Transport::create(Limits limits) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(std::string(curl_easy_strerror(global)));
  auto shared = std::make_unique<Shared>();
  CURL* first = curl_easy_init();
  if (!first) return fail(std::string("libcurl could not make a handle"));
  shared->idle.push_back(first);
  return std::shared_ptr<Transport>(new Transport(std::move(shared), limits));
}

Result<PostReply, PostError> Transport::post(const std::string& url,
                                             const std::vector<std::string>& headers,
                                             const std::string& body) {
  if (shared_->stopped.load()) return fail(PostError{PostFailure::Sending, {}});
  Lease handle(*shared_);
  CURL* curl = handle.get();
  if (!curl) return fail(PostError{PostFailure::Other, "libcurl could not make a handle"});

  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const std::string& line : headers) {
    if (!append(line)) return fail(PostError{PostFailure::Other, "out of memory for the headers"});
  }
  // No "Expect: 100-continue" pause before larger bodies.
  if (!append("Expect:")) return fail(PostError{PostFailure::Other, "out of memory for the headers"});

  Exchange x;
  x.limits = &limits_;
  x.stopped = &shared_->stopped;
  x.curl = curl;
  x.start = Clock::now();
  char detail[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Shared::open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, shared_.get());
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Shared::close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, shared_.get());

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return fail(failure_of(code, x, detail));
  return std::move(x.reply);
}

void Transport::stop() {
  std::lock_guard guard(shared_->lock);
  shared_->stopped.store(true);
  for (curl_socket_t fd : shared_->sockets) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace lumetto::bridge
