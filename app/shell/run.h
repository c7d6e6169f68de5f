// The program's start: the configuration on its own thread, the command table, then the
// window (or, with --http, the HTTP mode), set-up, and the loop until the end.
#pragma once

#include "app/shell/context.h"
#include "app/shell/setup.h"

namespace lumetto::app {

struct RunHooks {
  Result<context::Config, std::string> (*generate)() = &context::generate;
  EngineApi engine = linked_engine();
};

// The process's exit status: 101 when the configuration cannot be made, 1 when set-up or the
// window fails ("Failed to setup app: " and the text on standard error), 0 at a normal end.
int run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace lumetto::app
