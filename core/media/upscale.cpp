/*
 * Saves an edited photo enlarged by an external helper program. The render is written as in.png,
 * the helper makes out.png from it, and that is decoded and encoded again as JPEG bytes in memory.
 * Only when those bytes are complete does export_upscaled touch the target folder, so earlier
 * failures leave nothing there. Large pictures are emptied as soon as the next stage has what it
 * needs, to keep few of them in memory at once.
 */
#include "core/media/upscale.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/library/exif.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/text_util.h"
#include "core/video/tools.h"
#include "core/vision/answer.h"
#include "core/vision/runner.h"
#include "platform/process/child_process.h"

namespace lumetto::upscale {
namespace fs = std::filesystem;

namespace {

// The helper prints one answer line; more than this of its output is never quoted.
constexpr std::size_t kOutputTail = std::size_t{64} << 10;

}  // namespace

// The work folder belongs to the caller: it must exist already, and both pictures are left in it.
CoreResult<std::vector<std::uint8_t>> upscale_image(const fs::path& helper, const fs::path& work,
                                                    const library::FullRender& rendered,
                                                    const fs::path& model, std::uint32_t scale,
                                                    std::uint8_t quality) {
  const fs::path in = work / "in.png", out = work / "out.png";
  LUMETTO_TRY(image_io::save_png(in, rendered.picture));

  process::Command command;
  command.program = helper;
  // The order is the helper's own: job, input, model, scale, output.
  command.args = {"upscale", in.string(), model.string(), std::to_string(scale), out.string()};
  // Bounds the memory however much the helper prints. The tail is the part to keep, because the
  // answer is read from the last line.
  process::TailBuffer output(kOutputTail);
  process::RunOptions options;
  options.on_output = [&](std::string_view chunk) { output.append(chunk); };
  options.stderr_cap = 0;
  auto finished = process::run(command, options);
  if (!finished) return fail(std::move(finished).error());
  const std::string said = error::lossy_utf8(output.take());
  const std::optional<std::string> line = vision::last_line(said);
  const std::optional<vision::Answer> answer =
      line ? vision::read_answer(*line) : std::nullopt;
  // No output, a last line that is not an answer and an answer without `done` all end here, with
  // the helper's own words in the message.
  if (!answer || !answer->done) {
    return fail(error::Video{"the photo could not be made bigger: " +
                             std::string(library::trim_white_space(said))});
  }

  auto raster = image_io::decode_with_limits(out);
  if (!raster) return fail(std::move(raster).error());
  // Once the RGB copy exists the decoded raster is emptied, so the two do not both stay in memory
  // during encoding.
  render::RgbImage bigger = image_io::to_rgb(*raster);
  *raster = {};
  std::optional<std::vector<std::uint8_t>> block;
  // The block is given the enlarged size, not the render's: 3000 by 2000 at scale 2 is described
  // as 6000 by 4000.
  if (rendered.exif) block = exif::export_block(*rendered.exif, bigger.width, bigger.height);
  // A quality of 0 becomes 1 and 200 becomes 100.
  return library::encode_jpeg(bigger, std::clamp<int>(quality, 1, 100), std::move(block));
}

// Only looks up the row of kUpscaleModel; the checks and the work are in the overload below.
CoreResult<fs::path> export_upscaled(library::Library& library, std::string_view asset_id,
                                     const fs::path& folder, std::uint32_t scale,
                                     std::uint8_t quality) {
  auto spec = models::model_spec(kUpscaleModel);
  if (!spec) return fail(std::move(spec).error());
  return export_upscaled(library, asset_id, folder, scale, quality, **spec);
}

CoreResult<fs::path> export_upscaled(library::Library& library, std::string_view asset_id,
                                     const fs::path& folder, std::uint32_t scale,
                                     std::uint8_t quality, const models::ModelSpec& model) {
  if (scale != 2 && scale != 4) {
    return fail(error::InvalidEdit{"a photo can be saved 2 or 4 times bigger, not " +
                                   std::to_string(scale)});
  }
  auto compiled = models::installed_model(library, model);
  if (!compiled) return fail(std::move(compiled).error());
  // The outer result carries errors, while an empty value inside it means that the model is not
  // installed.
  if (!*compiled) {
    return fail(error::InvalidEdit{"the upscaling model is not here yet (66 MB); fetch it first"});
  }
  auto rendered = library::render_edited_full(library, asset_id);
  if (!rendered) return fail(std::move(rendered).error());
  // 64 bits wide, so the product below cannot wrap around before it is compared.
  const std::uint64_t longest = std::max(rendered->picture.width, rendered->picture.height);
  // Exactly 8192 is still allowed: a long side of 4096 passes at scale 2, while 3000 at scale 4
  // would give 12000 and is refused.
  if (longest * scale > kLongestSide) {
    return fail(error::InvalidEdit{"this photo is " + std::to_string(longest) +
                                   " pixels on its long side; " + std::to_string(scale) +
                                   " times bigger would pass 8192"});
  }
  auto helper = video::find_helper("lumetto-vision", "LUMETTO_VISION");
  if (!helper) return fail(error::Video{std::string(vision::kHelperMissing)});

  // Declared outside the block so that the bytes outlive the work folder.
  std::optional<std::vector<std::uint8_t>> jpeg;
  {
    auto work = vision::temp_dir();
    if (!work) return fail(std::move(work).error());
    auto made = upscale_image(*helper, work->path(), *rendered, **compiled, scale, quality);
    if (!made) return fail(std::move(made).error());
    jpeg = std::move(*made);
  }  // the work folder goes here, before the file is written
  // The pixels are no longer needed; only the stem is still read from the render.
  rendered->picture = {};

  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  auto file = library::ExportFile::create(folder, ".jpg");
  if (!file) return fail(std::move(file).error());
  LUMETTO_TRY(file->write(*jpeg));
  // The final name is given only after all bytes are written, so a failed write never shows up
  // under it. For the stem "beach" at scale 2 the first choice is beach_lumetto_x2.jpg.
  return file->publish(
      library::numbered(rendered->stem + "_lumetto_x" + std::to_string(scale), ".jpg"));
}

}  // namespace lumetto::upscale
