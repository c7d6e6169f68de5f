// The answer of a command whose blocking job writes its own JSON reply text.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/commands/registry.h"
#include "mcp/blocking.h"

namespace lumetto::commands {

// Runs `job` (giving CoreResult<std::string>, the reply's JSON text) on the pool and answers
// the text, the core error's display text or the job's own failure.
template <class F>
boost::asio::awaitable<Answer> json_job(tools::BlockingPool& pool, F job) {
  auto text = co_await tools::run_blocking(pool, std::move(job));
  if (!text) co_return fail(std::move(text).error());
  co_return json_reply(std::move(*text));
}

}  // namespace lumetto::commands
