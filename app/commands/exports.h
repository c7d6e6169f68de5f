// The photo export commands: export_asset, export_cutout, save_to_apple_photos, and the bigger
// photos of upscale_choices and export_upscaled. Beside them, the pieces the video and post
// commands share: a path as the JSON answer and the private folder of one Photos save.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdint>

#include "app/commands/registry.h"

namespace lumetto::commands {

void register_exports(Registry& registry);

// The path as a JSON string; "JSON error: path contains invalid UTF-8 characters" when its
// bytes are not UTF-8.
Answer path_reply(const std::filesystem::path& path);

// The folder of one save into Photos: made private (0700) by mkdtemp under $TMPDIR (else
// /tmp) as "<prefix><pid>-XXXXXX", so that two saves at once never remove each other's
// files; removed with its content by `remove` or, at the latest, when the value goes.
class SaveFolder {
 public:
  // The system's description of the error when it cannot be made.
  static Result<SaveFolder, std::string> make(std::string_view prefix);
  SaveFolder(SaveFolder&& other) noexcept;
  SaveFolder& operator=(SaveFolder&&) = delete;
  ~SaveFolder() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  // Once, from any thread; a failure to remove is ignored.
  void remove();

 private:
  explicit SaveFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::atomic<bool> removed_{false};
};

// The scales of [2, 4], in that order, with s × L within 8192 for the long side L of the
// photo's edited frame.
std::vector<std::uint32_t> upscale_scales(std::uint64_t long_side);

}  // namespace lumetto::commands
