/*
 * Runs the command from its arguments to the exit status and reports in JSON lines. main() parses
 * the arguments, checks that the model is there and calls run(), which loads the recogniser, opens
 * the audio and passes it on block by block. Words are printed from a callback while the audio is
 * still being read, and a done line closes a successful run. Failures travel back as Failure
 * values and main() prints them, except when the library exits the process: then ExitGuard prints
 * the line.
 */
#include "helpers/transcribe/transcribe.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "helpers/transcribe/recognizer.h"
#include "helpers/transcribe/wav_audio.h"

namespace lumetto::transcribe {
namespace {

constexpr char kSupportedLocale[] = "en-US";

std::string compact(const nlohmann::json& value) {
  // Identifiers come from the command line and may not be UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // tolower() is undefined for negative values other than EOF, so the bytes go in as unsigned
  // char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The result is a view into the caller's text and lasts no longer than that. For " hi " the first
// kept index is 1 and the last 2, so two characters remain.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// SphinxBase ends the process with exit() when it meets a damaged model file or an
// inner fault. While a guard lives, such an exit still prints the failure line the
// caller reads.
class ExitGuard {
 public:
  ExitGuard(const std::function<void(const std::string&)>& print, const Failure& failure) {
    static std::once_flag registered;
    // Registered once per process, however many guards are made. The handler is registered after
    // line_ was built and therefore runs before line_ is destroyed.
    std::call_once(registered, [] { std::atexit(&ExitGuard::on_exit); });
    // Only the address is kept, so `print` must outlive the guard. exit() does not unwind the
    // stack, so both still exist when on_exit() runs.
    print_ = &print;
    line_ = failure_line(failure);
  }
  ~ExitGuard() { print_ = nullptr; }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  // Does nothing at an ordinary exit, because the guard's destructor has cleared print_ by then.
  static void on_exit() {
    if (print_) (*print_)(line_);
  }
  static inline const std::function<void(const std::string&)>* print_ = nullptr;
  static inline std::string line_;
};

}  // namespace

std::variant<Arguments, Failure> parse_arguments(std::vector<std::string> args) {
  Arguments parsed;
  // Takes the first "--locale" that has a value behind it and removes both, wherever they stand.
  // Whatever is left must be exactly one argument, the audio path.
  if (auto option = std::find(args.begin(), args.end(), "--locale");
      option != args.end() && option + 1 != args.end()) {
    parsed.locale = *(option + 1);
    args.erase(option, option + 2);
  }
  if (args.size() != 1) return Failure{"usage", std::string(kUsage)};
  parsed.audio_path = std::move(args.front());
  return parsed;
}

std::optional<std::string> supported_locale(std::string_view identifier) {
  const std::string lower = ascii_lower(identifier);
  if (lower == "en" || lower == "en-us" || lower == "en_us") return kSupportedLocale;
  return std::nullopt;
}

double round_seconds(double seconds) { return std::round(seconds * 100.0) / 100.0; }

std::string heard_line(double start, double end, std::string_view text) {
  // Pairs that begin with a string become a JSON object, whose keys are written in alphabetical
  // order: "end" comes before "start".
  return compact({{"start", round_seconds(start)}, {"end", round_seconds(end)}, {"text", text}});
}

std::string done_line(std::string_view locale) {
  return compact({{"done", true}, {"locale", locale}});
}

std::string failure_line(const Failure& failure) {
  return compact({{"error", failure.code}, {"message", failure.message}});
}

std::filesystem::path default_model_dir() {
  // A variable that is set but empty counts as not set.
  if (const char* dir = std::getenv("LUMETTO_SPEECH_MODEL_DIR"); dir && *dir) return dir;
  return "/usr/share/pocketsphinx/model/en-us";
}

int Transcribe::main(const std::vector<std::string>& args) const {
  auto parsed = parse_arguments(args);
  std::optional<Failure> failure;
  if (auto* usage = std::get_if<Failure>(&parsed)) {
    failure = std::move(*usage);
  } else if (!speech_model_present(model_dir)) {
    failure = Failure{"unsupported_os",
                      "writing down speech needs PocketSphinx and its en-US model "
                      "(the pocketsphinx-en-us package)"};
  } else {
    const auto& arguments = std::get<Arguments>(parsed);
    failure = run(arguments.audio_path, arguments.locale);
  }
  if (!failure) return 0;
  print(failure_line(*failure));
  return 1;
}

std::optional<Failure> Transcribe::run(const std::string& audio_path,
                                       const std::string& identifier) const {
  // Checked before the model is loaded, so a refused language costs no loading time.
  const auto locale = supported_locale(identifier);
  if (!locale) return Failure{"locale", identifier + " is not a language this Mac can write down"};

  const Failure model_failure{"model",
                              "the " + identifier + " speech model could not be downloaded: "};
  // Holds an empty string at first because Recognizer has no public default constructor and the
  // result must outlive the guard's block.
  std::variant<Recognizer, std::string> loaded = std::string();
  {
    // This guard ends with the block, so a later exit is not reported as a model failure.
    ExitGuard guard(
        print, {model_failure.code, model_failure.message + "the model files could not be loaded"});
    loaded = Recognizer::load(model_dir);
  }
  if (auto* error = std::get_if<std::string>(&loaded)) {
    return Failure{model_failure.code, model_failure.message + *error};
  }
  auto& recognizer = std::get<Recognizer>(loaded);

  auto opened = WavAudio::open(audio_path);
  if (auto* error = std::get_if<std::string>(&opened)) {
    return Failure{"file", "the audio could not be read: " + *error};
  }
  auto& audio = std::get<WavAudio>(opened);

  const HeardFn heard = [this](const HeardWord& word) {
    const auto text = trim(word.text);
    if (!text.empty()) print(heard_line(word.start, word.end, text));
  };
  // Gone by the time main() prints a returned failure, so a failure gives one line, not two.
  ExitGuard guard(print, {"failed", "the speech recogniser stopped"});
  std::vector<int16_t> samples;
  std::string error;
  while (!audio.finished()) {
    samples.clear();
    // Whichever step fails first has set `error`. A block may yield no samples while the resampler
    // waits for more input; process() accepts that.
    if (!audio.read(samples, error) || !recognizer.process(samples, heard, error)) {
      return Failure{"failed", error};
    }
  }
  // Also reached when the file holds no sample data; then the loop above does not run.
  if (!recognizer.finish(heard, error)) return Failure{"failed", error};
  print(done_line(*locale));
  return std::nullopt;
}

}  // namespace lumetto::transcribe
