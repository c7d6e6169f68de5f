// The MCP tool server: streamable HTTP on a free loopback port behind a bearer token,
// published in the data folder's mcp.json, served on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error/core_error.h"
#include "mcp/handler.h"
#include "mcp/notifier.h"

namespace lumetto::server {

// What the redraw tool needs to ask the user before a photo leaves the machine.
struct RedrawConsent {
  std::shared_ptr<ai_settings::RedrawSettingsStore> settings;
  std::shared_ptr<approvals::Approvals> approvals;
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(120);
};

class Server;

struct ServerHandle {
  std::string url;    // http://127.0.0.1:<port>/mcp
  std::string token;  // 64 lowercase hex digits
  std::filesystem::path data_dir;
  std::shared_ptr<Server> shutdown;  // cancelled by stop
};

// The server thread after stop. It ends once the open requests are answered and the
// tool jobs still running have finished; the app's exit may wait for that, bounded.
class ServerThread {
 public:
  explicit ServerThread(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  // True once the thread has ended, waiting at most `limit` for it.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Server> server_;
};

// Binds 127.0.0.1:0, makes the token, writes mcp.json and starts serving before it
// returns. Window notices of the tools go to `app`. A failure after mcp.json was written
// removes the file again.
Result<ServerHandle, IoError> start(std::shared_ptr<library::Library> library,
                                    std::filesystem::path data_dir,
                                    std::filesystem::path export_dir,
                                    std::shared_ptr<selection::Selection> selection,
                                    RedrawConsent redraw_consent,
                                    notifier::EventSink app);

// Cancels the server (no new connections; requests in progress see the cancellation and
// are answered) and deletes mcp.json while it still names this server. Returns at once.
ServerThread stop(ServerHandle handle);

}  // namespace lumetto::server
