#include "app/shell/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include <oneapi/tbb/global_control.h>

#include "app/commands/all.h"
#include "app/shell/dispatch.h"
#include "app/shell/http_mode.h"
#include "app/shell/invoke_key.h"
#include "app/shell/updates.h"
#include "app/shell/window.h"
#include "app/update/updater.h"
#include "core/vision/models.h"
#include "helpers/vision/seeding/seeding.h"

namespace lumetto::app {

namespace {

constexpr std::size_t kConfigStack = 8u << 20;

struct ConfigJob {
  Result<context::Config, std::string> (*generate)();
  std::optional<Result<context::Config, std::string>> result;
};

void* make_config(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  job->result.emplace(job->generate());
  return nullptr;
}

// On a thread whose stack is 8 MiB, waited for at once.
std::optional<int> build_config(const RunHooks& hooks, std::optional<context::Config>& config) {
  ConfigJob job{hooks.generate, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int started = pthread_create(&thread, &attr, &make_config, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!*job.result) {
    std::cerr << "creating the generated configuration failed: " << job.result->error() << "\n";
    return 101;
  }
  config.emplace(std::move(**job.result));
  return std::nullopt;
}

// Two, as the tool server has: heavy work goes to the blocking pool, and every I/O thread more
// only spreads the same requests over more wake-ups (a cached preview cost about a third more
// CPU on eight threads).
constexpr unsigned kRuntimeThreads = 2;

int run_http(const context::Config& config, std::shared_ptr<const commands::Registry> registry,
             const EngineApi& engine) {
  // Taken by sigwait below, so no thread of the run time ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  nlohmann::json answers = nlohmann::json::array();
  if (const char* script = std::getenv("LUMETTO_DIALOG_ANSWERS")) {
    answers = nlohmann::json::parse(script, nullptr, false);
    if (!answers.is_array()) {
      std::cerr << "LUMETTO_DIALOG_ANSWERS is not a JSON list\n";
      return 2;
    }
  }
  // The tests' short wait for a redraw answer.
  std::chrono::milliseconds answer_time = kRedrawAnswerTime;
  if (const char* text = std::getenv("LUMETTO_ANSWER_TIME_MS")) {
    long long ms = 0;
    const char* end = text + std::strlen(text);
    auto [rest, error] = std::from_chars(text, end, ms);
    if (error != std::errc() || rest != end || ms <= 0) {
      std::cerr << "LUMETTO_ANSWER_TIME_MS is not a positive number of milliseconds\n";
      return 2;
    }
    answer_time = std::chrono::milliseconds(ms);
  }
  shell::Runtime runtime(kRuntimeThreads);
  shell::JsonLines lines(std::cout);
  auto app = std::make_shared<shell::HttpApp>(runtime.io(), lines, std::move(answers));
  shell::Dispatcher dispatcher(registry, runtime, app);
  std::thread purge;
  auto state = setup(app, engine, purge, answer_time);
  int status = 0;
  if (!state) {
    std::cerr << "Failed to setup app: " << state.error() << "\n";
    status = 1;
  } else {
    dispatcher.set_state(*state);
    auto server = shell::HttpServer::start(runtime, dispatcher, *app, config);
    if (!server) {
      std::cerr << "the HTTP mode could not start: " << server.error() << "\n";
      status = 1;
    } else {
      lines.print({{"url", (*server)->url()}, {"token", (*server)->token()}});
      int signal = 0;
      sigwait(&stop_signals, &signal);
      (*server)->stop();
    }
    (*state)->stop_waits();
    dispatcher.set_state(nullptr);
    state->reset();
  }
  runtime.stop();
  if (purge.joinable()) purge.join();
  return status;
}

}  // namespace

int run(int argc, char** argv, const RunHooks& hooks) {
  // Other arguments (files a desktop launcher passes) are ignored: a second launch only
  // brings the running window forward.
  bool http = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--http") http = true;
  }
  if (auto table = models::use_model_table_from_environment(); !table) {
    std::cerr << "LUMETTO_MODEL_TABLE: " << error::core_error_text(table.error()) << "\n";
    return 2;
  }
  std::optional<context::Config> config;
  if (auto failed = build_config(hooks, config)) return *failed;

  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) update::remove_previous(program.parent_path());

  auto registry = std::make_shared<commands::Registry>();
  commands::register_all(*registry);
  shell::register_updates(*registry, *config);
  if (registry->failure()) {
    std::cerr << "the command table could not be built: " << *registry->failure() << "\n";
    return 101;
  }
  // Taken before any work starts oneTBB's workers (the render's loops, OpenCV's), so that
  // the exit joins them: no thread of the run is left when the program returns.
  tbb::task_scheduler_handle workers{tbb::attach{}};
  const int status = http ? run_http(*config, registry, hooks.engine)
                          : shell::run_window(*config, shell::new_invoke_key(), registry, hooks.engine);
  vision_helper::end_opencv_threads();
  (void)tbb::finalize(workers, std::nothrow);
  if (auto next = shell::restart_program()) {
    // Everything was released with the transport; the new version starts in this process.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(next->c_str(), argv);
    std::cerr << "[lumetto] could not start the new version: " << std::strerror(errno) << "\n";
    return 1;
  }
  return status;
}

}  // namespace lumetto::app
