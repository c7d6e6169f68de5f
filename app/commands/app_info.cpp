/*
 * Answers three questions from the window as JSON text: which features are on offer, where the
 * data folder is, and where the bridge program sits. The handlers take nothing from their Call, so
 * the answers follow from the state of the process: its environment, the place of its executable
 * and one atomic flag. set_updates_offered writes that flag and capabilities reads it afresh each
 * time, so a change shows in the next answer.
 */
#include "app/commands/app_info.h"

#include <atomic>
#include <string>
#include <utility>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error/core_error.h"
#include "base/json/write.h"
#include "core/sources/google_account.h"
#include "platform/paths/paths.h"

namespace lumetto::commands {
namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// A path as JSON text; none when its bytes are not UTF-8.
std::optional<std::string> path_json(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // The lossy copy differs from the original only where bytes had to be replaced, so comparing the
  // two is the validity test.
  if (error::lossy_utf8(bytes) != bytes) return std::nullopt;
  std::string out;
  json::write_string(out, bytes);
  return out;
}

std::atomic<bool> updates_offered{false};

// What this build can do, so the window offers nothing that would only end in an error.
Answer capabilities(Call&) {
  const std::pair<std::string_view, bool> flags[] = {
      {"external_ai", true},
      {"folder_import", true},
      {"apple_photos", true},
      {"google_photos", google_account::builtin_client().has_value()},
      {"video", true},
      {"speech", true},
      {"vision", true},
      {"on_device_models", true},
      {"share_sheet", true},
      {"reveal_files", true},
      {"updates", updates_offered.load()}};
  // The ordered object keeps the flags in the order of the table; a plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [flag, offered] : flags) out[std::string(flag)] = offered;
  return json_reply(out.dump());
}

// Asked again at every call: the variable may have changed since set-up.
Answer library_folder(Call&) {
  auto dir = app::data_dir();
  if (!dir) return fail(std::string("could not determine the app data directory"));
  auto text = path_json(*dir);
  if (!text) return fail(std::string(kInvalidPath));
  return json_reply(std::move(*text));
}

Answer mcp_connection_info(Call&) {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  std::optional<std::filesystem::path> bridge;
  // A link that can't be read is no failure here: bridge stays empty and the answer carries null,
  // just as when no bridge is found.
  if (!error) bridge = bridge_beside(executable);
  std::string out = R"({"bridge_path":)";
  if (!bridge) {
    out += "null";
  } else {
    // path_json already gives a quoted and escaped JSON string, so it goes into the object as it
    // is.
    auto text = path_json(*bridge);
    if (!text) return fail(std::string(kInvalidPath));
    out += *text;
  }
  out += R"(,"development":false})";
  return json_reply(std::move(out));
}

}  // namespace

std::optional<std::filesystem::path> bridge_beside(const std::filesystem::path& executable) {
  std::filesystem::path bridge = executable.parent_path() / "lumetto-mcp";
  std::error_code error;
  auto status = std::filesystem::status(bridge, error);
  // Following links, status counts a dangling one as absent. A directory of that name would pass,
  // since only existence is asked.
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  return bridge;
}

void set_updates_offered(bool offered) { updates_offered.store(offered); }

void register_app_info(Registry& registry) {
  (void)registry.add("capabilities", &capabilities);
  (void)registry.add("library_folder", &library_folder);
  (void)registry.add("mcp_connection_info", &mcp_connection_info);
}

}  // namespace lumetto::commands
