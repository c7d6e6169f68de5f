// libFuzzer target: the reader must never crash or hang on any bytes, and what it
// reads must read back the same after writing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    lumetto::json::TextReader reader(text);
    (void)reader.skip_value();
  }
  auto value = lumetto::json::parse(text);
  if (!value) {
    if (!value.error().position) __builtin_trap();  // text errors always have a place
    return 0;
  }
  float f = 0;
  (void)lumetto::json::read_f32(*value, lumetto::json::kStoredRecipe, f);
  (void)lumetto::json::describe(*value, lumetto::json::kTool);
  std::string written = lumetto::json::to_text(lumetto::json::to_nlohmann(std::move(*value)));
  auto again = lumetto::json::parse(written);
  if (!again) __builtin_trap();  // the writer's text is always readable
  std::string rewritten = lumetto::json::to_text(lumetto::json::to_nlohmann(std::move(*again)));
  if (rewritten != written) __builtin_trap();
  return 0;
}
