// The photo loader's JPEG and PNG decoders, for readers that choose the format themselves.
// Both refuse a picture beyond kMaxDecodedBytes before allocating it; neither turns it upright.
#pragma once

#include <cstdio>

#include "core/error/core_error.h"
#include "core/library/photo_loader.h"

namespace lumetto::image_io {

CoreResult<LoadedPhoto> decode_jpeg(std::FILE* file);
CoreResult<LoadedPhoto> decode_png(std::FILE* file);

}  // namespace lumetto::image_io
