/*
 * Locates ffmpeg, ffprobe and helper programs on disk and runs a tool to completion, giving its
 * output or an error. The public searches read the environment and /proc/self/exe and pass the
 * values to functions in detail that take them as arguments, so tests can supply their own. A run
 * goes through run_tool, which has tool_failed pick one readable reason out of standard error. No
 * search result is kept: each call looks at the file system again.
 */
#include "core/video/tools.h"

#include <sys/stat.h>

#include <cassert>
#include <charconv>
#include <cstdlib>

#include "core/video/tools_detail.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

// Follows links: a folder, a broken link or a missing path is no file.
bool names_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// "/app/bin/lumetto" gives "/app/bin", then "/app". A program directly in the root gives just "/",
// which has no folder above it to add. Without a path the list is empty.
std::vector<fs::path> beside_executable(const std::optional<fs::path>& executable) {
  std::vector<fs::path> folders;
  if (!executable || !executable->has_parent_path()) return folders;
  fs::path folder = executable->parent_path();
  folders.push_back(folder);
  if (folder.has_relative_path()) folders.push_back(folder.parent_path());
  return folders;
}

namespace detail {

// 1.5 with 3 decimals gives "1.500". to_chars writes no terminating null, so the string is built
// from the range it reports; a text too long for the 64-byte buffer becomes "0".
std::string fixed(double value, int decimals) {
  char out[64];
  auto [end, ec] = std::to_chars(out, out + sizeof out, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(out, end) : std::string("0");
}

const fs::path& system_tool_folder() {
  static const fs::path folder(LUMETTO_SYSTEM_TOOL_DIR);
  return folder;
}

std::optional<fs::path> find_helper_from(std::string_view name, const char* variable_value,
                                         const std::optional<fs::path>& executable,
                                         const fs::path& system_folder) {
  // An empty value counts as set here: stat fails on an empty path, so nothing is found and the
  // folders are not tried.
  if (variable_value != nullptr) {
    fs::path path(variable_value);
    if (names_file(path)) return path;
    return std::nullopt;
  }
  std::vector<fs::path> folders = beside_executable(executable);
  if (!system_folder.empty()) folders.push_back(system_folder);
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / name;
    if (names_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<FfmpegTools> find_ffmpeg_from(const char* folder_value,
                                            const std::optional<fs::path>& executable,
                                            const fs::path& system_folder) {
  // Unlike in find_helper_from, an empty value counts as unset, and a named folder that lacks a
  // tool lets the search go on beside the program.
  const bool variable = folder_value != nullptr && *folder_value != '\0';
  std::vector<fs::path> folders;
  if (variable) folders.emplace_back(folder_value);
  for (fs::path& folder : beside_executable(executable)) folders.push_back(std::move(folder));
  // A folder the variable names is where the tools are meant to come from: the system's own
  // copies stand in only when none is named.
  if (!variable && !system_folder.empty()) folders.push_back(system_folder);
  for (const fs::path& folder : folders) {
    FfmpegTools tools{folder / "ffmpeg", folder / "ffprobe"};
    // Both must be in the same folder, so a pair is never put together from two places.
    if (names_file(tools.ffmpeg) && names_file(tools.ffprobe)) return tools;
  }
  return std::nullopt;
}

CoreResult<std::string> run_tool(std::string_view tool, const fs::path& program,
                                 const std::vector<std::string>& args, std::stop_token stop) {
  process::Command command;
  command.program = program;
  command.args = args;
  process::RunOptions options;
  options.stop = std::move(stop);
  auto finished = process::run(command, options);
  if (!finished) return fail(std::move(finished).error());
  // Checked before the status: a child killed by the stop did not succeed either and would
  // otherwise be reported as a tool failure.
  if (finished->stopped) return fail(error::Video{"cancelled"});
  if (!finished->status.success()) {
    return fail(error::Video{tool_failed(tool, finished->error_tail)});
  }
  return std::move(finished->output);
}

}  // namespace detail

std::optional<fs::path> find_helper(std::string_view name, const char* variable) {
  return detail::find_helper_from(name, std::getenv(variable), running_executable(),
                                  detail::system_tool_folder());
}

std::optional<FfmpegTools> find_ffmpeg() {
  return detail::find_ffmpeg_from(std::getenv("LUMETTO_FFMPEG_DIR"), running_executable(),
                                  detail::system_tool_folder());
}

CoreResult<FfmpegTools> ffmpeg_or_error() {
  auto tools = find_ffmpeg();
  if (!tools) return fail(error::Video{std::string(kToolsMissing)});
  return *std::move(tools);
}

CoreResult<std::string> run_ffmpeg(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                   std::stop_token stop) {
  return detail::run_tool("ffmpeg", ffmpeg, args, std::move(stop));
}

std::string tool_failed(std::string_view tool, std::string_view diagnostics) {
  std::string text = error::lossy_utf8(diagnostics);
  std::string_view rest = text;
  std::string_view reason;
  // Walks back line by line: for "first\nlast one\n" the first pass sees the empty text after the
  // final newline, the second finds "last one". The views point into text, which must live until
  // out holds its copy.
  while (reason.empty() && !rest.empty()) {
    std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    reason = trim(line);
  }
  std::string out(tool);
  out += " failed: ";
  out += reason.empty() ? std::string_view("no reason given") : reason;
  return out;
}

process::ReaderThread spawn_stderr_reader(ChildProcess& child) {
  assert(child.stderr_pipe() && "stderr is piped");
  // The move leaves the child without this pipe, so a child can be given a reader only once.
  return process::ReaderThread::start(std::move(child.stderr_pipe()));
}

std::string output_or_empty(std::optional<std::string> joined) {
  return joined ? std::move(*joined) : std::string();
}

void kill_and_reap(ChildProcess& child) { child.kill_and_reap(); }

std::string path_arg(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // When no absolute path can be formed, the path goes on as it was given.
  return ec ? path.native() : absolute.native();
}

}  // namespace lumetto::video
