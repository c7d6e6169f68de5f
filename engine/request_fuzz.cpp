// Any text through the request reader: it may refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lumetto::engine::engineapp::decode_request(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
