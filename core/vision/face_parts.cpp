/*
 * Builds skin and eye masks for chosen faces, decides which subject a stored reference means now,
 * and lists part edits whose part is gone. face_part_mask takes faces from vision::find_faces,
 * draws their landmark polygons at the proxy's size, saves two PNGs in the asset's render folder
 * and hands both back through the library's mask cache; later calls with the same key reuse the
 * files. The two walk functions keep their progress in a struct the caller owns, so the same walk
 * must be passed to successive calls.
 */
#include "core/vision/face_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/edit/render/box_blur.h"
#include "core/edit/recipe_writer.h"
#include "core/library/assets.h"
#include "core/library/picture_file.h"
#include "core/library/versions.h"
#include "core/vision/faces.h"
#include "core/vision/masks.h"
#include "core/vision/proxy.h"

namespace lumetto::subjects {
namespace fs = std::filesystem;

namespace {

// A region the face lacks gives an empty list, not a failure.
std::vector<render::Point> points_of(const vision::FaceShape& face, const std::string& region) {
  std::vector<render::Point> out;
  auto it = face.landmarks.find(region);
  if (it == face.landmarks.end()) return out;
  for (const auto& p : it->second) out.push_back({p[0], p[1]});
  return out;
}

// The landmark polygon scaled about its centroid, in pixels' fractions.
std::vector<render::Point> grown(const vision::FaceShape& face, const std::string& region,
                                 float factor) {
  std::vector<render::Point> points = points_of(face, region);
  if (points.empty()) return points;
  float cx = 0, cy = 0;
  for (const render::Point& p : points) cx += p.x, cy += p.y;
  cx /= static_cast<float>(points.size());
  cy /= static_cast<float>(points.size());
  // Factors above 1 push points outward: with the centroid at 0.40 and a factor of 1.6, a point at
  // 0.45 moves to 0.48.
  for (render::Point& p : points) p = {cx + (p.x - cx) * factor, cy + (p.y - cy) * factor};
  return points;
}

float clamp01(float t) { return std::min(std::max(t, 0.0f), 1.0f); }

bool regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

float overlap(const edit::Rect& a, const edit::Rect& b) {
  const float w = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
  const float h = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
  if (!(w > 0) || !(h > 0)) return 0;
  return w * h;
}

float iou(const edit::Rect& a, const edit::Rect& b) {
  const float o = overlap(a, b);
  if (o == 0) return 0;
  return o / (a[2] * a[3] + b[2] * b[3] - o);
}

}  // namespace

skin::Face skin_face(const vision::FaceShape& face) {
  return {face.bbox[0],
          face.bbox[1],
          face.bbox[2],
          face.bbox[3],
          points_of(face, "face_contour"),
          points_of(face, "left_eyebrow"),
          points_of(face, "right_eyebrow")};
}

CoreResult<std::optional<FaceParts>> face_part_mask(
    library::Library& library, const library::Asset& asset,
    const std::optional<std::vector<std::uint32_t>>& numbers) {
  auto faces = vision::find_faces(library, asset);
  if (!faces) return fail(std::move(faces).error());
  std::vector<const vision::FaceShape*> chosen;
  std::string key;
  if (!numbers) {
    for (const auto& f : *faces) chosen.push_back(&f);
    key = "all";
  } else {
    // Numbers out of range choose no face but stay in the key: with two faces, {1, 5} masks face 1
    // under "1_5". Order counts too, so {2, 1} and {1, 2} use separate files.
    for (std::uint32_t n : *numbers) {
      if (n >= 1 && n <= faces->size()) chosen.push_back(&(*faces)[n - 1]);
      key += (key.empty() ? "" : "_") + std::to_string(n);
    }
  }
  if (chosen.empty()) return std::optional<FaceParts>();
  float max_width = 0;
  for (const auto* f : chosen) max_width = std::max(max_width, f->bbox[2]);

  const fs::path folder = vision::render_folder(library, asset.id);
  const fs::path skin_file = folder / ("skin_" + key + ".png");
  const fs::path eyes_file = folder / ("eyes_" + key + ".png");
  if (!regular_file(skin_file) || !regular_file(eyes_file)) {
    auto shared = vision::proxy_image(library, asset);
    if (!shared) return fail(std::move(shared).error());
    const render::RgbImage& proxy = **shared;
    const std::uint32_t W = proxy.width, H = proxy.height;
    render::Mask skin(W, H);
    constexpr std::pair<const char*, float> kCutOut[] = {{"left_eye", 1.6f},
                                                         {"right_eye", 1.6f},
                                                         {"left_eyebrow", 1.3f},
                                                         {"right_eyebrow", 1.3f},
                                                         {"outer_lips", 1.15f}};
    // Each face gets its own layer, merged by maximum, so the holes cut for one face's eyes, brows
    // and lips can't erase the skin of an overlapping face.
    for (const auto* f : chosen) {
      render::Mask layer(W, H);
      const std::vector<render::Point> outline = skin::face_skin_outline(skin_face(*f));
      skin::fill_polygon(layer, outline, 255);
      for (const auto& [region, factor] : kCutOut) skin::fill_polygon(layer, grown(*f, region, factor), 0);
      for (std::size_t i = 0; i < skin.values.size(); ++i) {
        skin.values[i] = std::max(skin.values[i], layer.values[i]);
      }
    }
    for (std::size_t i = 0; i < skin.values.size(); ++i) {
      const std::uint8_t m = skin.values[i];
      if (m == 0) continue;
      const float r = proxy.pixels[i * 3], g = proxy.pixels[i * 3 + 1], b = proxy.pixels[i * 3 + 2];
      const float cr = 128 + 0.5f * r - 0.418688f * g - 0.081312f * b;
      const float cb = 128 - 0.168736f * r - 0.331264f * g + 0.5f * b;
      // Each factor is 1 within its bound and falls to 0 over 10 units beyond it, so Cr 133 to 180
      // with Cb 77 to 135 keeps full weight. A neutral grey has both near 128: Cr gives (128 -
      // 133) / 10 + 1 = 0.5, and a mask value of 255 becomes 127.
      const float weight = clamp01((cr - 133) / 10 + 1) * clamp01((180 - cr) / 10 + 1) *
                           clamp01((cb - 77) / 10 + 1) * clamp01((135 - cb) / 10 + 1);
      skin.values[i] = static_cast<std::uint8_t>(std::min(std::floor(weight * m), 255.0f));
    }
    // A blur radius in proxy pixels, scaled to the widest chosen face and at least 1. A face 320
    // pixels wide gives 6 for the skin and 1 for the eyes.
    auto radius = [&](float share) {
      return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(max_width * W * share)), 1);
    };
    skin = overlay::blur_mask(skin, radius(0.02f));
    LUMETTO_TRY(image_io::save_png(skin_file, skin));
    render::Mask eyes(W, H);
    for (const auto* f : chosen) {
      for (const char* region : {"left_eye", "right_eye"}) skin::fill_polygon(eyes, grown(*f, region, 1.2f), 255);
    }
    eyes = overlay::blur_mask(eyes, radius(0.006f));
    LUMETTO_TRY(image_io::save_png(eyes_file, eyes));
  }
  auto skin = load_cached_mask(library.mask_cache(), skin_file);
  if (!skin) return fail(std::move(skin).error());
  auto eyes = load_cached_mask(library.mask_cache(), eyes_file);
  if (!eyes) return fail(std::move(eyes).error());
  return std::optional<FaceParts>(FaceParts{*skin, *eyes, max_width});
}

std::optional<std::uint32_t> match_subject(const edit::SubjectRef& ref,
                                           std::span<const NumberedBox> entries) {
  if (!ref.bbox) {
    for (const NumberedBox& e : entries) {
      if (e.number == ref.index) return ref.index;
    }
    return std::nullopt;
  }
  // The stored number wins here even if another entry overlaps better: with number 2 at 0.55 and
  // number 1 at 0.9, the answer is 2. Below 0.5 it competes with all the others in the next loop.
  for (const NumberedBox& e : entries) {
    if (e.number == ref.index && iou(*ref.bbox, e.box) >= 0.5f) return ref.index;
  }
  std::optional<std::uint32_t> best;
  float best_iou = 0;
  for (const NumberedBox& e : entries) {
    const float v = iou(*ref.bbox, e.box);
    if (v >= 0.3f && (!best || v >= best_iou)) {
      best = e.number;
      best_iou = v;
    }
  }
  return best;
}

// An empty result means either the end or a lost reference, so the caller has to read walk.lost to
// tell them apart. Once set, lost stops the walk for good.
std::optional<std::uint32_t> next_matched_subject(SubjectMatchWalk& walk) {
  if (walk.lost || walk.position >= walk.refs.size()) return std::nullopt;
  auto number = match_subject(walk.refs[walk.position++], walk.found);
  if (!number) walk.lost = true;
  return number;
}

std::optional<CoreResult<library::SharedMask>> next_subject_mask(SubjectMaskWalk& walk) {
  if (walk.position >= walk.numbers.size()) return std::nullopt;
  // The position moves on before the load, so a call after a failure would go on to the next
  // number instead of retrying.
  const std::uint32_t n = walk.numbers[walk.position++];
  return load_cached_mask(walk.cache, walk.folder / ("subject_" + std::to_string(n) + ".png"));
}

CoreResult<std::vector<std::string>> missing_part_notes(library::Library& library,
                                                        std::string_view asset_id) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = library::latest_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  std::vector<std::string> notes;
  for (const edit::EditOp& op : recipe->ops) {
    const auto* part = op.get_if<edit::EditOp::Local>();
    if (!part) continue;
    auto mask = target_mask(library, asset_id, part->target);
    if (!mask) return fail(std::move(mask).error());
    // A failure has already returned above; an empty mask means the part is not there now. Two
    // edits of the same lost part give two notes.
    if (!*mask) {
      notes.push_back("the part edit for " + local::target_key(part->target) +
                      " was left out: that part is not found in the photo any more");
    }
  }
  return notes;
}

}  // namespace lumetto::subjects
