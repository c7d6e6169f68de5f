#include "app/commands/app_state.h"

namespace lumetto::app {

AppState::~AppState() {
  library.reset();
  export_dir.clear();
  google.reset();
  chat_settings.reset();
  engine.reset();
  approvals.reset();
  redraw_settings.reset();
  google_import_cancel.reset();
  selection.reset();
  if (mcp) server::stop(std::move(*mcp));
}

void AppState::stop_waits() {
  if (google) google->stop_waits();
  google_import_cancel->store(true);
}

}  // namespace lumetto::app
