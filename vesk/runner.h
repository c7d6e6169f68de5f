// Runs an outside program (the agent CLIs) to its end: an argument vector, a
// folder, exactly the given environment, standard input from a text or nothing,
// standard output streamed, the last 64 KiB of standard error kept. The child
// leads its own process group, which is killed as a whole when the context ends,
// and dies with the thread that started it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_process.h"
#include "vesk/context.h"
#include "vesk/error.h"

namespace lumetto::vesk {

struct RunSpec {
  std::string Program;  // a path; look it up first (lookPathOrUserBin)
  std::vector<std::string> Args;
  std::string Dir;               // empty: the caller's folder
  std::vector<std::string> Env;  // "NAME=value", exactly these
  std::optional<std::string> Stdin;  // none: /dev/null
  // Instead of Stdin: a pipe the caller writes from any thread while the output streams.
  std::shared_ptr<process::SharedInput> SharedStdin;
};

struct RunResult {
  std::string Stdout;      // empty when `on_stdout` took it
  std::string StderrTail;  // the last 64 KiB
  process::ExitStatus Status;
  // "exit status N" or "signal: killed" for a failed run (its chain holds the
  // context's error when the context ended it); empty on success.
  Error ExitError;
};

// Fails only when the program cannot be started or read.
Expected<RunResult> RunProgram(const Context& ctx, const RunSpec& spec,
                               const std::function<void(std::string_view chunk)>& on_stdout = {});

}  // namespace lumetto::vesk
