// Edited photos saved two or four times bigger by the upscaling model, as new JPEGs beside
// the other exports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/library/database.h"
#include "core/media/exports.h"
#include "core/vision/models.h"

namespace lumetto::upscale {

// The name of the upscaling model in the model store.
inline constexpr std::string_view kUpscaleModel = "realesrgan-x4";
// The longest side a bigger photo may have.
inline constexpr std::uint32_t kLongestSide = 8192;

// The live photo with its latest recipe at full size, made `scale` (2 or 4) times bigger and
// written as a JPEG at the quality (kept in 1..100) with its shooting data into the folder
// (made when missing), under the first free name of stem_lumetto_x<scale>.jpg,
// stem_lumetto_x<scale>_2.jpg, ...; gives the path. The scale, the installed model and the
// 8192-pixel limit are checked before the helper starts; a failure leaves no file. The second
// form takes the model's row, for a table other than the build's.
CoreResult<std::filesystem::path> export_upscaled(library::Library& library,
                                                  std::string_view asset_id,
                                                  const std::filesystem::path& folder,
                                                  std::uint32_t scale, std::uint8_t quality);
CoreResult<std::filesystem::path> export_upscaled(library::Library& library,
                                                  std::string_view asset_id,
                                                  const std::filesystem::path& folder,
                                                  std::uint32_t scale, std::uint8_t quality,
                                                  const models::ModelSpec& model);

// The helper's upscale job on the render, through in.png and out.png in the work folder:
// the bigger picture as JPEG bytes at the quality (kept in 1..100), carrying the render's
// shooting data at the bigger size. Only an answer with `done` true counts; any other is
// Video "the photo could not be made bigger: {output}".
CoreResult<std::vector<std::uint8_t>> upscale_image(const std::filesystem::path& helper,
                                                    const std::filesystem::path& work,
                                                    const library::FullRender& rendered,
                                                    const std::filesystem::path& model,
                                                    std::uint32_t scale, std::uint8_t quality);

}  // namespace lumetto::upscale
