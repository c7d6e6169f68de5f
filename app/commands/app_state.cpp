#include "app/commands/app_state.h"

#include <chrono>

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
  // The tool server's threads end with the tool jobs still running; the exit waits for them,
  // bounded as the test server's is.
  if (mcp) (void)server::stop(std::move(*mcp)).wait_for(std::chrono::seconds(30));
}

void AppState::stop_waits() {
  if (google) google->stop_waits();
  google_import_cancel->store(true);
}

}  // namespace lumetto::app
