/*
 * Answers the two update commands and remembers which program to start after an install. A check
 * runs on the blocking pool and stores its result in `pending`; an install takes that result out,
 * runs on the pool too, records the new program's path in `restart_path` and sends the process
 * SIGTERM. Both build fresh settings from the registered configuration, so register_updates must
 * run before either command. Each shared value has its own mutex.
 */
#include "app/shell/updates.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/app_info.h"
#include "app/shell/build_settings.h"
#include "app/update/updater.h"
#include "mcp/blocking.h"

namespace lumetto::shell {
namespace {

using commands::Answer;
using commands::Call;

constexpr std::string_view kNothingPending = "설치할 업데이트가 없어요. 다시 확인해 주세요.";
constexpr std::string_view kInstallFailed = "업데이트를 설치하지 못했어요: ";

const context::Config* settings_config = nullptr;

// The release the last successful check found.
struct Pending {
  std::mutex mutex;
  std::optional<update::Release> release;
};
Pending pending;

std::mutex restart_mutex;
std::optional<std::filesystem::path> restart_path;

Result<update::Settings, std::string> settings() {
  const context::Config& config = *settings_config;
  auto endpoint = update::feed_endpoint(config.updater.endpoints.empty()
                                            ? std::string_view()
                                            : std::string_view(config.updater.endpoints.front()));
  if (!endpoint) return fail(std::move(endpoint).error());
  update::Settings out;
  out.endpoint = std::move(*endpoint);
  out.pubkey = config.updater.pubkey;
  // A version that cannot be parsed is no error: the check then compares against a default
  // Version.
  out.current = update::parse_version(config.identity.version).value_or(update::Version{});
  if constexpr (build::kUpdateTestSettings) {
    if (const char* key = std::getenv("LUMETTO_UPDATE_PUBKEY")) out.pubkey = key;
    if (const char* ca = std::getenv("LUMETTO_UPDATE_CA")) out.ca_file = ca;
  }
  return out;
}

boost::asio::awaitable<Answer> check_update(Call call) {
  auto made = settings();
  if (!made) co_return fail(std::move(made).error());
  // A named job: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto job = [settings = std::move(*made)] { return update::check(settings); };
  auto ran = co_await tools::run_blocking(*call.pool, std::move(job));
  // Two layers can fail: the outer result is the pool's, the inner one the check's. Either is
  // logged and answered with null, and the release of an earlier check stays pending.
  if (!ran || !*ran) {
    std::cerr << "[lumetto] update check failed: " << (ran ? ran->error() : ran.error()) << "\n";
    co_return commands::null_reply();
  }
  std::lock_guard lock(pending.mutex);
  // This overwrites with an empty value too, so a check that finds nothing newer also drops a
  // release found before.
  pending.release = std::move(**ran);
  if (!pending.release) co_return commands::null_reply();
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = pending.release->version.text;
  info["notes"] = pending.release->notes ? nlohmann::ordered_json(*pending.release->notes)
                                         : nlohmann::ordered_json();
  co_return commands::json_reply(info.dump());
}

boost::asio::awaitable<Answer> install_update(Call call) {
  std::optional<update::Release> release;
  {
    std::lock_guard lock(pending.mutex);
    // The swap leaves `pending` empty under the lock, so a second install started meanwhile gets
    // kNothingPending. A failed install does not put the release back; another check has to come
    // first.
    release.swap(pending.release);
  }
  if (!release) co_return fail(std::string(kNothingPending));
  auto made = settings();
  if (!made) co_return fail(std::string(kInstallFailed) + made.error());
  std::error_code error;
  // The link names the real executable, so its parent is the folder to swap, whatever the working
  // directory or the command line was.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) co_return fail(std::string(kInstallFailed) + "the running program cannot be found");
  auto job = [release = std::move(*release), settings = std::move(*made),
              folder = program.parent_path()] { return update::install(release, settings, folder); };
  auto ran = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!ran) co_return fail(std::string(kInstallFailed) + ran.error());
  if (!*ran) co_return fail(std::string(kInstallFailed) + ran->error());
  {
    std::lock_guard lock(restart_mutex);
    restart_path = std::move(**ran);
  }
  // The transport ends on SIGTERM, releases the AppState, and start-up runs the new program.
  call.state.reset();
  ::kill(::getpid(), SIGTERM);
  // The signal is handled elsewhere, so the coroutine parks here and the page gets no reply while
  // the program shuts down.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return commands::null_reply();
}

}  // namespace

void register_updates(commands::Registry& registry, const context::Config& config) {
  // settings() reads through this pointer, so it is set before the call below.
  settings_config = &config;
  // Without a feed and its key the window offers no updates, and nothing is looked up.
  auto made = settings();
  commands::set_updates_offered(made && !made->pubkey.empty());
  (void)registry.add("check_update", &check_update);
  (void)registry.add("install_update", &install_update);
}

std::optional<std::filesystem::path> restart_program() {
  std::lock_guard lock(restart_mutex);
  return restart_path;
}

}  // namespace lumetto::shell
