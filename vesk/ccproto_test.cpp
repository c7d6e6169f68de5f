/*
 * Exercises Conn over a real pipe, with the test playing the program at the other end. Frames the
 * connection writes are read back through Pipe::next, and the program's lines are handed straight
 * to Dispatch. Request blocks until it is answered, so tests that need an answer run it through
 * std::async and reply from the test's own thread. In each test the Pipe is declared before its
 * Conn: the Conn is destroyed first, joining handler threads that may still write through the
 * pipe.
 */
#include "vesk/ccproto.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace lumetto::vesk::ccproto {
namespace {

using namespace std::chrono_literals;

// The program's side of a pipe: what the connection writes arrives here line by line.
class Pipe {
 public:
  // A failed pipe() is reported as a test failure but does not stop the constructor.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Writer writer() {
    return [this](std::string_view line) -> Status {
      // exchange clears the flag as it reads it, so one fail_next() breaks exactly one write, and
      // nothing of that line reaches the pipe.
      if (fail_next_.exchange(false)) return Error::make("broken pipe");
      // write() may take just part of the line, so the loop drops what was taken and sends the
      // rest.
      while (!line.empty()) {
        const ssize_t n = ::write(write_, line.data(), line.size());
        if (n <= 0) return Error::make("write failed");
        line.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    };
  }
  void fail_next() { fail_next_ = true; }
  // The next line as JSON, or null when none comes within the wait.
  JsonValue next(std::chrono::milliseconds wait = 2000ms) {
    // One read can bring several lines or part of one. Whatever follows the first newline stays in
    // buffer_ for the next call, which then may not need to poll at all. The wait applies to each
    // poll, not to the whole call.
    while (buffer_.find('\n') == std::string::npos) {
      pollfd fd{read_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    // Kept as raw text so that tests can compare exact bytes. A call that returns null leaves the
    // previous line here.
    last_line_ = line;
    return *parse_json(line);
  }
  const std::string& last_line() const { return last_line_; }

 private:
  int read_ = -1, write_ = -1;
  std::string buffer_, last_line_;
  std::atomic<bool> fail_next_ = false;
};

// Builds the program's answer by pasting `rest` in right after the id, so it must be empty or
// start with a comma. With rest ,"error":"not ready" the inner object ends in
// "request_id":"<id>","error":"not ready"}.
std::string answer(const std::string& id, const std::string& subtype, const std::string& rest) {
  return R"({"type":"control_response","response":{"subtype":")" + subtype + R"(","request_id":")" + id + "\"" +
         rest + "}}";
}

// The counter moves before the write, so the failed request uses up vesk_req_1 and the next one
// goes out as vesk_req_2.
TEST(Ccproto, RequestIdsCountFromOneAndAFailedWriteUsesOne) {
  Pipe pipe;
  Conn conn(pipe.writer(), {});
  pipe.fail_next();
  auto failed = conn.Request(Context(), {{"subtype", "initialize"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ccproto: write frame: broken pipe");

  auto pending = std::async(std::launch::async, [&] { return conn.Request(Context(), {{"subtype", "initialize"}}); });
  const JsonValue sent = pipe.next();
  EXPECT_EQ(pipe.last_line(),
            R"({"request":{"subtype":"initialize"},"request_id":"vesk_req_2","type":"control_request"})");
  // Unknown ids and answers without a response object are consumed and change nothing.
  EXPECT_TRUE(conn.Dispatch(answer("vesk_req_1", "success", R"(,"response":{"x":1})")));
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_response"})"));
  // Still waiting after 50 ms shows that neither line above woke the request.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(conn.Dispatch(answer("vesk_req_2", "success", R"(,"response":{"commands":[]})")));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (JsonValue{{"commands", JsonValue::array()}}));
  // A second answer for the same id finds no slot.
  EXPECT_TRUE(conn.Dispatch(answer("vesk_req_2", "success", "")));
}

TEST(Ccproto, ErrorAnswersBecomeResponseErrors) {
  // The second case leaves the error member out, which makes resolve fall back to its default
  // message.
  const struct {
    std::string error_member;
    std::string text;
  } cases[] = {{R"(,"error":"not ready")", "ccproto: not ready"}, {"", "ccproto: control request failed"}};
  for (const auto& c : cases) {
    Pipe pipe;
    Conn conn(pipe.writer(), {});
    auto pending = std::async(std::launch::async, [&] { return conn.Request(Context(), {{"subtype", "initialize"}}); });
    // The id is read from the frame itself, so the answer matches whatever number the connection
    // chose.
    const std::string id = pipe.next()["request_id"];
    EXPECT_TRUE(conn.Dispatch(answer(id, "error", c.error_member)));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    ASSERT_NE(r.error().find<ResponseError>(), nullptr);
  }
}

TEST(Ccproto, OtherLinesAreNotControlFrames) {
  Pipe pipe;
  Conn conn(pipe.writer(), {});
  // The lines cover an unknown type, text that is no JSON, a type that is not a string, and JSON
  // that is not an object.
  for (const char* line : {R"({"type":"assistant","message":{}})", "not json", R"({"type":5})", "[]",
                           R"({"type":"result"})"}) {
    EXPECT_FALSE(conn.Dispatch(line)) << line;
  }
  // A Status tests true when it holds an error, so EXPECT_FALSE means the write worked.
  EXPECT_FALSE(conn.WriteUserMessage("hi <there>"));
  pipe.next();
  // Fixes the exact encoding: keys come out sorted, and the angle brackets are written as unicode
  // escapes.
  EXPECT_EQ(pipe.last_line(),
            R"({"message":{"content":"hi \u003cthere\u003e","role":"user"},"parent_tool_use_id":null,"type":"user"})");
}

TEST(Ccproto, HandlerAnswersSuccessErrorAndMissingHandler) {
  Pipe pipe;
  Conn conn(pipe.writer(), [](const Context&, const std::string& subtype, const JsonValue& request) -> Expected<JsonValue> {
    if (subtype == "fail") return fail(Error::make("no way"));
    // A null result must arrive as an empty object, which the check for id "c" confirms.
    if (subtype == "empty") return JsonValue();
    return JsonValue{{"echo", request.value("n", 0)}};
  });
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"a","request":{"subtype":"x","n":7}})"));
  pipe.next();
  EXPECT_EQ(pipe.last_line(),
            R"({"response":{"request_id":"a","response":{"echo":7},"subtype":"success"},"type":"control_response"})");
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"b","request":{"subtype":"fail"}})"));
  pipe.next();
  EXPECT_EQ(pipe.last_line(),
            R"({"response":{"error":"no way","request_id":"b","subtype":"error"},"type":"control_response"})");
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"c","request":{"subtype":"empty"}})"));
  EXPECT_EQ(pipe.next()["response"]["response"], JsonValue::object());

  Pipe other;
  // With an empty handler the program still gets an answer, in the form of an error naming the
  // subtype.
  Conn bare(other.writer(), {});
  EXPECT_TRUE(bare.Dispatch(R"({"type":"control_request","request_id":"d","request":{"subtype":"can_use_tool"}})"));
  EXPECT_EQ(other.next()["response"]["error"], "no handler for control request \"can_use_tool\"");
}

// A handler that returns only once its context ends.
Handler blocking_handler(std::atomic<int>& started) {
  return [&started](const Context& ctx, const std::string&, const JsonValue&) -> Expected<JsonValue> {
    ++started;
    // The 10 s cap ends the wait even if the cancel never arrives. It is far above the limits the
    // tests check, so a handler that ran into it would show up as a failure.
    ctx.wait_for(10s);
    return JsonValue{{"late", true}};
  };
}

// The cancel may come before or after the handler starts, and in both cases no answer may be
// written. Cancelling an id that is not running is consumed without effect.
TEST(Ccproto, CancelledRequestGetsNoAnswer) {
  Pipe pipe;
  std::atomic<int> started = 0;
  Conn conn(pipe.writer(), blocking_handler(started));
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool"}})"));
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_cancel_request","request_id":"p1"})"));
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_cancel_request","request_id":"never"})"));
  EXPECT_TRUE(pipe.next(300ms).is_null()) << pipe.last_line();
  conn.Close();
  // Read after Close, which has joined the handler thread, so the count is final.
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(pipe.next(50ms).is_null());
}

TEST(Ccproto, CloseFailsWaitersEndsHandlersAndRefusesMore) {
  Pipe pipe;
  std::atomic<int> started = 0;
  Conn conn(pipe.writer(), blocking_handler(started));
  auto waiting = std::async(std::launch::async, [&] { return conn.Request(Context(), {{"subtype", "initialize"}}); });
  pipe.next();  // the request is out
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"h","request":{"subtype":"can_use_tool"}})"));
  while (started == 0) std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  conn.Close();
  // The handler would wait 10 s on its own, so returning within 5 s shows that Close cancelled it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ccproto: connection closed");
  EXPECT_TRUE(pipe.next(50ms).is_null()) << pipe.last_line();  // the cancelled handler wrote nothing

  auto after = conn.Request(Context(), {{"subtype", "initialize"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "ccproto: connection closed");
  // After Close the frame still counts as consumed, but no handler starts: the count stays at 1.
  EXPECT_TRUE(conn.Dispatch(R"({"type":"control_request","request_id":"late","request":{"subtype":"x"}})"));
  EXPECT_EQ(started, 1);
  conn.Close();  // twice is fine
}

TEST(Ccproto, RequestEndsWithItsContext) {
  Pipe pipe;
  Conn conn(pipe.writer(), {});
  Context ctx = Context().with_cancel();
  auto waiting = std::async(std::launch::async, [&] { return conn.Request(ctx, {{"subtype", "initialize"}}); });
  const std::string id = pipe.next()["request_id"];
  ctx.cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // Request removed its pending entry when the context ended, so this answer finds no waiter and
  // Dispatch still returns true.
  EXPECT_TRUE(conn.Dispatch(answer(id, "success", "")));  // too late: ignored
}

// Many requests both ways at once: lines stay whole and every answer finds its waiter.
TEST(Ccproto, ConcurrentTrafficKeepsLinesWhole) {
  Pipe pipe;
  Conn conn(pipe.writer(), [](const Context&, const std::string&, const JsonValue& request) -> Expected<JsonValue> {
    return JsonValue{{"n", request.value("n", -1)}};
  });
  constexpr int kEach = 8;
  std::vector<std::future<Expected<JsonValue>>> waiting;
  for (int i = 0; i < kEach; ++i) {
    waiting.push_back(std::async(std::launch::async, [&conn, i] { return conn.Request(Context(), {{"n", i}}); }));
  }
  // The program's requests are dispatched from a second thread while this one dispatches answers,
  // so Dispatch runs on two threads at once.
  std::thread program([&conn] {
    for (int i = 0; i < kEach; ++i) {
      conn.Dispatch(R"({"type":"control_request","request_id":"p)" + std::to_string(i) +
                    R"(","request":{"subtype":"x","n":)" + std::to_string(i) + "}}");
    }
  });
  std::map<std::string, int> asked;
  int answered = 0;
  // Eight requests from the client and eight answers to the program make 16 lines, in any order.
  for (int lines = 0; lines < 2 * kEach; ++lines) {
    const JsonValue frame = pipe.next();
    ASSERT_TRUE(frame.is_object()) << pipe.last_line();
    if (frame["type"] == "control_request") {
      const std::string id = frame["request_id"];
      conn.Dispatch(answer(id, "success", R"(,"response":{"n":)" + std::to_string(frame["request"]["n"].get<int>()) + "}"));
    } else {
      // The number after the "p" is the n that request carried, so "p3" must come back with n
      // equal to 3. A mixed-up answer would differ.
      EXPECT_EQ(frame["response"]["response"]["n"], std::stoi(frame["response"]["request_id"].get<std::string>().substr(1)));
      ++answered;
    }
  }
  program.join();
  EXPECT_EQ(answered, kEach);
  for (int i = 0; i < kEach; ++i) {
    // Each answer echoed the n of its request, so every future must hold its own index whatever
    // order the ids were given out in.
    auto r = waiting[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["n"], i);
  }
  conn.Close();
}

}  // namespace
}  // namespace lumetto::vesk::ccproto
