/*
 * Relays newline-delimited messages from an input descriptor as HTTP posts and writes the answers
 * back one per line. run() cuts the input into lines and take_line() parses them: an initialize
 * message is forwarded on the reading thread, anything else on a thread of its own. Each forward()
 * looks up the connection, posts, sorts out the reply and hands the results to emit(). The threads
 * share one BridgeState, which holds the client, the output lock and the protocol version learned
 * from initialize. A fatal failure must pass through stop_forwarding() before run() returns, while
 * a normal end waits for the replies.
 */
#include "mcp/bridge/bridge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error/core_error.h"
#include "base/error/utf8.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/http/client.h"
#include "mcp/connection.h"
#include "platform/paths/paths.h"

namespace lumetto::bridge {
namespace {

using Json = nlohmann::json;

// Sets length even when the answer is false; on true, callers use it to cut exactly one character,
// however many bytes it takes.
bool is_white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  const utf8::Decoded d = utf8::decode_at(text, at);
  length = d.length;
  return utf8::is_white_space(d.scalar);
}

// Unicode white space off both ends (the text is valid UTF-8).
std::string_view trim_unicode(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space_at(text, 0, length)) text.remove_prefix(length);
  // Decoding only runs forwards, so this steps back over continuation bytes (10xxxxxx) to the lead
  // byte first. For a trailing E3 80 80 it passes both 80 bytes, decodes at E3 and removes all
  // three bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space_at(text, start, length)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      ++at;
      continue;
    }
    const utf8::Decoded d = utf8::decode_at(text, at);
    // A decoded U+FFFD marks malformed bytes unless the text really holds EF BF BD, the encoding
    // of U+FFFD itself, which is accepted.
    if (d.scalar == U'\uFFFD' && text.substr(at, d.length) != "\xEF\xBF\xBD") return false;
    at += d.length;
  }
  return true;
}

// An array is not an initialize even if it contains one, so a batch goes to a thread like other
// messages.
bool is_initialize(const Json& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  return method != message.end() && method->is_string() && *method == "initialize";
}

// The pointer refers into the reply and lasts only as long as that value. Each level's type is
// checked before the next lookup, and a mismatch gives null.
const std::string* protocol_version_of(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  const auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string()) return nullptr;
  return version->get_ptr<const std::string*>();
}

// Visible ASCII (tabs allowed) beginning with the event-stream type, case as it is.
bool is_event_stream(std::string_view content_type) {
  // One control or non-ASCII byte anywhere rules the whole value out, and the body is then read as
  // a single JSON text. "text/event-stream; charset=utf-8" passes, "Text/Event-Stream" does not.
  const bool visible = std::all_of(content_type.begin(), content_type.end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  return visible && content_type.starts_with("text/event-stream");
}

void reply_error(BridgeState& state, const Json& message, std::string_view text) {
  // Only an object with a non-null id is answered. A notification has nobody waiting for a reply,
  // so its failure stays silent, as does that of an array.
  if (!message.is_object()) return;
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) return;
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  // The id is copied as it came, so a string stays a string and the client can match it to its
  // request.
  reply["id"] = *id;
  reply["error"] = {{"code", -32000}, {"message", text}};
  emit(state, reply);
}

// NoConnection gives the same text as a missing connection file, so the client sees one message
// for both. Only Other carries the transport's detail.
std::string failure_text(const PostError& error, const std::string& url) {
  switch (error.kind) {
    case PostFailure::NoConnection:
      return std::string(kNotRunning);
    case PostFailure::Sending:
      return "error sending request for url (" + url + ")";
    case PostFailure::Body:
      return "error decoding response body";
    case PostFailure::Other:
      break;
  }
  return "error sending request for url (" + url + "): " + error.detail;
}

struct Worker {
  std::thread thread;
  // Set by the thread as its last step and polled by take_line(). Shared ownership keeps the flag
  // in place while the Worker itself moves about in the vector.
  std::shared_ptr<std::atomic<bool>> done;
};

// A fatal failure stops the bridge at once: nothing more is written, and the requests in
// flight are broken off so their threads end now and are joined.
void stop_forwarding(BridgeState& state, std::vector<Worker>& workers) {
  {
    // The output closes before the client stops, because each broken-off request then tries to
    // report its failure and emit() must drop it. The lock is released before the joins, since
    // those threads need it in emit() to finish.
    std::lock_guard lock(state.output);
    state.output_closed = true;
  }
  state.client->stop();
  for (Worker& w : workers) w.thread.join();
}

// Parses and dispatches one input line (its line end removed).
Result<void, std::string> take_line(const std::shared_ptr<BridgeState>& state, std::string_view line,
                                    std::vector<Worker>& workers) {
  // Malformed UTF-8 ends the whole bridge, whereas a line that is valid text but not JSON is
  // skipped without a reply.
  if (!is_valid_utf8(line)) return fail(std::string("stream did not contain valid UTF-8"));
  std::optional<Json> message = parse_message(line);
  if (!message) return {};
  if (is_initialize(*message)) {
    // Run on the reading thread so that the negotiated version is stored before the next line is
    // taken and can go into the headers of later requests. Reading pauses until the reply is in.
    forward(state, *message);
    return {};
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread owns the message and a share of the state, so nothing in it points back to the
    // input line, whose buffer is reused.
    std::thread thread([state, done, message = std::move(*message)] {
      forward(state, message);
      done->store(true);
    });
    workers.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread: " + e.code().message());
  }
  // Finished threads are collected at each new message, so a long session does not pile them up.
  // The join comes before the erase because destroying a joinable std::thread terminates the
  // program; with done already set it hardly waits.
  std::erase_if(workers, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  return {};
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new version.
std::optional<std::string> BridgeState::protocol_version() const {
  std::lock_guard lock(version_lock_);
  return protocol_version_;
}

void BridgeState::set_protocol_version(std::string version) {
  std::lock_guard lock(version_lock_);
  protocol_version_ = std::move(version);
}

std::optional<Json> parse_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return json::to_nlohmann(std::move(*value));
}

// Lines of one event are not joined: JSON split over two "data:" lines gives two payloads.
std::vector<std::string> data_payloads(std::string_view body) {
  std::vector<std::string> payloads;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    // With no newline left, end is npos and the line is the whole rest, so an unterminated last
    // line still counts.
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The prefix must stand at the very start of the line in lower case. A line with only blanks
    // after it yields an empty payload, which forward() skips.
    if (line.starts_with("data:")) payloads.emplace_back(trim_unicode(line.substr(5)));
  }
  return payloads;
}

std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search, so the table's order does not matter. Codes without an entry, such as 306,
  // get the unknown text.
  const auto found = std::find_if(std::begin(kPhrases), std::end(kPhrases),
                                  [&](const auto& entry) { return entry.first == status; });
  return std::to_string(status) + " " +
         std::string(found == std::end(kPhrases) ? "<unknown status code>" : found->second);
}

void emit(BridgeState& state, const Json& value) {
  // Built before the lock is taken, so other threads wait only for the write itself.
  std::string line = json::to_text(value);
  line.push_back('\n');
  std::lock_guard lock(state.output);
  if (state.output_closed) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    // A pipe may accept part of a line: if 60 of 100 bytes go out, the loop sends the other 40.
    // The lock is held throughout, so lines from different threads cannot mix.
    const ssize_t n = ::write(state.output_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken output never stops the bridge
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void forward(const std::shared_ptr<BridgeState>& state, const Json& message) {
  // Looked up afresh for each message, so a changed address or token is picked up without
  // restarting the bridge.
  const auto dir = app::data_dir();
  const auto connection = dir ? connection::read_file(*dir) : std::nullopt;
  if (!connection) return reply_error(*state, message, kNotRunning);

  std::vector<std::string> headers;
  // The token comes from a file and is pasted into a header line, so one that fails the check is
  // refused before anything is sent.
  if (!http::header_is_safe({"Authorization", "Bearer " + connection->token})) {
    return reply_error(*state, message, "the token in mcp.json cannot be sent in a header");
  }
  headers.push_back("Authorization: Bearer " + connection->token);
  headers.push_back("Content-Type: application/json");
  headers.push_back("Accept: application/json, text/event-stream");
  // Left out until an initialize reply has supplied a version.
  if (auto version = state->protocol_version()) headers.push_back("MCP-Protocol-Version: " + *version);

  auto reply = state->client->post(connection->url, headers, json::to_text(message));
  if (!reply) return reply_error(*state, message, failure_text(reply.error(), connection->url));

  std::string body = std::move(reply->body);
  // Unlike bad input, a malformed reply is not fatal; it is converted first because trim_unicode()
  // needs valid UTF-8.
  if (!is_valid_utf8(body)) body = error::lossy_utf8(body);
  std::vector<Json> messages;
  auto take = [&](std::string_view payload) {
    if (payload.empty()) return;
    if (auto value = parse_message(payload)) messages.push_back(std::move(*value));
  };
  if (is_event_stream(reply->content_type)) {
    for (const std::string& payload : data_payloads(body)) take(payload);
  } else {
    take(trim_unicode(body));
  }

  // The status matters only when no message was found. A 500 with a JSON body passes that body on,
  // a 202 with an empty body writes nothing, and a 401 with an HTML page becomes an error reply
  // ending in "401 Unauthorized".
  if (messages.empty()) {
    if (reply->status >= 200 && reply->status <= 299) return;
    return reply_error(*state, message, "Lumetto returned HTTP " + status_text(reply->status));
  }
  const bool initialize = is_initialize(message);
  for (const Json& out : messages) {
    // The version will be sent as a header later, so one that fails the check is not stored,
    // though the reply still goes to the client. Storing comes before emit(), so the version is in
    // place once the client sees the reply.
    if (const std::string* version = initialize ? protocol_version_of(out) : nullptr;
        version && http::header_is_safe({"MCP-Protocol-Version", *version})) {
      state->set_protocol_version(*version);
    }
    emit(*state, out);
  }
}

Result<void, std::string> run(const Options& options) {
  // The same limit applies separately to head and body, so with 300 seconds one request may take
  // nearly 600.
  auto client = Transport::create({options.reply_limit, options.reply_limit, kMaxReplyBody});
  if (!client) return fail(std::move(client).error());
  auto state = std::make_shared<BridgeState>();
  state->client = std::move(*client);
  state->output_fd = options.output_fd;

  // Touched only by the reading thread, so it needs no lock.
  std::vector<Worker> workers;
  std::string pending;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(options.input_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EBADF) {  // standard input that is not open reads as empty
      stop_forwarding(*state, workers);
      return fail(std::string(std::strerror(errno)));
    }
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    // Whole lines are consumed and the tail is kept for the next read: "a\nb\nc" yields "a" and
    // "b", leaves start at 4, and the erase keeps "c". The erase waits until after the loop
    // because each line is a view into pending.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto taken = take_line(state, line, workers); !taken) {
        stop_forwarding(*state, workers);
        return taken;
      }
    }
    pending.erase(0, start);
  }
  // Input that ends without a newline still holds a last message.
  if (!pending.empty()) {
    if (auto taken = take_line(state, pending, workers); !taken) {
      stop_forwarding(*state, workers);
      return taken;
    }
  }
  // At a normal end the output stays open, so requests still running can deliver their replies.
  for (Worker& w : workers) w.thread.join();
  return {};
}

}  // namespace lumetto::bridge
