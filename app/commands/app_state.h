// The one value through which every command, the preview scheme and the tool server reach
// the shared handles. Made once by set-up.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/library/database.h"
#include "core/sources/ai_settings.h"
#include "core/sources/google_account.h"
#include "mcp/approvals.h"
#include "mcp/selection.h"
#include "mcp/server.h"

namespace lumetto::engine {
class EngineHandle;
}

namespace lumetto::app {

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Releases the fields in their declared order, then stops the tool server.
  ~AppState();

  // Ends the waits for a browser (a sign-in, a pick) so the shell's blocking pool can stop.
  void stop_waits();

  std::shared_ptr<library::Library> library;
  std::filesystem::path export_dir;
  std::shared_ptr<google_account::GoogleAccountStore> google;
  std::shared_ptr<ai_settings::ChatSettingsStore> chat_settings;
  std::shared_ptr<engine::EngineHandle> engine;  // the last holder stops the engine
  std::shared_ptr<approvals::Approvals> approvals;
  std::shared_ptr<ai_settings::RedrawSettingsStore> redraw_settings;
  std::shared_ptr<std::atomic<bool>> google_import_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<selection::Selection> selection = std::make_shared<selection::Selection>();
  std::optional<server::ServerHandle> mcp;
};

}  // namespace lumetto::app
