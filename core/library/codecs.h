// The photo loader's JPEG and PNG decoders, for readers that choose the format themselves.
// Both refuse a picture beyond kMaxDecodedBytes before allocating it; neither turns it upright.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/photo_loader.h"

namespace lumetto::image_io {

// The pixels go into `storage`'s memory when it is large enough: memory used before needs no
// fresh pages.
CoreResult<LoadedPhoto> decode_jpeg(std::FILE* file, std::vector<std::uint8_t> storage = {});
CoreResult<LoadedPhoto> decode_png(std::FILE* file);

// Puts stored row `sy` of a w x h picture of `px`-byte pixels where the EXIF orientation
// shows it in `out`, the upright picture; decoders turn rows this way as they hand them over.
void place_row(std::uint8_t* out, std::size_t w, std::size_t h, std::size_t px, int orientation,
               std::size_t sy, const std::uint8_t* row);

}  // namespace lumetto::image_io
