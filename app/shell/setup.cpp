/*
 * Brings the program's state up in dependency order and hands it back as one AppState, or as an
 * error text at the first step that fails. Both folders are resolved before anything is cleaned or
 * opened, the library comes before the tool server that uses it, and the server comes before the
 * engine, which is given the server's address and token. The purge of old trash runs beside all
 * this on its own thread and shares the library.
 */
#include "app/shell/setup.h"

#include <chrono>
#include <iostream>
#include <system_error>
#include <utility>

#include "app/engine/bridge.h"
#include "app/shell/events.h"
#include "app/commands/post_images.h"
#include "app/commands/share_staging.h"
#include "core/library/stored_file.h"
#include "core/library/trash.h"
#include "core/media/staging.h"
#include "core/sources/secret_store.h"
#include "platform/paths/paths.h"

namespace lumetto::app {

namespace fs = std::filesystem;

EngineApi linked_engine() { return EngineApi{&engine::start, &engine::call}; }

void startup_purge(std::shared_ptr<library::Library> library) {
  // 2,592,000 seconds is 30 days of 86,400 seconds, counted back from the library's own clock.
  auto cutoff = library->now() - std::chrono::seconds(2'592'000);
  auto purged = library::purge_deleted(*library, cutoff);
  if (!purged) {
    std::cerr << "could not empty old deleted photos: " << error::core_error_text(purged.error())
              << "\n";
  }
}

Result<std::shared_ptr<AppState>, std::string> setup(std::shared_ptr<shell::AppHandle> app,
                                                     const EngineApi& engine, std::thread& purge,
                                                     std::chrono::milliseconds answer_time) {
  auto data = data_dir();
  if (!data) return fail(std::string(kNoDataDir));
  auto exports = paths::export_dir();
  if (!exports) return fail(std::string(kUnknownPath));
  share::clear_staging();
  // Exports a kill cut short; none of this run has started yet.
  library::sweep_partial_exports(*exports);
  library::sweep_partial_exports(*exports / commands::kPostFolder);

  auto state = std::make_shared<AppState>();
  auto opened = library::Library::open(*data);
  if (!opened) return fail(error::core_error_text(opened.error()));
  state->library = std::move(*opened);
  (void)library::sweep_import_leftovers(*state->library);  // leftovers only take room
  state->export_dir = *exports;

  try {
    // The thread gets its own shared pointer, so the library outlives a set-up that fails further
    // down. `purge` must not be joinable on entry: assigning over a running thread ends the
    // process.
    purge = std::thread(startup_purge, state->library);
  } catch (const std::system_error& e) {
    return fail("failed to spawn the start-up purge thread: " + std::string(e.what()));
  }

  state->google = std::make_shared<google_account::GoogleAccountStore>(
      *data / "google.json", google_account::builtin_endpoints(),
      std::make_unique<sources::KeychainStore>());
  state->redraw_settings = std::make_shared<ai_settings::RedrawSettingsStore>(
      *data / "redraw.json", std::make_unique<sources::KeychainStore>());
  state->selection = std::make_shared<selection::Selection>();
  state->approvals = std::make_shared<approvals::Approvals>();
  state->chat_settings = std::make_shared<ai_settings::ChatSettingsStore>(
      *data / "chat.json", std::make_unique<sources::KeychainStore>());

  auto server = server::start(state->library, *data, *exports, state->selection,
                              server::RedrawConsent{state->redraw_settings, state->approvals,
                                                    answer_time},
                              shell::event_sink(app));
  if (!server) return fail(error::core_error_text(server.error()));
  state->mcp = std::move(*server);

  auto started = engine.start(app, *data);
  // The engine handle does not exist yet at this point, so only the tool server has to be taken
  // down.
  if (!started) {
    (void)server::stop(std::move(*state->mcp));
    state->mcp.reset();
    return fail(std::move(started).error());
  }
  state->engine = std::make_shared<engine::EngineHandle>();

  // Both values exist only once the tool server runs, which is why it starts before the engine is
  // configured.
  nlohmann::json params = {{"mcp_url", state->mcp->url}, {"mcp_token", state->mcp->token}};
  auto configured = engine.call("engine.configure", std::move(params));
  if (!configured) {
    state->engine.reset();  // stops the engine before the tool server goes
    return fail(std::move(configured).error());
  }
  state->google_import_cancel = std::make_shared<std::atomic<bool>>(false);
  return state;
}

}  // namespace lumetto::app
