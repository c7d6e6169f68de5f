// Random JSON values through both argument paths: they may refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/decode.h"
#include "mcp/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parsed without exceptions: text that is not JSON comes back discarded. value stays const
  // because the readers below consume their argument, so each is handed its own copy.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)lumetto::app_decode::recipe_from_value(nlohmann::json(value));
  (void)lumetto::app_decode::target_from_value(nlohmann::json(value));
  (void)lumetto::mcp_decode::edit_ops_from_value(nlohmann::json(value));
  (void)lumetto::mcp_decode::target_from_value(nlohmann::json(value));
  // The results are dropped; libFuzzer reports crashes, not refusals.
  return 0;
}
