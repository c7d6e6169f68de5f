/*
 * Runs the lumetto-vision helper and reduces its output to one line, which is either returned as
 * it is or parsed into an Answer. Both entry points share run_for_line and differ in how they
 * report a process that fails to run. The file also turns the helper's error codes into user texts
 * and provides the temporary folder for a run's files.
 */
#include "core/vision/runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/library/uuid.h"
#include "core/video/tools.h"
#include "platform/process/child_process.h"

namespace lumetto::vision {
namespace fs = std::filesystem;

namespace {

// Only the last line counts; a helper that floods its output keeps its last 16 MiB.
constexpr std::size_t kOutputTail = std::size_t{16} << 20;

// Chooses what a failed process run becomes: video hides the cause behind kNoAnswer, io passes the
// process error on unchanged.
enum class StartFailure { video, io };

CoreResult<std::string> run_for_line(const std::vector<std::string>& args, StartFailure start,
                                     std::stop_token stop) {
  auto helper = video::find_helper("lumetto-vision", "LUMETTO_VISION");
  if (!helper) return fail(error::Video{std::string(kHelperMissing)});
  process::Command command;
  command.program = *helper;
  command.args = args;
  process::TailBuffer output(kOutputTail);
  process::RunOptions options;
  options.on_output = [&](std::string_view chunk) { output.append(chunk); };
  options.stderr_cap = 0;
  options.stop = std::move(stop);
  auto finished = process::run(command, options);
  if (!finished) {
    if (start == StartFailure::io) return fail(std::move(finished).error());
    return fail(error::Video{std::string(kNoAnswer)});
  }
  // Checked before the output is used, so whatever a killed helper had printed is not taken for
  // its answer.
  if (finished->stopped) return fail(error::Video{"cancelled"});
  // No output becomes an empty line here; run_helper then fails to parse it and reports kNoAnswer.
  return last_line(output.take()).value_or(std::string());
}

}  // namespace

std::optional<std::string> last_line(std::string_view output) {
  if (output.empty()) return std::nullopt;
  // Removes a single LF. For "x\n\n" one LF remains, so the last line is empty and not "x".
  if (output.back() == '\n') output.remove_suffix(1);
  output = output.substr(output.rfind('\n') + 1);  // npos + 1 == 0
  if (!output.empty() && output.back() == '\r') output.remove_suffix(1);
  return error::lossy_utf8(output);
}

CoreResult<Answer> run_helper(const std::vector<std::string>& args, std::stop_token stop) {
  auto line = run_for_line(args, StartFailure::video, std::move(stop));
  if (!line) return fail(std::move(line).error());
  auto answer = read_answer(*line);
  if (!answer) return fail(error::Video{std::string(kNoAnswer)});
  return std::move(*answer);
}

CoreResult<std::string> run_helper_raw(const std::vector<std::string>& args,
                                       std::stop_token stop) {
  return run_for_line(args, StartFailure::io, std::move(stop));
}

CoreError answer_error(std::string_view code, std::optional<std::string> message) {
  if (code == "no_subject") {
    return error::InvalidEdit{
        "이 사진에서는 배경과 구분되는 사람·물건을 찾지 못했어요. 풍경처럼 앞에 놓인 대상이 없는 "
        "사진은 배경을 지울 수 없어요."};
  }
  return error::InvalidEdit{"사진을 분석하지 못했어요: " + std::move(message).value_or("")};
}

CoreError failed_answer(Answer&& answer) {
  if (answer.error) return answer_error(*answer.error, std::move(answer.message));
  return error::Video{std::string(kNoAnswer)};
}

TempFolder::~TempFolder() {
  // A moved-from folder has an empty path, so the folder is removed once, by its last owner.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CoreResult<TempFolder> temp_dir() {
  fs::path base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    std::error_code ec;
    // An unset or empty variable, or one that names no directory, falls through to the next name
    // and finally to /tmp.
    if (value && *value && fs::is_directory(value, ec)) {
      base = value;
      break;
    }
  }
  fs::path path = base / ("lumetto-vision-" + library::new_uuid_v4());
  // mkdir fails on an existing path, so the folder is newly made, and the mode applies from its
  // creation with no moment of wider access.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(error::io_error(errno, path));
  return TempFolder(std::move(path));
}

}  // namespace lumetto::vision
