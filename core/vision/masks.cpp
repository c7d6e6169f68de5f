/*
 * Works out which pixels an edit applies to and returns them as 8-bit masks, and also supplies
 * depth maps and checks erase patches. `target_mask` sends each kind of target to its own maker,
 * and `cutout_mask` reuses it when a background operation names a part to keep. Face, area,
 * cut-out and depth results are kept as PNG files in the photo's render folder; one already there
 * is used instead of computing again, so it must be removed to get a new result. For targets, a
 * failure means the work failed or was refused, while an empty optional means the photo holds no
 * such part.
 */
#include "core/vision/masks.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/edit/recipe_writer.h"
#include "core/edit/render/brush.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/skin.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/vision/depth.h"
#include "core/vision/face_parts.h"
#include "core/vision/faces.h"
#include "core/vision/models.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"
#include "core/vision/segment.h"

namespace lumetto::subjects {
namespace fs = std::filesystem;

namespace {

using MaybeMask = std::optional<render::Mask>;

// Returns a copy, so callers may change the mask without touching the one in the shared cache.
CoreResult<MaybeMask> cached_copy(library::Library& library, const fs::path& path) {
  auto mask = load_cached_mask(library.mask_cache(), path);
  if (!mask) return fail(std::move(mask).error());
  return MaybeMask(**mask);
}

// The largest value of the subjects' masks, at the first one's size; with no number left a
// mask of the proxy's size. `invert` turns it into the background.
CoreResult<render::Mask> union_of(library::Library& library, std::string_view asset_id,
                                  std::span<const std::uint32_t> numbers, bool invert) {
  const fs::path folder = vision::render_folder(library, asset_id);
  render::Mask out;
  SubjectMaskWalk walk{library.mask_cache(), folder, numbers};
  while (auto mask = next_subject_mask(walk)) {
    if (!*mask) return fail(std::move(*mask).error());
    // The walk has moved to 1 by the time the first mask comes out. That mask sets the size: if it
    // is 400 x 300, a later one of 800 x 600 is scaled down before values are compared.
    if (walk.position == 1) {
      out = ***mask;
      continue;
    }
    const render::Mask same = render::mask_at_size(***mask, out.width, out.height);
    for (std::size_t i = 0; i < out.values.size(); ++i) {
      // The larger value keeps soft edges where subjects meet: 100 and 180 give 180, where a sum
      // would pass 255.
      out.values[i] = std::max(out.values[i], same.values[i]);
    }
  }
  // Without a first mask `out` has no size yet. The proxy supplies it, so the background of a
  // photo without subjects still gets a mask.
  if (numbers.empty()) {
    auto size = image_io::image_file_size(folder / "proxy.jpg");
    if (!size) return fail(std::move(size).error());
    out = render::Mask(size->width, size->height);
  }
  if (invert) {
    for (std::uint8_t& v : out.values) v = static_cast<std::uint8_t>(255 - v);
  }
  return out;
}

CoreResult<MaybeMask> faces_mask(library::Library& library, const library::Asset& asset) {
  // Asked before the stored file is looked at, since a photo without faces must answer none rather
  // than a blank mask.
  auto faces = vision::find_faces(library, asset);
  if (!faces) return fail(std::move(faces).error());
  if (faces->empty()) return MaybeMask();
  const fs::path file = vision::render_folder(library, asset.id) / "faces_all.png";
  if (!library::file_exists(file)) {
    auto size = image_io::image_file_size(vision::proxy_path(library, asset.id));
    if (!size) return fail(std::move(size).error());
    std::vector<skin::Face> shapes;
    for (const auto& f : *faces) shapes.push_back(skin_face(f));
    LUMETTO_TRY(image_io::save_png(file, skin::face_skin_mask(shapes, size->width, size->height)));
  }
  return cached_copy(library, file);
}

CoreResult<MaybeMask> area_mask(library::Library& library, const library::Asset& asset,
                                const edit::Target& target, const edit::Target::Area& area) {
  if (asset.kind == library::Kind::video) {
    return fail(error::InvalidEdit{"a part can only be picked in a photo"});
  }
  // Colons become underscores for the file name, so a key `a:b` is stored as `a_b.png`. Targets
  // with the same key share one file.
  std::string name = local::target_key(target);
  std::replace(name.begin(), name.end(), ':', '_');
  const fs::path file = vision::render_folder(library, asset.id) / (name + ".png");
  if (!library::file_exists(file)) {
    LUMETTO_TRY(vision::ensure_proxy(library, asset));
    auto mask = vision::segment_area(vision::proxy_path(library, asset.id), area.points);
    if (!mask) return fail(std::move(mask).error());
    if (area.lasso) {
      // Drawn at the segment mask's size, so index i means the same pixel in both. The smaller
      // value wins: the lasso can take away from the pick (200 and 0 give 0) but add nothing to
      // it.
      const render::Mask lasso = lasso_mask(*area.lasso, mask->width, mask->height);
      for (std::size_t i = 0; i < mask->values.size(); ++i) {
        mask->values[i] = std::min(mask->values[i], lasso.values[i]);
      }
    }
    LUMETTO_TRY(image_io::save_png(file, *mask));
  }
  return cached_copy(library, file);
}

// Unlike faces and areas, brush strokes are drawn anew on each call and not stored.
CoreResult<MaybeMask> brush_mask(library::Library& library, const library::Asset& asset,
                                 const edit::Target::Brush& brush) {
  LUMETTO_TRY(vision::ensure_proxy(library, asset));
  auto size = image_io::image_file_size(vision::proxy_path(library, asset.id));
  if (!size) return fail(std::move(size).error());
  std::vector<std::vector<render::Point>> strokes;
  for (const auto& stroke : brush.strokes) {
    auto& points = strokes.emplace_back();
    for (const auto& p : stroke) points.push_back({p[0], p[1]});
  }
  return MaybeMask(local::brush_mask(strokes, size->width, size->height, brush.radius));
}

std::vector<NumberedBox> boxes_of(const std::vector<vision::Subject>& subjects) {
  std::vector<NumberedBox> boxes;
  for (const auto& s : subjects) boxes.push_back({s.index, s.bbox});
  return boxes;
}

}  // namespace

CoreResult<std::optional<render::Mask>> target_mask(library::Library& library,
                                                    std::string_view asset_id,
                                                    const edit::Target& target) {
  using T = edit::Target;
  const std::size_t kind = target.kind_index();
  // Relies on the order of the alternatives in the target's variant; a kind inserted among the
  // first three would send others down the wrong branch.
  if (kind <= 2) {  // subjects, background, people
    auto subjects = vision::find_subjects(library, asset_id);
    if (!subjects) return fail(std::move(subjects).error());
    std::vector<std::uint32_t> numbers;
    if (const auto* refs = std::get_if<T::Subjects>(&target.kind)) {
      const std::vector<NumberedBox> boxes = boxes_of(*subjects);
      SubjectMatchWalk walk{refs->items, boxes};
      while (auto number = next_matched_subject(walk)) numbers.push_back(*number);
      // A lost reference voids the whole target, even if others matched, instead of giving a
      // partial mask.
      if (walk.lost) return MaybeMask();
      // `std::unique` drops equal neighbours only, hence the sort: 3, 1, 3 becomes 1, 3, 3 and
      // then 1, 3.
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    } else {
      const bool people = std::holds_alternative<T::People>(target.kind);
      for (const auto& s : *subjects) {
        if (!people || s.kind == vision::SubjectKind::person) numbers.push_back(s.index);
      }
      // People without a person answer none, while a background without subjects goes on to the
      // empty case of `union_of`.
      if (people && numbers.empty()) return MaybeMask();
    }
    auto mask = union_of(library, asset_id, numbers, std::holds_alternative<T::Background>(target.kind));
    if (!mask) return fail(std::move(mask).error());
    return MaybeMask(std::move(*mask));
  }
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (std::holds_alternative<T::Faces>(target.kind)) return faces_mask(library, *asset);
  if (std::holds_alternative<T::Skin>(target.kind)) {
    auto parts = face_part_mask(library, *asset, std::nullopt);
    if (!parts) return fail(std::move(parts).error());
    if (!*parts) return MaybeMask();
    return MaybeMask(*(*parts)->skin);
  }
  if (const auto* area = std::get_if<T::Area>(&target.kind)) {
    return area_mask(library, *asset, target, *area);
  }
  // The one kind left; `std::get` throws if a new kind is added without its own branch above.
  return brush_mask(library, *asset, std::get<T::Brush>(target.kind));
}

}  // namespace lumetto::subjects

namespace lumetto::vision {
namespace fs = std::filesystem;

namespace {

// The helper's cut-out of everything in front, read from or written to subject_mask.png.
CoreResult<render::Mask> helper_cutout(library::Library& library, const library::Asset& asset) {
  const fs::path file = render_folder(library, asset.id) / "subject_mask.png";
  // A file that cannot be read is treated like a missing one: the helper runs again and the result
  // is saved over it.
  if (auto stored = image_io::read_picture(file)) return image_io::to_gray(*stored);
  LUMETTO_TRY(ensure_proxy(library, asset));
  auto temp = temp_dir();
  if (!temp) return fail(std::move(temp).error());
  const fs::path out = temp->path() / "mask.png";
  auto answer = run_helper({"cutout", proxy_path(library, asset.id).string(), out.string()});
  if (!answer) return fail(std::move(answer).error());
  if (!answer->done) return fail(failed_answer(std::move(*answer)));
  auto raster = image_io::read_picture(out);
  if (!raster) return fail(std::move(raster).error());
  render::Mask mask = image_io::to_gray(*raster);
  LUMETTO_TRY(image_io::save_png(file, mask));
  return mask;
}

}  // namespace

CoreResult<render::Mask> cutout_mask(library::Library& library, const library::Asset& asset,
                                     std::span<const edit::EditOp> ops) {
  // Mask and softness may come from different operations: `keeping` is the first that names a
  // part, `first` the first of all. With edge 4 and no part, then edge 10 and a person, the person
  // is cut out and feathered by 2.
  const edit::EditOp::Background* first = nullptr;
  const edit::EditOp::Background* keeping = nullptr;
  for (const edit::EditOp& op : ops) {
    if (const auto* bg = op.get_if<edit::EditOp::Background>()) {
      if (!first) first = bg;
      if (bg->keep && !keeping) keeping = bg;
    }
  }
  render::Mask mask;
  if (keeping) {
    auto kept = subjects::target_mask(library, asset.id, *keeping->keep);
    if (!kept) return fail(std::move(kept).error());
    // A kept part that is not found is an error; falling back to the helper could put something
    // else in front unnoticed.
    if (!*kept) {
      return fail(error::InvalidEdit{
          "the part to keep in front is not found in this photo; pick it again"});
    }
    mask = std::move(**kept);
  } else {
    auto cut = helper_cutout(library, asset);
    if (!cut) return fail(std::move(cut).error());
    mask = std::move(*cut);
  }
  return render::feather_mask(std::move(mask), first ? first->edge / 2 : 0.0f);
}

CoreResult<DepthMaps> depth_map(library::Library& library, const library::Asset& asset) {
  LUMETTO_TRY(ensure_proxy(library, asset));
  const fs::path folder = render_folder(library, asset.id);
  const fs::path depth_file = folder / "depth.png";
  if (!library::file_exists(depth_file)) {
    // Tried before the model, which is needed only if this finds nothing. After a positive answer
    // depth.png is expected to be in place, as the load below has no other source.
    auto portrait = portrait_depth(library, asset);
    if (!portrait) return fail(std::move(portrait).error());
    if (!*portrait) {
      auto model = models::installed_model(library, kDepthModel);
      if (!model) return fail(std::move(model).error());
      if (!*model) return fail(depth_model_missing());
      auto temp = temp_dir();
      if (!temp) return fail(std::move(temp).error());
      // The helper writes to a temporary path and the file moves in only after a good answer. An
      // existing depth.png is not computed again, so a half-written one would stay.
      const fs::path out = temp->path() / "depth.png";
      auto line = run_helper_raw(
          {"depth", proxy_path(library, asset.id).string(), (*model)->string(), out.string()});
      if (!line) return fail(std::move(line).error());
      auto answer = read_answer(*line);
      if (!answer || !answer->done) {
        return fail(error::Video{"the depth could not be measured: " + *line});
      }
      LUMETTO_TRY(library::move_file(out, depth_file));
    }
  }
  DepthMaps maps;
  auto depth = load_cached_mask(library.mask_cache(), depth_file);
  if (!depth) return fail(std::move(depth).error());
  maps.depth = std::move(*depth);
  // The matte is optional and is looked for on every call, even when depth.png was already there.
  if (library::file_exists(folder / "matte.png")) {
    auto matte = load_cached_mask(library.mask_cache(), folder / "matte.png");
    if (!matte) return fail(std::move(matte).error());
    maps.matte = std::move(*matte);
  }
  return maps;
}

}  // namespace lumetto::vision

namespace lumetto::erase {

// Checks that patch files exist, not what they hold. Operations without an erase pass, as does an
// erase without patches.
CoreResult<void> check_patches(const std::filesystem::path& data_dir, std::string_view asset_id,
                               std::span<const edit::EditOp> ops) {
  for (const edit::EditOp& op : ops) {
    const auto* erase = op.get_if<edit::EditOp::Erase>();
    if (!erase) continue;
    for (const edit::ErasePatch& patch : erase->patches) {
      struct stat st;
      const auto path = data_dir / "patches" / asset_id / patch.file;
      // Any failure of `stat` counts as missing, including a folder that may not be searched.
      if (::stat(path.c_str(), &st) != 0) {
        return fail(error::InvalidEdit{"erased spot " + patch.file +
                                       " is not one of this photo's; erase again instead"});
      }
    }
    return {};
  }
  return {};
}

}  // namespace lumetto::erase
