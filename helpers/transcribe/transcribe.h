#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumetto::transcribe {

inline constexpr std::string_view kUsage = "lumetto-transcribe [--locale ko-KR] <audio file>";

// A failure line: its code ("usage", "unsupported_os", "locale", "model", "file",
// "failed") and its message.
struct Failure {
  std::string code;
  std::string message;
};

struct Arguments {
  std::string locale = "ko-KR";
  std::string audio_path;
};

// The arguments after the program name.
std::variant<Arguments, Failure> parse_arguments(std::vector<std::string> args);

// The recogniser's language equivalent to a locale identifier ("en_us" gives "en-US").
std::optional<std::string> supported_locale(std::string_view identifier);

// Seconds to 2 decimals, halves away from zero.
double round_seconds(double seconds);

// Compact JSON lines, without the line feed.
std::string heard_line(double start, double end, std::string_view text);
std::string done_line(std::string_view locale);
std::string failure_line(const Failure& failure);

// LUMETTO_SPEECH_MODEL_DIR when set, else Debian's en-US model folder.
std::filesystem::path default_model_dir();

// The program: prints every line through `print`, which must flush it.
struct Transcribe {
  std::filesystem::path model_dir;
  std::function<void(const std::string& line)> print;

  // The exit status for the given arguments after the program name.
  int main(const std::vector<std::string>& args) const;
  // Writes down the speech of the audio file; the heard lines are printed as they
  // come, the closing line at the end.
  std::optional<Failure> run(const std::string& audio_path, const std::string& identifier) const;
};

}  // namespace lumetto::transcribe
