/*
 * Sends HTTP requests through libcurl and hands the reply body to a sink chunk by chunk, or
 * gathers it into one string. Redirects are followed by a loop here instead of by libcurl, one
 * transfer per hop, so headers, method and body can be changed between hops. In each hop the
 * header and body callbacks fill a Transfer while the multi handle is driven, and its flags later
 * decide how a failure is reported. Calls on one Client share a single easy handle, so they must
 * not overlap.
 */
#include "core/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace lumetto::http {
namespace {

using Clock = std::chrono::steady_clock;

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
// casts matter because tolower is undefined for negative char values.
bool same_without_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

// Line ends are stripped only at the back, since raw header lines arrive with theirs: "
// text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of a URL, for telling whether a redirect stays at one origin.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none, so https on host h
    // gives "https|h|443|" with or without an explicit :443.
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    out += text;
    out += '|';
    curl_free(text);
  }
  return out;
}

// Other 3xx codes, such as 300 and 304, go to the caller as ordinary replies.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop of the redirect chain) saw.
struct Transfer {
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  bool may_follow = false;  // a redirect now would be followed
  Head head;
  bool head_complete = false;  // the head of a reply that is not followed
  bool following = false;      // this reply is a redirect we follow; its body is dropped
  std::size_t body_bytes = 0;
  // Moved on by both callbacks and read by perform() for the stall limit.
  Clock::time_point last_byte;
  bool stalled = false, too_long = false, cancelled = false;
  CURL* curl = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.last_byte = Clock::now();
  // A status line opens a new header block. An interim reply such as 100 comes before the real
  // one, so its headers are dropped here.
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.head.status = static_cast<int>(status);
    // Below 200 the reply is interim and another block follows, so nothing is decided yet.
    if (status >= 200) {
      t.following = t.may_follow && is_redirect(t.head.status) && t.head.header("location");
      t.head_complete = !t.following;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value may hold more of them, as in "Host: h:8080".
    t.head.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte = Clock::now();
  // Reporting the bytes as consumed lets the redirect's transfer finish normally; they reach
  // neither the sink nor the max_body count.
  if (t.following) return n;
  t.body_bytes += n;
  // With a limit of 10, chunks of 6 and 5 bytes deliver the first, then stop at 11 without
  // delivering the second. Exactly 10 bytes pass.
  if (t.request->max_body && t.body_bytes > *t.request->max_body) {
    t.too_long = true;
    // A count other than n makes libcurl abort with a write error; the flag keeps the real reason
    // for failure_of().
    return 0;
  }
  if (!(*t.sink)(t.head, std::string_view(data, n))) {
    t.cancelled = true;
    return 0;
  }
  return n;
}

// Runs one transfer on the multi handle, waking at least every 50 ms (and at once on a
// stop request) to check the stop token and the stall limit.
CURLcode perform(CURLM* multi, CURL* curl, Transfer& t) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  // curl_multi_wakeup may be called from another thread. The callback is unregistered when this
  // object is destroyed, so it cannot touch the multi handle after perform() returns.
  std::stop_callback wake(t.request->stop, [multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Checked before the stop token, so a transfer that has already finished keeps its own result
    // even if a stop arrives at the same moment.
    if (!running) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (t.request->stop.stop_requested()) {
      t.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Only received data moves last_byte, so time spent connecting counts towards the limit too.
    if (t.request->stall_timeout && Clock::now() - t.last_byte > *t.request->stall_timeout) {
      t.stalled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // Reached from every way out of the loop: it ends an unfinished transfer and frees the easy
  // handle to be added again for the next hop.
  curl_multi_remove_handle(multi, curl);
  return result;
}

// The flags are tested before the code, because a stop made by this side shows up in libcurl only
// as a generic write or abort error.
Failure failure_of(CURLcode code, const Transfer& t, const char* detail) {
  if (t.cancelled) {
    // Both a stop request and a refusing sink set cancelled; the token tells them apart.
    return {FailureKind::Cancelled, t.request->stop.stop_requested() ? "the transfer was cancelled"
                                                                     : "the body sink stopped the transfer"};
  }
  if (t.too_long) {
    return {FailureKind::Read, "the reply body is longer than " + std::to_string(*t.request->max_body) + " bytes"};
  }
  std::string message = t.stalled ? "no data for " + std::to_string(t.request->stall_timeout->count()) + " ms"
                        : *detail ? detail
                                  : curl_easy_strerror(code);
  // Once the final head is in, even a timeout counts as a Read failure. A followed redirect never
  // sets head_complete, so trouble in its body falls through to the kinds below.
  if (t.head_complete) return {FailureKind::Read, std::move(message), t.stalled};
  if (t.stalled || code == CURLE_OPERATION_TIMEDOUT) return {FailureKind::TimedOut, std::move(message), t.stalled};
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return {FailureKind::Invalid, std::move(message)};
  }
  return {FailureKind::Connect, std::move(message)};
}

}  // namespace

// Returns the first match when a name is repeated. The view points into this Head and must not
// outlive it.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (same_without_case(h.name, name)) return h.value;
  }
  return {};
}

// A CR or LF in a value would end the line and begin another header, so control characters are
// refused. Tab and bytes from 0x80 up are allowed.
bool header_is_safe(const Header& header) {
  return is_token(header.name) && std::none_of(header.value.begin(), header.value.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return (b < 0x20 && b != '\t') || b == 0x7f;
         });
}

// Owns both libcurl handles; copying is disabled because two owners would free them twice.
struct Client::Handle {
  Handle(CURLM* m, CURL* c) : multi(m), curl(c) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }
  CURLM* multi;  // holds the connection cache
  CURL* curl;
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A moved-from Client holds no handle and must be assigned again before it can send.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client, Failure> Client::create() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // Global setup runs once per process, and its result is kept so that later calls report the same
  // failure.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(Failure{FailureKind::Invalid, curl_easy_strerror(global)});
  CURLM* multi = curl_multi_init();
  CURL* curl = curl_easy_init();
  if (!multi || !curl) {
    // One of the two may exist; both cleanup calls tolerate null.
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    return fail(Failure{FailureKind::Invalid, "libcurl could not make a handle"});
  }
  return Client(std::make_unique<Handle>(multi, curl));
}

// Holds the whole body in memory, bounded only by max_body. On failure the part already received
// is discarded.
Result<Reply, Failure> Client::send(const Request& request) {
  std::string body;
  auto head = stream(request, [&](const Head&, std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (!head) return fail(std::move(head).error());
  return Reply{std::move(*head), std::move(body)};
}

Result<Head, Failure> Client::stream(const Request& request, const BodySink& sink) {
  if (!is_token(request.method)) return fail(Failure{FailureKind::Invalid, "the method is not a token"});
  for (const Header& h : request.headers) {
    if (!header_is_safe(h)) {
      return fail(Failure{FailureKind::Invalid, is_token(h.name)
                                                    ? "the value of header " + h.name + " holds a control character"
                                                    : std::string("a header name is not a token")});
    }
  }

  CURL* curl = handle_->curl;
  // Taken once, before the first hop, so the timeout covers the whole redirect chain.
  const auto start = Clock::now();
  // Working copies, since a redirect may change each of them while the request stays as the caller
  // gave it.
  std::string url = request.url, method = request.method, body = request.body;
  std::vector<Header> headers = request.headers;
  for (int hop = 0;; ++hop) {
    // Options persist on the handle, so without this a GET after a redirected POST would still
    // carry the body settings. Live connections survive the reset.
    curl_easy_reset(curl);
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const Header& h : headers) {
      // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // Appending to a non-empty list returns the same head pointer, so ownership is released
      // before the reset, which would otherwise free the list. On failure the old list is still
      // owned.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return fail(Failure{FailureKind::Invalid, "out of memory for the headers"});
      (void)list.release();
      list.reset(next);
    }
    // No "Expect: 100-continue" pause before bodies.
    if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
      (void)list.release();
      list.reset(next);
    }

    Transfer t;
    t.request = &request;
    t.sink = &sink;
    t.curl = curl;
    // With max_redirects at 2, hops 0 and 1 may follow; a redirect on hop 2 is returned as the
    // final reply.
    t.may_follow = hop < request.max_redirects;
    t.last_byte = Clock::now();
    char detail[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Set again on each hop, so under https_only a redirect to plain http fails in the next
    // transfer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     request.https_only ? "https" : request.allow_file ? "http,https,file" : "http,https");
    if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Lumetto");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl keeps this pointer without copying, so body must stay unchanged until perform()
      // returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    // Only the method word is replaced: a PUT travels as a libcurl POST under another name.
    if (method != "GET" && method != "HEAD" && method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *request.timeout - (Clock::now() - start));
      // If 3200 ms of a 5000 ms timeout are used, this hop gets 1800. The floor of 1 matters
      // because libcurl takes 0 as no limit.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    if (request.connect_timeout) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    }

    const CURLcode code = perform(handle_->multi, curl, t);
    if (code != CURLE_OK) return fail(failure_of(code, t, detail));
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // Filled in after the transfer, so the Head passed to the sink does not have it yet.
    t.head.url = effective ? effective : url;
    if (!t.following) return std::move(t.head);

    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (!next) return std::move(t.head);
    // libcurl owns the resolved address, so it is copied before the next reset.
    std::string target = next;
    const auto here = origin_of(url), there = origin_of(target);
    // Only http and https targets pass, so a redirect cannot reach a file even with allow_file
    // set.
    if (!there || !(target.starts_with("http://") || target.starts_with("https://"))) {
      return fail(Failure{FailureKind::Invalid, "a redirect leads to an unusable address"});
    }
    // Sensitive headers are gone for the rest of the chain, even if a later hop returns to the
    // first origin.
    if (here != there) std::erase_if(headers, [](const Header& h) { return h.sensitive; });
    // A 303 turns everything but HEAD into GET; 301 and 302 do so only for POST. A 307 or 308
    // repeats method and body unchanged.
    if (t.head.status == 303 || ((t.head.status == 301 || t.head.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
    url = std::move(target);
  }
}

}  // namespace lumetto::http
