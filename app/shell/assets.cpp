/*
 * Finds an embedded file by path, unpacks it and names its media type. Lookup is a perfect hash
 * over tables defined elsewhere: one half of the path's hash picks a displacement pair, the pair
 * and hash pick one slot, and the stored path decides the match. The entries are shared constants,
 * so a pointer from find can be handed to contents, which builds a fresh string on each call.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include "app/shell/embed/asset_hash.h"

namespace lumetto::assets {

namespace generated {
extern const std::uint64_t kKey;
extern const std::uint32_t kDisplacementCount;
extern const std::uint32_t kDisplacements[][2];
extern const std::uint32_t kAssetCount;
extern const Asset kAssets[];
extern const std::string_view kScriptDigests[2];
}  // namespace generated

const Asset* find(std::string_view path) {
  using namespace generated;
  if (kAssetCount == 0) return nullptr;
  PathHash hash = path_hash(path, kKey);
  const auto* pair = kDisplacements[hash.g % kDisplacementCount];
  const Asset& entry = kAssets[slot_of(hash, pair[0], pair[1], kAssetCount)];
  // Any path lands on some slot, even one that is not in the table, so without this compare a
  // wrong path would return another file's entry.
  return entry.path == path ? &entry : nullptr;
}

std::span<const Asset> all() { return {generated::kAssets, generated::kAssetCount}; }

Result<std::string, std::string> contents(const Asset& asset) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail(std::string("out of memory"));
  size_t available_in = asset.compressed.size();
  const uint8_t* next_in = asset.compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t used = out.size();
    out.resize(used + 65536);
    size_t available_out = 65536;
    // Taken afresh on each pass, since the resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Trims the unused tail so size() again counts decoded bytes. A 100000-byte file fills 65536
    // on the first pass and ends at 100000 on the second.
    out.resize(used + 65536 - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream cut short ends the loop asking for more input, so it is reported here along with
  // corrupt data.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& type : kTypes) {
    // The dot is part of the match, so ".mjs" does not match ".js". Case counts.
    if (path.ends_with(type.extension)) return type.type;
  }
  return "application/octet-stream";
}

std::array<std::string_view, 2> script_digests() {
  return {generated::kScriptDigests[0], generated::kScriptDigests[1]};
}

}  // namespace lumetto::assets
