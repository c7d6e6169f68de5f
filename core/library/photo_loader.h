// The photo loader: a photo file on disk becomes an upright raster plus its EXIF
// block, which no longer asks a viewer to rotate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/edit/render/pixel_budget.h"

namespace lumetto::image_io {

enum class PixelLayout { Gray8, GrayAlpha8, Rgb8, Rgba8, Gray16, GrayAlpha16, Rgb16, Rgba16 };

int channels(PixelLayout layout);
int bytes_per_sample(PixelLayout layout);

// A decoded picture in the codec's own layout; 16-bit samples are native-endian
// std::uint16_t values.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  std::vector<std::uint8_t> data;
  std::size_t pixel_bytes() const {
    return std::size_t(channels(layout)) * std::size_t(bytes_per_sample(layout));
  }
};

// Every load takes the decode's peak from the process's pixel budget first (waiting its turn
// when the budget is spent) and holds it in `lease` for as long as the result lives; a job that
// took its own peak before it loads is already inside it.
struct LoadedPhoto {
  Raster image;
  std::optional<std::vector<std::uint8_t>> exif;  // TIFF structure, no "Exif" prefix
  render::PixelLease lease;
};

// Largest decoded picture the loader allocates.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// The last component's text after its last ".", ASCII lower-cased; empty for no
// ".", a leading-only "." (".jpg"), "..", or an extension that is not UTF-8.
std::string file_extension(const std::filesystem::path& path);

// One of the 26 camera RAW extensions the loader decodes (given lower-cased, as above).
bool is_raw_extension(std::string_view extension);

// Routes by extension: jpg/jpeg/png through libjpeg and libspng (a recognised
// signature overrides the extension), heic/heif and the camera RAW extensions
// through decode_with_imageio.
CoreResult<LoadedPhoto> load_photo(const std::filesystem::path& path);

// A photo that will be fitted inside box x box (a preview, the analysis proxy): a JPEG is
// decoded at the smallest of libjpeg's DCT scales, 1/8 to 8/8, whose picture still covers the
// fitted size, so the resampling after it starts from far fewer pixels; every other photo at
// full size. Upright like load_photo; `width` and `height` are the photo's own upright size.
struct PhotoWithin {
  Raster image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  render::PixelLease lease;
};
CoreResult<PhotoWithin> load_photo_within(const std::filesystem::path& path, std::uint32_t box);

// The HEIF and camera RAW decoder (libheif with lcms2, LibRaw): always 8-bit RGB,
// alpha over black, turned upright by the block's orientation when it holds one,
// else by the container's own. Reads `contents`; messages name `path`.
CoreResult<LoadedPhoto> decode_with_imageio(const std::filesystem::path& path,
                                            const std::filesystem::path& contents,
                                            std::optional<std::vector<std::uint8_t>> exif);

// Applies an EXIF orientation (1..8; anything else changes nothing).
void apply_orientation(Raster& raster, int orientation);

// 8-bit RGB: alpha dropped, gray spread, 16-bit rounded to 8.
render::RgbImage to_rgb(const Raster& raster);
// The same, taking over the bytes when they already are 8-bit RGB.
render::RgbImage to_rgb(Raster&& raster);

}  // namespace lumetto::image_io
