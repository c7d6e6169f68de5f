// Set-up: the data folder, the library, the trash's housekeeping, the settings stores, the
// tool server and the engine, gathered into AppState.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/app_handle.h"
#include "app/commands/app_state.h"
#include "base/error/result.h"
#include "core/library/database.h"

namespace lumetto::app {

// The engine as set-up uses it; tests put in a failing one.
struct EngineApi {
  Result<void, std::string> (*start)(std::shared_ptr<shell::AppHandle> app,
                                     const std::filesystem::path& data_dir);
  Result<nlohmann::json, std::string> (*call)(std::string_view method, nlohmann::json params);
};
EngineApi linked_engine();

inline constexpr std::string_view kNoDataDir = "could not determine the app data directory";
inline constexpr std::string_view kUnknownPath = "unknown path";

// How long a redraw tool waits for the user's answer.
inline constexpr std::chrono::milliseconds kRedrawAnswerTime = std::chrono::seconds(120);

// Runs the steps in order and stops at the first failure, undoing what that step's row
// says. `purge` receives the start-up purge thread, which the caller joins at exit;
// `answer_time` is shorter only in the HTTP test mode.
Result<std::shared_ptr<AppState>, std::string> setup(
    std::shared_ptr<shell::AppHandle> app, const EngineApi& engine, std::thread& purge,
    std::chrono::milliseconds answer_time = kRedrawAnswerTime);

// Removes for good what went to the trash more than 30 days ago; a failure is one line on
// standard error.
void startup_purge(std::shared_ptr<library::Library> library);

}  // namespace lumetto::app
