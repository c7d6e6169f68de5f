// The asset as every command answers it, and the wait for a blocking job that reads one.
// Shared by the library, trash, import and camera commands.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/library/assets.h"
#include "mcp/blocking.h"

namespace lumetto::commands {

// The window's compact asset object (call it qualified: library::asset_json is found too),
// byte for byte library::asset_json(asset).dump() (library::write_asset_json writes it).
// Stored text that is not UTF-8 shows U+FFFD, so one odd file name never fails a whole list.
std::string asset_json(const library::Asset& asset);

// Runs `job` (giving CoreResult<Asset>) on the pool: the asset, the core error's display
// text, or the text of the job's own failure.
template <class F>
requires std::is_same_v<std::invoke_result_t<F&>, CoreResult<library::Asset>>
    boost::asio::awaitable<Result<library::Asset, std::string>> await_blocking_asset(
        tools::BlockingPool& pool, F job) {
  return tools::run_blocking(pool, std::move(job));
}

}  // namespace lumetto::commands
