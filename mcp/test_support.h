// Runs a handler's coroutines to their end on a private loop, for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/blocking.h"
#include "mcp/handler.h"

namespace lumetto::server::testing {

// The task's value once the loop ran dry. Wrapped, since co_spawn wants a value it can
// default-construct and Result has none.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrapped = [](boost::asio::awaitable<T> inner,
                    std::optional<T>& into) -> boost::asio::awaitable<void> {
    into.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, wrapped(std::move(task), out), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

inline Handles test_handles() {
  Handles handles;
  handles.blocking = std::make_shared<tools::BlockingPool>(4);
  return handles;
}

}  // namespace lumetto::server::testing
