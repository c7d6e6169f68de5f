// The application's side of the agent engine's C interface: start it with the notification
// callback, send JSON-RPC requests, ask which subscription tools are installed, stop it when
// the last holder lets go, and turn its notifications into window events.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/app_handle.h"
#include "base/error/result.h"
#include "core/sources/ai_status.h"

namespace lumetto::engine {

// Made once the engine started; the last holder's release stops the engine.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();
};

// Fills the process's window slot (the first handle given stays), registers the callback,
// then starts the engine over the data folder.
Result<void, std::string> start(std::shared_ptr<shell::AppHandle> app,
                                const std::filesystem::path& data_dir);

// One JSON-RPC request; blocks the calling thread until the engine answers. The `result`
// value, or the failure text.
Result<nlohmann::json, std::string> call(std::string_view method, nlohmann::json params);

// provider.local; both services not ready on any failure.
ai_settings::Local local_providers(bool again);

// The notification callback handed to the engine.
void on_notify(const char* method, const char* params);

}  // namespace lumetto::engine
