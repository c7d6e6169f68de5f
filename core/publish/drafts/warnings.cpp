/*
 * Lists warnings about text items that the posted frame cuts off or that lie outside a video's
 * safe area. The draft leads to its asset, place and live recipe, and from these come the edited
 * size and the frame around it. Each text item's point is then carried into that frame by in_frame
 * and tested, giving at most one warning per item. Just the point is tested, not the extent of the
 * words.
 */
#include "core/publish/drafts/warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/error/utf8.h"
#include "core/edit/names.h"
#include "core/edit/render/geometry.h"
#include "core/library/assets.h"
#include "core/library/fit.h"
#include "core/library/versions.h"
#include "core/publish/drafts/drafts.h"

namespace lumetto::publish {
namespace {

constexpr std::size_t kLabelLength = 20;

// The first characters of a text, never cutting one in half.
std::string label_of(std::string_view text) {
  std::size_t at = 0;
  // The limit counts characters while at counts bytes, so twenty two-byte letters keep 40 bytes.
  for (std::size_t n = 0; n < kLabelLength && at < text.size(); ++n) {
    at += utf8::decode_at(text, at).length;
  }
  return std::string(text.substr(0, at));
}

std::string percent(double fraction) {
  return std::to_string(static_cast<long long>(std::round(fraction * 100))) + "%";
}

struct Point {
  float x = 0, y = 0;
};

// Where a point of the edited picture (fractions) lands in the posted frame (fractions).
Point in_frame(const library::Fit& fit, const library::FrameGeometry& frame, double width,
               double height, double x, double y) {
  if (const auto* crop = std::get_if<library::CropFit>(&fit)) {
    const double cw = frame.source_width, ch = frame.source_height;
    const auto offset = [](double focus, double side, double window) {
      // The window is centred on the focus, then pushed back inside the picture. With a side of
      // 1000 and a window of 500, focus 0.5 starts it at 250, and a point at 0.1 lands at (100 -
      // 250) / 500 = -0.3, outside the frame.
      const double start = std::round(focus * side - window / 2);
      return std::clamp(start, 0.0, std::max(side - window, 0.0));
    };
    const double ox = offset(crop->focus[0], width, cw);
    const double oy = offset(crop->focus[1], height, ch);
    return {static_cast<float>((x * width - ox) / cw), static_cast<float>((y * height - oy) / ch)};
  }
  // Other fits keep the whole picture centred in a frame at least as large: a height of 500 in a
  // frame of 1000 puts y = 0 at 0.25.
  const double cw = frame.frame_width, ch = frame.frame_height;
  return {static_cast<float>((x * width + (cw - width) / 2) / cw),
          static_cast<float>((y * height + (ch - height) / 2) / ch)};
}

bool outside_unit(float v) { return !(v >= 0 && v <= 1); }  // NaN too

}  // namespace

CoreResult<std::vector<std::string>> post_warnings(library::Library& library,
                                                   std::string_view draft_id) {
  auto draft = get_post(library, draft_id);
  if (!draft) return fail(std::move(draft).error());
  auto asset = library::asset_where(library, draft->asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto spec = spec_for(draft->platform, draft->placement);
  if (!spec) return fail(std::move(spec).error());
  auto recipe = library::live_recipe(library, draft->asset_id);
  if (!recipe) return fail(std::move(recipe).error());

  // Stays empty for photos and for places without a safe area, so their items are tested for being
  // cut off and nothing more.
  std::optional<std::array<float, 4>> safe;
  if (asset->kind == library::Kind::video && spec->video) safe = spec->video->safe_area;

  const geometry::Size size =
      geometry::edited_size(geometry::fold_geometry(recipe->ops), asset->width, asset->height);
  const Body& body = draft->body;
  // No size limit is given because in_frame subtracts edited sides from frame sides, which works
  // only while both are in the same pixels.
  const library::FrameGeometry frame = library::fit_to_aspect(
      size.width, size.height, body.aspect, !std::holds_alternative<library::CropFit>(body.fit),
      std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max());
  const std::string place = std::string(platform_name(draft->platform)) + " " +
                            std::string(placement_name(draft->placement));

  std::vector<std::string> warnings;
  for (const edit::EditOp& op : recipe->ops) {
    const auto* text = op.get_if<edit::EditOp::Text>();
    if (text == nullptr) continue;
    for (const edit::TextItem& item : text->items) {
      const std::string label = "\"" + label_of(item.text) + "\"";
      const Point p = in_frame(body.fit, frame, size.width, size.height, item.x, item.y);
      if (outside_unit(p.x) || outside_unit(p.y)) {
        warnings.push_back(label + " is cut off by the " + std::string(edit::name_of(body.aspect)) +
                           " framing; move the focus or use fit blur");
        // A point outside the frame gets this warning alone; its place relative to the safe area
        // no longer matters.
        continue;
      }
      if (!safe) continue;
      const auto [sx, sy, sw, sh] = *safe;
      // Points exactly on the border count as inside.
      const bool inside = sx <= p.x && p.x <= sx + sw && sy <= p.y && p.y <= sy + sh;
      if (inside) continue;
      warnings.push_back(label + " sits at " + percent(p.y) + " down the frame, under " + place +
                         "'s own buttons; words are seen between " + percent(sy) + " and " +
                         percent(static_cast<double>(sy + sh)) + " down");
    }
  }
  return warnings;
}

}  // namespace lumetto::publish
