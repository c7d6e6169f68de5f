// The MCP request handler: one per request, holding counted references to the shared
// handles the tools use. The transport parses the JSON-RPC message, makes a handler through
// its factory (a copy of one `Handles`), awaits `handle` and writes `response`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error/result.h"

namespace lumetto {

namespace library {
class Library;
}
namespace selection {
class Selection;
}
namespace notifier {
class WindowNotifier;
}
namespace approvals {
class Approvals;
}
namespace ai_settings {
class RedrawSettingsStore;
}
namespace tools {
class BlockingPool;
}

namespace server {

// What the handler factory owns; every handler gets its own copy.
struct Handles {
  std::shared_ptr<library::Library> library;
  std::filesystem::path export_dir;
  std::shared_ptr<selection::Selection> selection;
  std::shared_ptr<notifier::WindowNotifier> notifier;
  std::shared_ptr<ai_settings::RedrawSettingsStore> redraw_settings;
  std::shared_ptr<approvals::Approvals> approvals;
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(120);
  // The run time's blocking pool; tools hand it their heavy work (tools::run_blocking).
  std::shared_ptr<tools::BlockingPool> blocking;
};

// A JSON-RPC error object.
struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

// A result object, or the error to answer instead.
using Answer = Result<nlohmann::json, RpcError>;

// The version the transport records for a request other than initialize: the
// MCP-Protocol-Version header as sent when it holds visible text, else "2025-03-26".
std::string client_record_version(std::optional<std::string_view> header);

class RequestHandler {
 public:
  explicit RequestHandler(Handles handles);

  const Handles& handles() const { return handles_; }

  // Answers one request. `params` is the request's params (null when it has none);
  // `client_version` is client_record_version of the request's header. Runs on the
  // caller's executor; tools' blocking work goes to handles().blocking. The coroutine's
  // cancellation slot reaches the tool's waits.
  boost::asio::awaitable<Answer> handle(std::string method, nlohmann::json params,
                                        std::string client_version) const;

  // The tool's definition as tools/list publishes it, or nothing.
  std::optional<nlohmann::json> get_tool(std::string_view name) const;

 private:
  Handles handles_;
};

// The JSON-RPC response object for a request id and its answer.
nlohmann::json response(const nlohmann::json& id, Answer answer);

}  // namespace server
}  // namespace lumetto
