/*
 * Maps a RunSpec onto process::run, turning the end of the context into a stop request and a
 * failed exit status into ExitError, while a program that cannot be run becomes the call's own
 * error.
 */
#include "vesk/runner.h"

#include <stop_token>

namespace lumetto::vesk {

Expected<RunResult> RunProgram(const Context& ctx, const RunSpec& spec,
                               const std::function<void(std::string_view chunk)>& on_stdout) {
  process::Command command;
  command.program = spec.Program;
  command.args = spec.Args;
  command.working_dir = spec.Dir;
  command.environment = spec.Env;
  command.stdin_stream = spec.Stdin || spec.SharedStdin ? process::Stream::Pipe : process::Stream::Null;
  command.own_group = true;
  command.die_with_parent = true;

  std::stop_source stop;
  auto registration = ctx.on_done([&stop] { stop.request_stop(); });
  process::RunOptions options;
  if (spec.Stdin) options.input = *spec.Stdin;
  options.shared_input = spec.SharedStdin;
  if (on_stdout) options.on_output = on_stdout;
  options.stop = stop.get_token();
  options.drain_limit = std::chrono::seconds(5);
  auto finished = process::run(command, options);
  // Drops the callback while `stop`, which it holds by reference, is still alive.
  registration = {};
  if (!finished) {
    return fail(Error::make(format("start %s: %s", spec.Program, finished.error().message)));
  }
  RunResult result;
  result.Stdout = std::move(finished->output);
  result.StderrTail = std::move(finished->error_tail);
  result.Status = finished->status;
  if (!result.Status.success()) {
    // Only a run that was stopped gets the context's error as cause; a child that fails by itself
    // has none.
    Error ended = finished->stopped ? ctx.err() : Error();
    result.ExitError = Error::with(result.Status, result.Status.text(), ended);
  }
  return result;
}

}  // namespace lumetto::vesk
