// Picture files that jobs and the helper write and read back: masks, proxies, patches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/library/photo_loader.h"

namespace lumetto::image_io {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Decodes by the file name's extension (jpg, jpeg, png), not the content; other names are
// refused. Nothing beyond the 512 MiB cap is allocated. Every failure is the Image error.
// A JPEG's pixels go into `storage`'s memory when it is large enough.
CoreResult<Raster> read_picture(const std::filesystem::path& path,
                                std::vector<std::uint8_t> storage = {});
// The same, with the format taken from the file's signature.
CoreResult<Raster> decode_with_limits(const std::filesystem::path& path);
// Bytes received from elsewhere, decoded the same way (format from the signature, 512 MiB cap).
CoreResult<Raster> decode_bytes(std::span<const std::uint8_t> bytes);
// Width and height from the header (format from the signature); the pixels are not decoded.
CoreResult<PictureSize> image_file_size(const std::filesystem::path& path);

// One 8-bit channel: gray kept, colour by its Rec. 709 luma, alpha dropped.
render::Mask to_gray(const Raster& raster);

// What a PNG is written for: a `kept` file stays and is packed small; a `working` file lives
// only until a helper has read it, so it is packed fast and comes out larger.
enum class PngUse { kept, working };

// The mask as an 8-bit gray PNG, written under a ".partial" name and renamed into place
// (mode 0666 less the umask). Failures are the Image error.
CoreResult<void> save_png(const std::filesystem::path& path, const render::Mask& mask,
                          PngUse use = PngUse::kept);
// The picture as an 8-bit RGB PNG, written the same way.
CoreResult<void> save_png(const std::filesystem::path& path, const render::RgbImage& color,
                          PngUse use = PngUse::kept);
// The picture as an 8-bit RGBA PNG, alpha from the mask of the same size, written the same way.
CoreResult<void> save_png(const std::filesystem::path& path, const render::RgbImage& color,
                          const render::Mask& alpha);

// The same RGBA PNG in memory.
CoreResult<std::vector<std::uint8_t>> png_bytes(const render::RgbImage& color,
                                                const render::Mask& alpha);

// The photo loader's picture of an asset's original; a file whose metadata cannot be read
// is OriginalMissing.
CoreResult<LoadedPhoto> load_original(const std::filesystem::path& path);
// The same for a picture fitted inside box x box (load_photo_within).
CoreResult<PhotoWithin> load_original_within(const std::filesystem::path& path, std::uint32_t box);

}  // namespace lumetto::image_io
