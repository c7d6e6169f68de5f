// Model and depth jobs. No model runtime is built in yet: each job checks what comes before
// its model and then answers the failure of a model that cannot be loaded. A runtime plugs
// in where `kNoRuntime` is answered.
#include <charconv>
#include <filesystem>
#include <system_error>

#include "helpers/vision/subcommands.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

constexpr const char* kNoRuntime = "no model runtime is available on this system";

// "2" or "4", an optional sign allowed; anything else is a usage failure.
bool usableScale(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int scale = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scale);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return false;
  }
  return text[0] != '-' && (scale == 2 || scale == 4);
}

}  // namespace

Reply segment(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  return Failure{"file", std::string("the ImageEncoder model could not be loaded: ") + kNoRuntime};
}

Reply compile(Arguments) { return Failure{"failed", kNoRuntime}; }

Reply inpaint(Arguments args) {
  for (const std::string& path : {args[0], args[1]}) {
    Outcome<cv::Mat> picture = loadImage(path);
    if (!picture.ok()) return picture.failure();
  }
  return Failure{"failed", kNoRuntime};
}

// Photos here carry no depth data this program can read.
Reply portrait(Arguments args) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(args[0], error)) {
    return Failure{"file", "the photo could not be read"};
  }
  return Answer{{"depth", false}};
}

Reply depth(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  return Failure{"failed", kNoRuntime};
}

Reply upscale(Arguments args) {
  if (!usableScale(args[2])) return usageFailure();
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  return Failure{"file", std::string("the model could not be loaded: ") + kNoRuntime};
}

}  // namespace lumetto::vision_helper
