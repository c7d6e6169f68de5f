/*
 * Suggests a crop and a leveling angle for a photo, given the edit operations already chosen for
 * it. The operations are folded into a geometry without its crop; face, subject and attention
 * boxes are mapped through that geometry into the turned and straightened frame, and fit_crop
 * places the largest window of the wanted aspect around them. Boxes travel as fractions of a
 * frame, and pixels are used only while fitting. suggest_crop makes sure the proxy exists before
 * subject_boxes reads its size.
 */
#include "core/vision/framing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/edit/merge.h"
#include "core/library/assets.h"
#include "core/library/picture_file.h"
#include "core/vision/composition.h"
#include "core/vision/faces.h"
#include "core/vision/fractions.h"
#include "core/vision/proxy.h"

namespace lumetto::framing {
namespace {

float clamp01(float t) { return std::min(std::max(t, 0.0f), 1.0f); }

// A box in frame pixels.
struct Span {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
};

// Both corners are clamped, so a box reaching outside loses that part: in a frame 1000 wide, left
// -0.1 and width 0.3 become 0 to 200. A box wholly outside shrinks to zero size at the edge, and
// the outer max keeps right and bottom from falling before left and top.
Span pixels_of(const Box& box, float w, float h) {
  const float left = w * clamp01(box[0]), top = h * clamp01(box[1]);
  return {left, top, std::max(w * clamp01(box[0] + box[2]), left),
          std::max(h * clamp01(box[1] + box[3]), top)};
}

// The geometry of the operations after validation, crop left out.
CoreResult<geometry::Geometry> geometry_of(const std::vector<edit::EditOp>& ops) {
  auto recipe = recipe::merge_ops(edit::Recipe{}, ops);
  if (!recipe) return fail(std::move(recipe).error());
  geometry::Geometry g = geometry::fold_geometry(recipe->ops);
  // Dropping the crop makes the suggestion relative to the whole frame, not to an earlier crop.
  g.crop.reset();
  return g;
}

// Width over height, so upright shapes lie below 1: 4 by 5 is 0.8.
float aspect_ratio(edit::AspectRatio aspect, const library::Asset& asset) {
  using A = edit::AspectRatio;
  switch (aspect) {
    case A::Original:
      return static_cast<float>(asset.width) / static_cast<float>(asset.height);
    case A::R1x1: return 1.0f;
    case A::R4x5: return 0.8f;
    case A::R5x4: return 1.25f;
    case A::R2x3: return 0.6666667f;
    case A::R3x2: return 1.5f;
    case A::R9x16: return 0.5625f;
    case A::R16x9: return 1.7777778f;
    case A::R3x4: return 0.75f;
    case A::R4x3: return 1.3333334f;
    case A::R191x100: return 1.91f;
  }
  return 1.0f;
}

CoreResult<library::Asset> live_photo(library::Library& library, std::string_view asset_id,
                                      const char* video_text) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) return fail(error::InvalidEdit{video_text});
  return std::move(*asset);
}

}  // namespace

Box map_box(const Box& box, const FrameContext& c) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // fmin and fmax ignore a NaN operand, so the first corner replaces these start values. All four
  // corners are needed because a rotation can make any of them the outermost one; the result is
  // the upright box around them.
  float left = nan, top = nan, right = nan, bottom = nan;
  const float xs[] = {box[0], box[0] + box[2]}, ys[] = {box[1], box[1] + box[3]};
  for (float y : ys) {
    for (float x : xs) {
      const render::Point p =
          c.frame == Frame::edited
              ? geometry::to_edited_point(c.geometry, c.width, c.height, {x, y})
              : geometry::to_straightened_point(c.geometry, c.width, c.height, {x, y});
      left = std::fmin(left, p.x);
      top = std::fmin(top, p.y);
      right = std::fmax(right, p.x);
      bottom = std::fmax(bottom, p.y);
    }
  }
  return {left, top, right - left, bottom - top};
}

std::optional<Box> next_frame_box(FrameBoxWalk& walk) {
  while (walk.position < walk.faces.size() + walk.subjects.size()) {
    const std::size_t i = walk.position++;
    const Box& box = i < walk.faces.size() ? walk.faces[i] : walk.subjects[i - walk.faces.size()];
    const Box m = map_box(box, walk.context);
    // Keeps boxes that share some area with the frame, unclipped: left -0.05 with width 0.1 stays
    // as it is, while left -0.2 with width 0.1 is skipped. Touching an edge is not enough, and NaN
    // fails the comparisons.
    if (m[0] < 1 && m[0] + m[2] > 0 && m[1] < 1 && m[1] + m[3] > 0) return m;
  }
  return std::nullopt;
}

CoreResult<SubjectBoxes> subject_boxes(library::Library& library, std::string_view asset_id,
                                       const geometry::Geometry& geometry, Frame frame) {
  // The proxy must exist by now, as its size is read before any call here that could make it.
  auto size = image_io::image_file_size(vision::proxy_path(library, asset_id));
  if (!size) return fail(std::move(size).error());
  auto faces = vision::asset_faces(library, asset_id);
  if (!faces) return fail(std::move(faces).error());
  auto subjects = vision::find_subjects(library, asset_id);
  if (!subjects) return fail(std::move(subjects).error());
  std::vector<Box> face_boxes, subject_boxes;
  for (const auto& f : *faces) face_boxes.push_back(f.bbox);
  for (const auto& s : *subjects) subject_boxes.push_back(s.bbox);
  const FrameContext context{geometry, size->width, size->height, frame};
  SubjectBoxes boxes;
  FrameBoxWalk walk{face_boxes, subject_boxes, context};
  while (auto box = next_frame_box(walk)) boxes.main.push_back(*box);

  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto found = vision::composition(library, *asset);
  if (!found) return fail(std::move(found).error());
  for (const vision::Attention& a : found->attention) {
    if (a.confidence >= 0.3f) boxes.attention.push_back(map_box(a.bbox, context));
  }
  return boxes;
}

Box fit_crop(std::span<const Box> main, std::span<const Box> attention, float W, float H,
             float aspect) {
  // The largest window of this aspect inside the frame: 1500 by 1000 at 0.8 gives 800 by 1000,
  // because 0.8 is below 1.5.
  float cw = W, ch = W / aspect;
  if (aspect < W / H) ch = H, cw = H * aspect;
  float cx = W / 2, cy = H / 2;
  std::optional<Span> focus;
  if (!main.empty()) {
    Span all = pixels_of(main[0], W, H);
    for (const Box& b : main) {
      const Span s = pixels_of(b, W, H);
      all = {std::min(all.left, s.left), std::min(all.top, s.top), std::max(all.right, s.right),
             std::max(all.bottom, s.bottom)};
    }
    // Half a pixel of slack absorbs rounding. If the boxes don't fit together, the largest one
    // alone is the focus, and a later box wins a tie, so a subject beats a face of equal size.
    if (all.width() <= cw + 0.5f && all.height() <= ch + 0.5f) {
      focus = all;
    } else {
      float largest = -1;
      for (const Box& b : main) {
        const Span s = pixels_of(b, W, H);
        if (s.width() * s.height() >= largest) largest = s.width() * s.height(), focus = s;
      }
    }
  } else if (!attention.empty()) {
    focus = pixels_of(attention[0], W, H);
  }
  if (focus) {
    cx = (focus->left + focus->right) / 2;
    // A narrow focus off the middle is set on a third line. With W 1500, cw 1000 and a focus from
    // 1000 to 1200, cx goes from 1100 to about 933; the window then starts near 433 and the focus
    // centre sits two thirds across it.
    if (focus->width() < cw / 2) {
      const float d = cx / W - 0.5f;
      if (std::fabs(d) > 0.06f) cx += d > 0 ? -cw / 6 : cw / 6;
    }
    // Keeps the whole focus inside the window after the shift. For a focus wider than the window
    // the two bounds would cross, so it just stays centred.
    if (focus->width() <= cw) cx = std::min(std::max(cx, focus->right - cw / 2), focus->left + cw / 2);
    cy = (focus->top + focus->bottom) / 2;
    if (focus->height() <= ch) {
      cy = std::min(std::max(cy, focus->bottom - ch / 2), focus->top + ch / 2);
    }
  }
  // Comes last, so staying inside the frame outranks the placement above.
  cx = std::min(std::max(cx, cw / 2), W - cw / 2);
  cy = std::min(std::max(cy, ch / 2), H - ch / 2);
  return {vision::round4((cx - cw / 2) / W), vision::round4((cy - ch / 2) / H),
          vision::round4(cw / W), vision::round4(ch / H)};
}

CoreResult<Box> suggest_crop(library::Library& library, std::string_view asset_id,
                             const std::vector<edit::EditOp>& ops, edit::AspectRatio aspect) {
  auto asset = live_photo(library, asset_id, "only a photo can be framed here");
  if (!asset) return fail(std::move(asset).error());
  LUMETTO_TRY(vision::ensure_proxy(library, *asset));
  auto geometry = geometry_of(ops);
  if (!geometry) return fail(std::move(geometry).error());
  auto size = image_io::image_file_size(vision::proxy_path(library, asset->id));
  if (!size) return fail(std::move(size).error());
  std::uint32_t w = size->width, h = size->height;
  // An odd number of quarter turns swaps the sides, so a 2000 by 1333 proxy is framed as 1333 by
  // 2000.
  if (geometry->quarter_turns % 2) std::swap(w, h);
  const geometry::Window frame = geometry::crop_rect(*geometry, w, h);
  auto boxes = subject_boxes(library, asset->id, *geometry, Frame::straightened);
  if (!boxes) return fail(std::move(boxes).error());
  return fit_crop(boxes->main, boxes->attention, static_cast<float>(frame.width),
                  static_cast<float>(frame.height), aspect_ratio(aspect, *asset));
}

CoreResult<std::optional<float>> suggest_straighten(library::Library& library,
                                                    std::string_view asset_id,
                                                    const std::vector<edit::EditOp>& ops) {
  auto asset = live_photo(library, asset_id, "only a photo can be leveled here");
  if (!asset) return fail(std::move(asset).error());
  auto geometry = geometry_of(ops);
  if (!geometry) return fail(std::move(geometry).error());
  // Decided before the composition is asked for, so a photo turned on its side gets no suggestion
  // and costs no analysis.
  if (geometry->quarter_turns % 2) return std::optional<float>();
  auto found = vision::composition(library, *asset);
  if (!found) return fail(std::move(found).error());
  if (!found->horizon) return std::optional<float>();
  float angle = *found->horizon;
  // Written as a negated range so that NaN is turned away along with tilts under 0.3 or over 10
  // degrees.
  if (!(std::fabs(angle) >= 0.3f && std::fabs(angle) <= 10.0f)) return std::optional<float>();
  // One mirror reverses the tilt, while both together equal a half turn and keep it. A horizon of
  // 2.34 with one flip gives -2.3 after rounding.
  if (geometry->horizontal != geometry->vertical) angle = -angle;
  return std::optional<float>(std::round(angle * 10.0f) / 10.0f);
}

}  // namespace lumetto::framing
