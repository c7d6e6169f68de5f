/*
 * Runs the lumetto-transcribe helper on an audio file and collects the pieces of speech it
 * reports, one JSON value per line of standard output. Chunks of output go to Reader as they
 * arrive; it cuts them into lines, line_of sorts each into Heard, Done or Failed, and finish gives
 * the list or an error. The result is all or nothing: pieces already heard are dropped if the run
 * ends in a failure.
 */
#include "core/video/transcribe.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/video/tools.h"

namespace lumetto::transcribe {
namespace {

using nlohmann::json;

constexpr std::string_view kNotFound =
    "받아쓰기 도우미(lumetto-transcribe)를 찾지 못했어요. 앱을 다시 설치해 주세요.";
constexpr std::string_view kFailed = "받아 적지 못했어요: ";
// A longer line is not the helper's: the call fails rather than hold it.
constexpr std::size_t kLineCap = 1 << 20;

struct Done {
  bool done = false;
};
// A failure the helper reports itself: error is a code that failed_text turns into a message for
// the user, with message as the detail.
struct Failed {
  std::string error;
  std::string message;
};
using Line = std::variant<Heard, Done, Failed>;

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    // U8_NEXT moves i past the sequence it read and sets c to a negative value when that sequence
    // is malformed.
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Accepts an array [start, end, text] or an object with those keys; Heard takes the text first, so
// [0.5, 1.25, "hi"] becomes {"hi", 0.5, 1.25}. Anything else gives nothing.
std::optional<Heard> heard_of(const json& value) {
  if (value.is_array() && value.size() == 3 && value[0].is_number() && value[1].is_number() &&
      value[2].is_string()) {
    return Heard{value[2].get<std::string>(), value[0].get<float>(), value[1].get<float>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto start = value.find("start");
  auto end = value.find("end");
  auto text = value.find("text");
  if (start == value.end() || end == value.end() || text == value.end() ||
      !start->is_number() || !end->is_number() || !text->is_string()) {
    return std::nullopt;
  }
  return Heard{text->get<std::string>(), start->get<float>(), end->get<float>()};
}

// The first of the three shapes the value fits, or none.
std::optional<Line> line_of(std::string_view text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (auto heard = heard_of(value)) return Line{std::move(*heard)};
  if (!value.is_object()) return std::nullopt;
  if (auto done = value.find("done"); done != value.end() && done->is_boolean()) {
    return Line{Done{done->get<bool>()}};
  }
  auto error = value.find("error");
  auto message = value.find("message");
  if (error != value.end() && message != value.end() && error->is_string() &&
      message->is_string()) {
    return Line{Failed{error->get<std::string>(), message->get<std::string>()}};
  }
  return std::nullopt;
}

std::string failed_text(const Failed& failed) {
  if (failed.error == "file") return "소리를 읽지 못했어요: " + failed.message;
  if (failed.error == "model") {
    return "받아쓰기 언어 모델을 내려받지 못했어요. 인터넷에 연결된 상태에서 다시 해 주세요. (" +
           failed.message + ")";
  }
  if (failed.error == "locale") return "이 언어는 받아 적을 수 없어요 (" + failed.message + ").";
  if (failed.error == "unsupported_os") return "말소리 받아쓰기는 macOS 26 이상에서만 돼요.";
  // A code not known above still shows its message, behind the general prefix.
  return std::string(kFailed) + failed.message;
}

// The protocol's state over the lines as they come.
class Reader {
 public:
  // False once the output can no longer be read as lines of text.
  bool take(std::string_view chunk) {
    if (broken_) return false;
    // A chunk may end inside a line or even inside a UTF-8 character, so text is checked only once
    // its line is complete.
    pending_.append(chunk);
    std::size_t begin = 0;
    for (std::size_t end; (end = pending_.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      if (!line(std::string_view(pending_).substr(begin, end - begin))) break;
    }
    // Erased after the loop, since the views given to line point into pending_. With "ab\ncd\nef",
    // begin ends at 6 and "ef" waits for the next chunk.
    pending_.erase(0, broken_ ? pending_.size() : begin);
    if (!broken_ && pending_.size() > kLineCap) {
      broken_ = IoError{0, "a line of lumetto-transcribe's output is longer than 1 MiB"};
    }
    return !broken_;
  }

  CoreResult<std::vector<Heard>> finish() && {
    // The last line may lack its newline. A broken stream then outranks whatever outcome the
    // helper reported.
    if (!broken_ && !pending_.empty()) line(pending_);
    if (broken_) return fail(std::move(*broken_));
    if (outcome_) return fail(std::move(*outcome_));
    return std::move(heard_);
  }

 private:
  // Returns false only for text that is not UTF-8. A line that fits none of the shapes is skipped,
  // so stray output does not end the run.
  bool line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!valid_utf8(text)) {
      broken_ = IoError{0, "stream did not contain valid UTF-8"};
      return false;
    }
    std::optional<Line> parsed = line_of(text);
    if (!parsed) return true;
    if (auto* heard = std::get_if<Heard>(&*parsed)) {
      if (has_letter_or_digit(heard->text)) heard_.push_back(std::move(*heard));
    } else if (auto* done = std::get_if<Done>(&*parsed)) {
      // Clears an earlier failure as well, so the last such line decides; {"done": false} changes
      // nothing.
      if (done->done) outcome_.reset();
    } else {
      outcome_ = error::Video{failed_text(std::get<Failed>(*parsed))};
    }
    return true;
  }

  std::string pending_;
  std::vector<Heard> heard_;
  // Starts as a failure that only a done line clears, so a helper that ends without one is never
  // taken for a success.
  std::optional<CoreError> outcome_ =
      error::Video{std::string(kFailed) + "no answer from the helper"};
  std::optional<IoError> broken_;
};

}  // namespace

CoreResult<std::vector<Heard>> run_helper(const std::filesystem::path& audio,
                                          std::string_view language) {
  auto helper = video::find_helper("lumetto-transcribe", "LUMETTO_TRANSCRIBE");
  if (!helper) return fail(error::Video{std::string(kNotFound)});
  // The callback holds reader and stop by reference, so both must outlive the run.
  Reader reader;
  std::stop_source stop;
  process::RunOptions options;
  // A broken line kills the helper at once; its standard error is drained alongside.
  options.on_output = [&](std::string_view chunk) {
    if (!reader.take(chunk)) stop.request_stop();
  };
  options.stop = stop.get_token();
  process::Command command;
  command.program = *helper;
  command.args = {"--locale", std::string(language), error::lossy_utf8(audio.string())};
  auto finished = process::run(command, options);
  if (!finished) return fail(std::move(finished).error());
  // The lines decide the result, not the exit status; after a broken line, finish returns the
  // error that caused the stop.
  return std::move(reader).finish();
}

}  // namespace lumetto::transcribe
