// lumetto-mcp: the MCP bridge between a client on standard input and output and the
// running app's tool server.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mcp/bridge/bridge.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // A thread per message: with glibc's arena per thread, each reply would grow and trim a
  // heap of its own, and every trim stops all threads' CPUs to flush their mappings.
  ::mallopt(M_ARENA_MAX, 2);
  lumetto::bridge::Options options;
#ifdef LUMETTO_BRIDGE_TEST_LIMITS
  // The test build only: both reply limits in milliseconds, so time-outs take seconds.
  if (const char* limit = std::getenv("LUMETTO_MCP_TEST_REPLY_LIMIT_MS")) {
    options.reply_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  }
#endif
  auto done = lumetto::bridge::run(options);
  if (done) return 0;
  std::fprintf(stderr, "Error: %s\n", done.error().c_str());
  return 1;
}
