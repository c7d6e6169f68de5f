// Inside the video module: the searches with their inputs made explicit, and one
// runner for every tool that is run to completion.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/video/tools.h"

namespace lumetto::video::detail {

using video::kSourceFormats;
// The one H.264 encoder setting of every video written.
inline constexpr const char* kX264Preset = "veryfast";

// A number with a fixed count of decimals, whatever the process locale says.
std::string fixed(double value, int decimals);

// The system's tool folder of the build (LUMETTO_SYSTEM_TOOL_DIR, by default /usr/bin).
const std::filesystem::path& system_tool_folder();

// `variable_value` is null when the variable is unset; `system_folder` is looked in last, and
// only when no variable names a place.
std::optional<std::filesystem::path> find_helper_from(
    std::string_view name, const char* variable_value,
    const std::optional<std::filesystem::path>& executable,
    const std::filesystem::path& system_folder);
std::optional<FfmpegTools> find_ffmpeg_from(const char* folder_value,
                                            const std::optional<std::filesystem::path>& executable,
                                            const std::filesystem::path& system_folder);

// Standard output of a successful run; "{tool} failed: {reason}" from standard error
// otherwise, "cancelled" after a stop.
CoreResult<std::string> run_tool(std::string_view tool, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, std::stop_token stop);

}  // namespace lumetto::video::detail
