/*
 * Carries requests and answers both ways over one line-based channel. Request registers a slot
 * under mu_, writes its frame and sleeps until resolve, Close or its context wakes it. Dispatch,
 * fed incoming lines by the caller, routes answers to resolve and the peer's requests to serve,
 * which runs the handler on a new thread. mu_ guards the id counter, both maps, the thread list
 * and closed_, while writeMu_ guards output. Neither is held while waiting for an answer or
 * running a handler.
 */
#include "vesk/ccproto.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace lumetto::vesk::ccproto {
namespace {

const Error& connection_closed() {
  static const Error e = Error::make("ccproto: connection closed");
  return e;
}

}  // namespace

// Holds one answer; answering never blocks.
struct Conn::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Expected<JsonValue>> reply;
  bool ended = false;  // the waiter's context ended

  void answer(Expected<JsonValue> r) {
    {
      std::lock_guard lock(mu);
      if (reply) return;
      reply.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

Conn::Conn(Writer w, Handler handler) : handler_(std::move(handler)), w_(std::move(w)) {}

Conn::~Conn() { Close(); }

Status Conn::write(const JsonValue& frame) {
  std::string line;
  try {
    line = encode_json(frame);
  } catch (const std::exception& e) {
    return errorf("ccproto: encode frame: %w", Error::make(e.what()));
  }
  // The newline joins the same string so that one w_ call carries the whole frame, and writeMu_
  // keeps frames of different threads from mixing.
  line += '\n';
  std::lock_guard lock(writeMu_);
  if (Status s = w_(line)) return errorf("ccproto: write frame: %w", s);
  return {};
}

Expected<JsonValue> Conn::Request(const Context& ctx, const JsonValue& request) {
  auto slot = std::make_shared<Slot>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(connection_closed());
    id = "vesk_req_" + std::to_string(++nextID_);
    // Registered before the write, because the answer can reach Dispatch on another thread before
    // write returns. A failed write removes the entry again, but its number stays used.
    pending_[id] = slot;
  }
  if (Status s = write({{"type", "control_request"}, {"request_id", id}, {"request", request}})) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return fail(s);
  }
  // The callback owns a share of the slot, so the slot is still alive if the callback runs after
  // Request has returned.
  auto registration = ctx.on_done([slot] {
    {
      std::lock_guard lock(slot->mu);
      slot->ended = true;
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->reply || slot->ended; });
  if (slot->reply) return std::move(*slot->reply);
  // Released before mu_ is taken, so no thread holds a slot's lock and mu_ together.
  lock.unlock();
  {
    std::lock_guard conn(mu_);
    pending_.erase(id);
  }
  return fail(ctx.err());
}

Status Conn::WriteUserMessage(std::string_view text) {
  return write({{"type", "user"},
                {"message", {{"role", "user"}, {"content", std::string(text)}}},
                {"parent_tool_use_id", nullptr}});
}

bool Conn::Dispatch(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return false;
  const JsonValue& frame = *parsed;
  Decoder d;
  const std::string type = d.text(frame, "type");
  const std::string request_id = d.text(frame, "request_id");
  const JsonValue* response = d.object(frame, "response");
  std::string subtype, answer_id, error;
  if (response && !response->is_object()) return false;
  if (response) {
    subtype = d.text(*response, "subtype");
    answer_id = d.text(*response, "request_id");
    error = d.text(*response, "error");
  }
  // One check covers the fields read above: a member of the wrong type, as in {"type":5}, makes
  // the line count as no control frame.
  if (d.error()) return false;

  if (type == "control_request") {
    const JsonValue* request = member(frame, "request");
    serve(request_id, request ? *request : JsonValue());
    return true;
  }
  if (type == "control_response") {
    if (response) {
      const JsonValue* payload = member(*response, "response");
      resolve(answer_id, subtype, payload ? *payload : JsonValue(), error);
    }
    return true;
  }
  if (type == "control_cancel_request") {
    std::optional<Context> handler_ctx;
    {
      std::lock_guard lock(mu_);
      if (auto it = inflight_.find(request_id); it != inflight_.end()) handler_ctx = it->second;
    }
    if (handler_ctx) handler_ctx->cancel();
    return true;
  }
  return false;
}

void Conn::resolve(const std::string& id, const std::string& subtype, const JsonValue& payload,
                   const std::string& error) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  if (subtype == "error") {
    const std::string message = error.empty() ? "control request failed" : error;
    slot->answer(fail(Error::with(ResponseError{message}, "ccproto: " + message)));
  } else {
    slot->answer(payload);
  }
}

void Conn::serve(const std::string& id, const JsonValue& request) {
  std::string subtype;
  if (request.is_object()) {
    Decoder d;
    subtype = d.text(request, "subtype");
    if (d.error()) subtype.clear();
  }
  // mu_ is held from the closed_ check to push_back, so Close either stops this request here or
  // finds its thread in handlers_. The thread uses this and must not outlive the Conn.
  std::lock_guard lock(mu_);
  if (closed_) return;
  Context ctx = Context().with_cancel();  // not tied to the run: ends by cancel or Close
  inflight_.insert_or_assign(id, ctx);
  std::thread task([this, id, subtype, request, ctx] {
    Expected<JsonValue> result = handler_ ? handler_(ctx, subtype, request)
                                          : fail(errorf("no handler for control request %q", subtype));
    // A context that ended while the handler ran suppresses the answer, which is why the thread's
    // own cancel comes after the write.
    if (!ctx.done()) {
      JsonValue answer;
      if (result) {
        answer = {{"subtype", "success"}, {"request_id", id},
                  {"response", result->is_null() ? JsonValue::object() : *result}};
      } else {
        answer = {{"subtype", "error"}, {"request_id", id}, {"error", result.error().text()}};
      }
      (void)write({{"type", "control_response"}, {"response", answer}});
    }
    {
      std::lock_guard done(mu_);
      inflight_.erase(id);
    }
    ctx.cancel();
  });
  handlers_.push_back({std::move(task), std::move(ctx)});
}

void Conn::Close() {
  std::map<std::string, std::shared_ptr<Slot>> waiting;
  std::vector<Task> running;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(pending_);
    running.swap(handlers_);
  }
  // Cancelling every context before the first join lets the handlers wind down side by side. Close
  // must not run on a handler's own thread, which would then join itself.
  for (Task& t : running) t.ctx.cancel();
  for (auto& [id, slot] : waiting) slot->answer(fail(connection_closed()));
  for (Task& t : running) t.thread.join();
}

}  // namespace lumetto::vesk::ccproto
