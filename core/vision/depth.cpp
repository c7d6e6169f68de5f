/*
 * Decides where a photo's depth comes from and keeps the photo's own depth as files in its renders
 * folder. depth_source makes the proxy, looks for a saved depth.png, then tries portrait_depth,
 * and last asks whether the depth model is installed. The files carry the state between calls:
 * depth.png says a map exists, and the marker beside it says the map came from the photo.
 */
#include "core/vision/depth.h"

#include <sys/stat.h>

#include "core/edit/render/composite.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"

namespace lumetto::vision {
namespace fs = std::filesystem;

namespace {

// False also when stat fails, so a missing path and a directory under the expected name both count
// as absent.
bool regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CoreError depth_model_missing() {
  return error::InvalidEdit{
      "this photo has no portrait depth and the depth model is not here yet (49 MB); fetch it "
      "first"};
}

CoreResult<void> write_marker(const fs::path& path) {
  return library::write_file_replacing(path, std::string_view());
}

CoreResult<render::Mask> load_resized_gray(const fs::path& path, std::uint32_t width,
                                           std::uint32_t height) {
  auto raster = image_io::decode_with_limits(path);
  if (!raster) return fail(std::move(raster).error());
  return render::mask_at_size(image_io::to_gray(*raster), width, height);
}

CoreResult<bool> portrait_depth(library::Library& library, const library::Asset& asset) {
  const fs::path out = render_folder(library, asset.id);
  auto temp = temp_dir();
  if (!temp) return fail(std::move(temp).error());
  auto line = run_helper_raw({"portrait", asset.path, temp->path().string()});
  if (!line) return fail(std::move(line).error());
  auto answer = read_portrait_answer(*line);
  if (!answer) return fail(error::Video{std::string(kNoAnswer)});
  if (answer->error) {
    return fail(error::InvalidEdit{"the portrait depth could not be read (" + *answer->error +
                                   "): " + answer->message.value_or("")});
  }
  // Returns before the matte is looked at, so a matte without depth is ignored. Nothing is saved
  // for this outcome, so the next depth_source call runs the helper again.
  if (!answer->depth) return false;
  // The helper writes maps at the depth data's own size; copy brings them to the proxy's, e.g.
  // 32x24 becomes 64x48.
  auto size = image_io::image_file_size(out / "proxy.jpg");
  if (!size) return fail(std::move(size).error());
  auto copy = [&](const char* name) -> CoreResult<void> {
    auto mask = load_resized_gray(temp->path() / name, size->width, size->height);
    if (!mask) return fail(std::move(mask).error());
    return image_io::save_png(out / name, *mask);
  };
  // Comes before the marker: if the helper reported depth but wrote no map, this fails and no
  // marker is left behind.
  LUMETTO_TRY(copy("depth.png"));
  LUMETTO_TRY(write_marker(out / "depth_from_portrait"));
  if (answer->matte) LUMETTO_TRY(copy("matte.png"));
  return true;
}

CoreResult<DepthSource> depth_source(library::Library& library, std::string_view asset_id) {
  auto spec = models::model_spec(kDepthModel);
  if (!spec) return fail(std::move(spec).error());
  return depth_source(library, asset_id, **spec);
}

CoreResult<DepthSource> depth_source(library::Library& library, std::string_view asset_id,
                                     const models::ModelSpec& depth_model) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"only a photo has depth here"});
  }
  // portrait_depth reads the size of proxy.jpg, so the proxy has to be there first.
  LUMETTO_TRY(ensure_proxy(library, *asset));
  const fs::path folder = render_folder(library, asset->id);
  // A saved map settles the answer without starting the portrait job.
  if (regular_file(folder / "depth.png")) {
    return regular_file(folder / "depth_from_portrait") ? DepthSource::portrait
                                                        : DepthSource::model;
  }
  auto portrait = portrait_depth(library, *asset);
  if (!portrait) return fail(std::move(portrait).error());
  if (*portrait) return DepthSource::portrait;
  auto installed = models::installed_model(library, depth_model);
  if (!installed) return fail(std::move(installed).error());
  // Only the installation is checked; the model is not run here.
  return *installed ? DepthSource::model : DepthSource::missing;
}

}  // namespace lumetto::vision
