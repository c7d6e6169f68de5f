/*
 * Runs the transcriber on the arguments after the program name and returns its status, flushing
 * each printed line so that a reader on a pipe gets it at once.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "helpers/transcribe/transcribe.h"

int main(int argc, char** argv) {
  const lumetto::transcribe::Transcribe transcribe{
      .model_dir = lumetto::transcribe::default_model_dir(),
      .print =
          [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
          },
  };
  return transcribe.main(std::vector<std::string>(argv + 1, argv + argc));
}
