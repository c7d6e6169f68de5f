// The shell's own commands the window may call ("plugin:<module>|<command>"), checked against
// the window's grant, answered the same way in the window and in the HTTP mode.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/context.h"
#include "app/shell/dispatch.h"

namespace lumetto::shell {

inline constexpr std::string_view kNotOnDesktop = "not available on this desktop";

// What the plugins need of the transport.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The file or folder chooser with the page's options; the chosen path(s), or null when
  // cancelled. `done` runs once, on any thread.
  virtual void choose(nlohmann::json options,
                      std::function<void(Result<nlohmann::json, std::string>)> done) = 0;
  // Opens a URL already checked against the opener's scope.
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
  // Shows the file or folder in the file manager.
  virtual Result<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// True when `name` starts with "plugin:"; the call is then answered through `respond`.
bool invoke_plugin(const context::Config& config, std::string_view window, std::string_view name,
                   nlohmann::json args, Desktop& desktop, const Responder& respond);

}  // namespace lumetto::shell
