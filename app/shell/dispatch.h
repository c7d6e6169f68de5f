// The one entry of every window command: the name looked up in the table, inline commands
// answered at once, spawned ones run as coroutines on the shell's run time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/registry.h"
#include "mcp/blocking.h"

namespace lumetto::shell {

// The async run time: an io_context on its own threads, and the blocking pool for heavy work.
class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  tools::BlockingPool& pool() { return pool_; }
  // Drops the jobs not started, waits for the running ones, then ends the threads; tasks
  // still suspended are destroyed without answering.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tools::BlockingPool pool_;
  std::vector<std::thread> threads_;
};

using Responder = std::function<void(commands::Answer)>;

// One call as the transport hands it over.
struct Invoke {
  std::string name;
  app_decode::CallBody body = nlohmann::json::object();
  commands::Headers headers;
  Responder respond;  // called exactly once, on any thread
};

inline constexpr std::string_view kNoState = "the app state is not ready";

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const commands::Registry> registry, Runtime& runtime,
             std::shared_ptr<AppHandle> app);

  // Set-up's AppState; calls before it are refused with kNoState.
  void set_state(std::shared_ptr<app::AppState> state);
  std::shared_ptr<app::AppState> state() const;
  Runtime& runtime() { return runtime_; }

  // False when the name is not a command (the call is then the transport's to refuse);
  // otherwise the call is answered through its responder: at once for inline commands and
  // for names without a handler ("not available yet"), later for spawned ones.
  bool invoke(Invoke invoke);

  // The same for a coroutine of the run time: none when the name is not a command.
  boost::asio::awaitable<std::optional<commands::Answer>> call(std::string name,
                                                               app_decode::CallBody body,
                                                               commands::Headers headers);

 private:
  std::shared_ptr<const commands::Registry> registry_;
  Runtime& runtime_;
  std::shared_ptr<AppHandle> app_;
  mutable std::mutex mutex_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace lumetto::shell
