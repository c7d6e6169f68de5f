// Finding ffmpeg, ffprobe and the helper programs, and running them.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "platform/process/child_process.h"

namespace lumetto::video {

using process::ChildProcess;

struct FfmpegTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

inline constexpr std::string_view kToolsMissing =
    "앱 안의 동영상 도구(FFmpeg)를 찾지 못했어요. 루메토를 다시 설치해 주세요.";

// The program running now, from /proc/self/exe.
std::optional<std::filesystem::path> running_executable();
// The program's folder, then that folder's parent: where the helpers and the files shipped
// with the program are looked for.
std::vector<std::filesystem::path> beside_executable(
    const std::optional<std::filesystem::path>& executable);

// `name` ("lumetto-vision") beside the running program, in its parent folder, else in the
// system's tool folder (a build setting, /usr/bin by default); a set `variable`
// (LUMETTO_VISION) is final: its file or nothing.
std::optional<std::filesystem::path> find_helper(std::string_view name, const char* variable);
// ffmpeg and ffprobe together in LUMETTO_FFMPEG_DIR, else beside the running program, else in
// its parent folder, else, when the variable is unset or empty, in the system's tool folder.
std::optional<FfmpegTools> find_ffmpeg();
// The tools, or `Video` with the missing-tools text.
CoreResult<FfmpegTools> ffmpeg_or_error();

// Runs ffmpeg with standard input from the null device and gives its standard output.
// Not started: `Io`; a failed run: `Video` "ffmpeg failed: {reason}"; a stop kills it:
// `Video` "cancelled".
CoreResult<std::string> run_ffmpeg(const std::filesystem::path& ffmpeg,
                                   const std::vector<std::string>& args,
                                   std::stop_token stop = {});

// "{tool} failed: {reason}", the reason being the last line of `diagnostics` with text.
std::string tool_failed(std::string_view tool, std::string_view diagnostics);

// Takes over the child's standard error (which must be a pipe) and reads it to its end
// on a thread of its own.
process::ReaderThread spawn_stderr_reader(ChildProcess& child);
// The bytes a joined reader gives, or nothing when its thread failed.
std::string output_or_empty(std::optional<std::string> joined);
// SIGKILL unless it has ended (never once reaped), standard input closed, reaped.
void kill_and_reap(ChildProcess& child);

// Appends the arguments in the order given.
template <class... Args>
void push_args(std::vector<std::string>& line, Args&&... args) {
  (line.emplace_back(std::forward<Args>(args)), ...);
}

// Sources are read by the mov/mp4 demuxer only ("-format_whitelist"), so a crafted
// file (a playlist named .mp4) cannot make a tool open other files.
inline constexpr const char* kSourceFormats = "mov";

// A path as ffmpeg must see it: absolute (never read as a protocol such as
// "concat:"), its bytes as they are.
std::string path_arg(const std::filesystem::path& path);

}  // namespace lumetto::video
