// The command line of lumetto-vision: dispatch, answer line and exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumetto::vision_helper {

// The message of every usage failure.
std::string_view usageText();

// The one line a run prints (compact JSON and a line feed; empty when nothing could be
// serialised) and the exit status.
struct Line {
  std::string text;
  int status = 0;
};

// Runs the subcommand named by args[0] with the rest of args (the program name left out).
Line run(const std::vector<std::string>& args);

}  // namespace lumetto::vision_helper
