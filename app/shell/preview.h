// The pictures the page shows: "/preview/<asset id>" and "/post/<draft id>" on the lumetto
// scheme and in the HTTP mode. The request is parsed here, the picture made by the library's
// preview functions on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/media/previews.h"
#include "mcp/blocking.h"

namespace lumetto::preview {

// What a transport sends back: exactly these headers.
struct Response {
  int status = 200;
  std::string_view content_type;                  // a constant
  std::optional<std::string_view> cache_control;  // a constant; only on pictures
  // Never null; on a picture the library's own buffer, so answering copies no bytes.
  library::SharedJpeg body;
};

// Key to value, slices of the raw query: nothing decoded, the last value of a key wins, a
// piece without "=" adds nothing.
std::map<std::string_view, std::string_view> query_map(std::string_view query);

// Decimal digits with an optional leading "+", fitting 32 bits; none otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The JPEG the path and query ask for (paths are compared byte for byte, case included).
CoreResult<library::SharedJpeg> respond(library::Library& library, std::string_view path,
                                        std::string_view query);

// 200 with the JPEG headers, or 404 text/plain with the error's text.
Response response(CoreResult<library::SharedJpeg> result);

// Runs respond on the pool; `done` gets the response once, on a pool thread (a 404 when the
// pool stops before the job ran).
void handle(std::shared_ptr<library::Library> library, tools::BlockingPool& pool,
            std::string path, std::string query, std::function<void(Response)> done);

}  // namespace lumetto::preview
