/*
 * Runs commands by name on behalf of the transport and of coroutines. invoke() looks up the name,
 * checks for a handler and then for the app state, and either answers on the calling thread or
 * spawns a coroutine on the Runtime. call() wraps invoke() so that a coroutine can await the
 * answer. The Dispatcher only refers to the Runtime, which must outlive it.
 */
#include "app/shell/dispatch.h"

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/google.h"

namespace lumetto::shell {

namespace asio = boost::asio;
using commands::Answer;

// The work guard keeps run() from returning while there is nothing to do; without it the threads
// could end before the first task arrives. Zero threads is raised to one.
Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

// The threads are joined only after io_.stop(), which makes run() return. Clearing the list lets
// the destructor call this again after an explicit stop. It must not run on one of these threads,
// as a thread cannot join itself.
void Runtime::stop() {
  pool_.shutdown();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

Dispatcher::Dispatcher(std::shared_ptr<const commands::Registry> registry, Runtime& runtime,
                       std::shared_ptr<AppHandle> app)
    : registry_(std::move(registry)), runtime_(runtime), app_(std::move(app)) {}

void Dispatcher::set_state(std::shared_ptr<app::AppState> state) {
  // Done before the lock is taken, so the mutex covers only the pointer's replacement.
  if (state && state->google) commands::look_at_google_keychain(state->google, runtime_.pool());
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::shared_ptr<app::AppState> Dispatcher::state() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a running call keeps its state alive even if set_state replaces it.
  return state_;
}

namespace {

// Answers once, whether the task ends or throws.
struct Once {
  Responder respond;
  std::once_flag done;
  void operator()(Answer answer) {
    std::call_once(done, [&] { respond(std::move(answer)); });
  }
};

// The parameters are taken by value because the coroutine outlives invoke(), and its frame has to
// own what it uses.
asio::awaitable<void> run_task(commands::TaskHandler handler, commands::Call call,
                               std::shared_ptr<Once> respond) {
  Answer answer = co_await handler(std::move(call));
  (*respond)(std::move(answer));
}

}  // namespace

bool Dispatcher::invoke(Invoke invoke) {
  auto found = commands::find_command(invoke.name);
  if (!found) return false;
  const auto& command = commands::kCommandNames[*found];
  const auto& entry = registry_->entry(*found);
  // Tested before the state, so a known name without a handler gets the same answer during set-up
  // as after it.
  if (!entry.inline_handler && !entry.task_handler) {
    invoke.respond(fail(std::string(commands::kNotAvailable)));
    return true;
  }
  auto state = this->state();
  if (!state) {
    invoke.respond(fail(std::string(kNoState)));
    return true;
  }
  commands::Call call;
  call.name = command.name;
  call.state = std::move(state);
  call.app = app_;
  call.pool = &runtime_.pool();
  call.body = std::move(invoke.body);
  call.headers = std::move(invoke.headers);
  // An inline handler wins if an entry has both, and it runs before invoke() returns, so a slow
  // one holds up the caller.
  if (entry.inline_handler) {
    invoke.respond(entry.inline_handler(call));
    return true;
  }
  auto once = std::make_shared<Once>();
  once->respond = std::move(invoke.respond);
  // A handler that throws skips run_task's own answer; the exception arrives here and becomes a
  // failure, so the caller still hears back.
  asio::co_spawn(runtime_.io(), run_task(entry.task_handler, std::move(call), once),
                 [once](std::exception_ptr error) {
                   if (error) (*once)(fail(std::string("the command stopped with an error")));
                 });
  return true;
}

asio::awaitable<std::optional<Answer>> Dispatcher::call(std::string name,
                                                        app_decode::CallBody body,
                                                        commands::Headers headers) {
  auto initiate = [this](auto handler, std::string name, app_decode::CallBody body,
                         commands::Headers headers) {
    using Handler = decltype(handler);
    // Responder is a std::function and must be copyable, while the completion handler may be
    // move-only, so it is held through a shared pointer.
    auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto executor = asio::get_associated_executor(**shared, runtime_.io().get_executor());
    Invoke invoke{std::move(name), std::move(body), std::move(headers),
                  [shared, executor](Answer answer) {
                    // Posted so that the waiting coroutine resumes on its own executor, not on
                    // whichever thread gave the answer.
                    asio::post(executor, [shared, answer = std::move(answer)]() mutable {
                      std::move(**shared)(std::optional<Answer>(std::move(answer)));
                    });
                  }};
    // For an unknown name invoke() never calls the responder, so the wait is completed here with
    // an empty optional.
    if (!this->invoke(std::move(invoke))) {
      asio::post(executor, [shared]() mutable { std::move(**shared)(std::optional<Answer>()); });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<Answer>)>(
      std::move(initiate), asio::use_awaitable, std::move(name), std::move(body),
      std::move(headers));
}

}  // namespace lumetto::shell
