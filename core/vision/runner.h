// lumetto-vision as a child process: one job per run, its last answer line, its failures.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/vision/answer.h"

namespace lumetto::vision {

inline constexpr std::string_view kHelperMissing =
    "사진 분석 도우미(lumetto-vision)를 찾지 못했어요. 앱을 다시 설치해 주세요.";
// The text of every run that leaves no readable answer.
inline constexpr std::string_view kNoAnswer = "사진 분석은 macOS 14 이상에서만 돼요.";

// Runs the helper (LUMETTO_VISION, else beside the program or one folder up) with the
// subcommand and its arguments, no shell, empty standard input, and reads the last line of its
// standard output as an Answer. The exit status and standard error are ignored; no time-out.
// A helper that cannot be found, started or read, or whose line is not an Answer, is Video.
// A stop kills the helper and fails the run with Video "cancelled".
CoreResult<Answer> run_helper(const std::vector<std::string>& args, std::stop_token stop = {});
// The same run, giving the last line unparsed; a helper that cannot start is Io.
CoreResult<std::string> run_helper_raw(const std::vector<std::string>& args,
                                       std::stop_token stop = {});

// The last line of the output: invalid UTF-8 replaced, CR before LF dropped, a final LF
// opening no empty line; none for empty output.
std::optional<std::string> last_line(std::string_view output);

// The user's text for an answer's `error` code and optional message.
CoreError answer_error(std::string_view code, std::optional<std::string> message);
// What a caller gives for an answer without the member it wanted.
CoreError failed_answer(Answer&& answer);

// A private folder for one helper run (0700, "lumetto-vision-" + a UUID, under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), removed with its contents when dropped.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
CoreResult<TempFolder> temp_dir();

}  // namespace lumetto::vision
