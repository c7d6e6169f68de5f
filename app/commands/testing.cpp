/*
 * Runs command handlers without a real window and turns each into an Answer that a test can
 * inspect. Harness builds the state, packs it with the recording app and the pool into a Call, and
 * blocks until the handler has answered; json_of then unpacks the reply. RecordingApp keeps what
 * handlers asked of the window behind one mutex and gives out copies.
 */
#include "app/commands/testing.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/sources/testing/memory_secrets.h"

namespace lumetto::commands::testing {

// The payload is parsed while being recorded, so malformed JSON throws out of emit and no event is
// stored.
void RecordingApp::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), nlohmann::json::parse(payload_json)});
}

// The job runs on the calling thread with mutex_ free, so it may itself call emit or open_url.
Result<void, std::string> RecordingApp::run_on_main(std::function<void()> job) {
  job();
  return {};
}

Result<void, std::string> RecordingApp::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // Noted before the failure check, so a refused open still leaves its thread: one success and one
  // refusal give two ids but one URL.
  opener_threads_.push_back(std::this_thread::get_id());
  if (open_failure) return fail(*open_failure);
  opened_.emplace_back(url);
  return {};
}

Result<void, std::string> RecordingApp::share_files(std::vector<std::filesystem::path> paths) {
  if (!main_window) return fail(std::string("the main window is not open"));
  std::lock_guard lock(mutex_);
  shared_.push_back(std::move(paths));
  return {};
}

shell::AppHandle::PhotoPicker RecordingApp::photo_picker() {
  // Only the address matters: it is non-null and lasts for the whole program. There is no
  // GtkWindow behind it, so it must not be passed to GTK.
  static char window_stand_in;
  return {picker, main_window ? reinterpret_cast<GtkWindow*>(&window_stand_in) : nullptr};
}

std::vector<Event> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> RecordingApp::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::thread::id> RecordingApp::opener_threads() const {
  std::lock_guard lock(mutex_);
  return opener_threads_;
}
std::vector<std::vector<std::filesystem::path>> RecordingApp::shared() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

Harness::Harness(library::Clock clock) : state(std::make_shared<app::AppState>()) {
  using sources::testing::MemorySecrets;
  state->library = library::testing::open_library(dir_.path() / "data", std::move(clock));
  state->export_dir = dir_.path() / "Pictures" / "Lumetto";
  state->google = std::make_shared<google_account::GoogleAccountStore>(
      data_dir() / "data" / "google.json", google_account::builtin_endpoints(),
      std::make_unique<MemorySecrets>());
  state->chat_settings = std::make_shared<ai_settings::ChatSettingsStore>(
      data_dir() / "data" / "chat.json", std::make_unique<MemorySecrets>());
  state->redraw_settings = std::make_shared<ai_settings::RedrawSettingsStore>(
      data_dir() / "data" / "redraw.json", std::make_unique<MemorySecrets>());
  state->approvals = std::make_shared<approvals::Approvals>();
}

Harness::~Harness() {
  // The pool stops first because its jobs work on the library held by state. dir_ is declared last
  // and so destroyed first, hence state is dropped here, ahead of the folder.
  pool.shutdown();
  state.reset();
}

Call Harness::call(std::string_view name, nlohmann::json args) {
  auto found = find_command(name);
  // EXPECT does not stop the test: an unknown name is reported and the call goes on with an empty
  // name.
  EXPECT_TRUE(found) << name << " is not a command";
  Call call;
  call.name = found ? kCommandNames[*found].name : std::string_view();
  call.state = state;
  call.app = app;
  // A plain pointer, so a Call must not outlive its Harness.
  call.pool = &pool;
  call.body = std::move(args);
  return call;
}

namespace {
// The handler and call are parameters by value, so they live in the coroutine frame; out must stay
// valid until the coroutine ends.
boost::asio::awaitable<void> run_into(TaskHandler handler, Call call, std::optional<Answer>* out) {
  out->emplace(co_await handler(std::move(call)));
}
}  // namespace

Answer Harness::run(TaskHandler handler, Call call) {
  boost::asio::io_context io;
  std::optional<Answer> answer;
  boost::asio::co_spawn(io, run_into(handler, std::move(call), &answer),
                        [](std::exception_ptr error) {
                          // Rethrowing carries a handler's exception out of io.run() into the
                          // test, before the empty answer could be read.
                          if (error) std::rethrow_exception(error);
                        });
  io.run();
  return std::move(*answer);
}

Answer Harness::run(InlineHandler handler, Call call) { return handler(call); }

Answer Harness::run(void (*register_group)(Registry&), std::string_view name,
                    nlohmann::json args) {
  Registry registry;
  register_group(registry);
  EXPECT_FALSE(registry.failure()) << *registry.failure();
  auto found = find_command(name);
  // An unknown name is a failed answer here, while a known one that the group did not register
  // gives kNotAvailable.
  if (!found) return fail(std::string("no command ") + std::string(name));
  const auto& entry = registry.entry(*found);
  if (entry.inline_handler) return run(entry.inline_handler, this->call(name, std::move(args)));
  if (entry.task_handler) return run(entry.task_handler, this->call(name, std::move(args)));
  return fail(std::string(kNotAvailable));
}

nlohmann::json json_of(const Answer& answer) {
  // Failures return JSON null, just as a body of "null" does; only the recorded test failure tells
  // them apart.
  if (!answer) {
    ADD_FAILURE() << "the command failed: " << answer.error();
    return nullptr;
  }
  auto* text = std::get_if<std::string>(&answer->body);
  if (text == nullptr) {
    ADD_FAILURE() << "the command answered bytes";
    return nullptr;
  }
  return nlohmann::json::parse(*text);
}

}  // namespace lumetto::commands::testing
