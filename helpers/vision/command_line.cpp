#include "helpers/vision/command_line.h"

#include <array>

#include "helpers/vision/subcommands.h"

namespace lumetto::vision_helper {
namespace {

constexpr std::string_view kUsage =
    "lumetto-vision cutout <image> <mask.png> | subjects <image> <outdir> | faces <image> | "
    "framing <image> | compile <model.mlpackage> <outdir> | "
    "inpaint <image> <mask> <model.mlmodelc> <out.png> | portrait <original> <outdir> | "
    "depth <image> <model.mlmodelc> <out.png> | "
    "upscale <image> <model.mlmodelc> <scale> <out.png> | "
    "segment <image> <model dir> <mask.png> <prompt json>";

struct Subcommand {
  std::string_view word;
  std::size_t arguments;
  Reply (*run)(Arguments);
};

// Matched in this order, exactly and case-sensitively.
constexpr std::array<Subcommand, 10> kSubcommands{{
    {"cutout", 2, cutout},
    {"subjects", 2, subjects},
    {"segment", 4, segment},
    {"faces", 1, faces},
    {"framing", 1, framing},
    {"compile", 2, compile},
    {"inpaint", 4, inpaint},
    {"portrait", 2, portrait},
    {"depth", 3, depth},
    {"upscale", 4, upscale},
}};

// Compact JSON and a line feed. Invalid UTF-8 (say, in a library's message) is replaced
// rather than losing the line.
std::string lineOf(const Answer& object) {
  try {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

Reply dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return usageFailure();
  for (const Subcommand& subcommand : kSubcommands) {
    if (args[0] != subcommand.word) continue;
    Arguments rest = Arguments(args).subspan(1);
    if (rest.size() != subcommand.arguments) return usageFailure();
    return subcommand.run(rest);
  }
  return usageFailure();
}

}  // namespace

std::string_view usageText() { return kUsage; }

Failure usageFailure() { return {"usage", std::string(kUsage)}; }

Line run(const std::vector<std::string>& args) {
  Reply reply = [&]() -> Reply {
    // Detectors report their own faults as exceptions; none may end the run without a line.
    try {
      return dispatch(args);
    } catch (const std::exception& error) {
      return Failure{"failed", error.what()};
    }
  }();
  if (reply.ok()) return {lineOf(reply.value()), 0};
  Answer failure;
  failure["error"] = reply.failure().code;
  failure["message"] = reply.failure().message;
  return {lineOf(failure), 1};
}

}  // namespace lumetto::vision_helper
