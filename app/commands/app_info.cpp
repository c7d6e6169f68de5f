#include "app/commands/app_info.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error/core_error.h"
#include "base/json/write.h"
#include "platform/paths/paths.h"

namespace lumetto::commands {
namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// A path as JSON text; none when its bytes are not UTF-8.
std::optional<std::string> path_json(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (error::lossy_utf8(bytes) != bytes) return std::nullopt;
  std::string out;
  json::write_string(out, bytes);
  return out;
}

Answer capabilities(Call&) {
  constexpr std::string_view kFlags[] = {
      "external_ai", "folder_import", "apple_photos", "google_photos",  "video",   "speech",
      "vision",      "on_device_models", "share_sheet", "reveal_files", "updates"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view flag : kFlags) out[std::string(flag)] = true;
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
  if (!error) bridge = bridge_beside(executable);
  std::string out = R"({"bridge_path":)";
  if (!bridge) {
    out += "null";
  } else {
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
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  return bridge;
}

void register_app_info(Registry& registry) {
  (void)registry.add("capabilities", &capabilities);
  (void)registry.add("library_folder", &library_folder);
  (void)registry.add("mcp_connection_info", &mcp_connection_info);
}

}  // namespace lumetto::commands
