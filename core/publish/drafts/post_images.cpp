/*
 * Renders post drafts to JPEG bytes held in memory. Video pictures come from video_post_frame,
 * which draws one edited moment, fits it to the post's shape and encodes it. The cover asks it for
 * one moment and the sheet for six, both after load_post_video has gathered the draft, its place
 * and its length. Photos take a separate path from the edited preview through the same fitting
 * step. The first failing step ends a call, and its error is passed on unchanged.
 */
#include "core/publish/drafts/post_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/fit.h"
#include "core/library/jpeg_encode.h"
#include "core/media/edited_video.h"
#include "core/media/previews.h"
#include "core/library/versions.h"

namespace lumetto::publish {
namespace {

constexpr int kJpegQuality = 85;
constexpr std::uint32_t kSheetFrameLimit = 512;
constexpr std::uint32_t kSheetGap = 6;
constexpr std::uint8_t kSheetBackground = 24;
constexpr std::array<std::uint8_t, 3> kSafeEdge = {255, 210, 0};
constexpr std::uint32_t kPhotoPreviewSide = 2048;
// Passed to fit_to_aspect when just the shape of the frame matters, so that no size limit takes
// part.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// A side never rounds down to zero: 1080 at 512/1920 gives 288, while a product below 0.5 still
// gives 1.
std::uint32_t scaled(double s, std::uint32_t side) {
  return std::max(static_cast<std::uint32_t>(std::round(s * side)), 1u);
}

// Outside the safe rectangle halved, its edge outlined.
void mark_safe_area(render::RgbImage& frame, const std::array<float, 4>& safe) {
  const auto cut = [](float fraction, std::uint32_t side) {
    return static_cast<std::int64_t>(static_cast<double>(fraction) * side);
  };
  // The rectangle is left, top, width, height in fractions, and the far edges are exclusive. Cuts
  // round down, so 0.06 of 288 columns is 17. Signed 64-bit values let x1 - 1 become -1 for an
  // empty rectangle instead of wrapping.
  const std::int64_t x0 = cut(safe[0], frame.width), x1 = cut(safe[0] + safe[2], frame.width);
  const std::int64_t y0 = cut(safe[1], frame.height), y1 = cut(safe[1] + safe[3], frame.height);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::uint8_t* row = frame.row(y);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      std::uint8_t* p = row + std::size_t{x} * 3;
      const std::int64_t ix = x, iy = y;
      if (ix < x0 || ix >= x1 || iy < y0 || iy >= y1) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] >> 1);
      } else if (ix == x0 || ix == x1 - 1 || iy == y0 || iy == y1 - 1) {
        std::memcpy(p, kSafeEdge.data(), 3);
      }
    }
  }
}

}  // namespace

CoreResult<PostVideo> load_post_video(library::Library& library, std::string_view draft_id) {
  auto draft = get_post(library, draft_id);
  if (!draft) return fail(std::move(draft).error());
  // A draft can still be read when its asset is no longer live, so the asset is looked up on its
  // own and its failure ends the call.
  auto asset = library::asset_where(library, draft->asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind != library::Kind::video) {
    return fail(error::InvalidPost{"this draft is a photo, not a video"});
  }
  auto spec = spec_for(draft->platform, draft->placement);
  if (!spec) return fail(std::move(spec).error());
  auto length = library::edited_length(library, draft->asset_id);
  if (!length) return fail(std::move(length).error());
  // The draft is moved out last because the lookups above still read its asset id, platform and
  // placement.
  return PostVideo{std::move(*draft), std::move(*spec), *length};
}

CoreResult<std::vector<std::uint8_t>> video_post_frame(
    library::Library& library, std::string_view asset_id, const PlacementSpec& spec,
    edit::AspectRatio aspect, const library::Fit& fit, std::uint32_t limit, float seconds) {
  auto part = video_spec(spec);
  if (!part) return fail(std::move(part).error());
  // An aspect or fit the place refuses fails here, before any frame is rendered.
  LUMETTO_TRY(check_shape(spec, aspect, fit));
  auto asset = library::video_asset(library, asset_id);
  if (!asset) return fail(std::move(asset).error());
  auto recipe = library::live_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());

  // The shape is worked out from the size after the recipe's geometry edits, since these can
  // change the asset's own width and height.
  const geometry::Size edited =
      geometry::edited_size(geometry::fold_geometry(recipe->ops), asset->width, asset->height);
  const library::FrameGeometry frame = library::fit_to_aspect(
      edited.width, edited.height, aspect, !std::holds_alternative<library::CropFit>(fit),
      kUnbounded, kUnbounded);
  // A square frame takes the landscape bounds.
  const bool portrait = frame.frame_width < frame.frame_height;
  const VideoSpec& video = **part;
  // The cap at 1.0 keeps a large limit from raising the bounds above the place's sizes. With a
  // long side of 1920 and a short side of 1080, a limit of 512 bounds a portrait frame to 288x512,
  // and 4096 leaves it at 1080x1920.
  const double s = std::min(static_cast<double>(limit) / video.long_side, 1.0);
  const std::uint32_t bound_w = scaled(s, portrait ? video.short_side : video.long_side);
  const std::uint32_t bound_h = scaled(s, portrait ? video.long_side : video.short_side);

  // The renderer takes a single side, so it gets the larger bound; fit_image then holds width and
  // height to their own bounds.
  auto picture =
      library::render_video_frame(library, *asset, *recipe, std::max(bound_w, bound_h), seconds);
  if (!picture) return fail(std::move(picture).error());
  auto fitted = library::fit_image(picture->picture, aspect, fit, bound_w, bound_h);
  if (!fitted) return fail(std::move(fitted).error());
  return library::encode_jpeg(*fitted, kJpegQuality);
}

CoreResult<std::vector<std::uint8_t>> post_cover_image(library::Library& library,
                                                       std::string_view draft_id,
                                                       std::uint32_t limit) {
  auto post = load_post_video(library, draft_id);
  if (!post) return fail(std::move(post).error());
  const Body& body = post->draft.body;
  const Clip clip = body.clip.value_or(Clip{0, post->length});
  // Without a chosen moment the cover is half a second into the clip, or its end if that comes
  // sooner: 3 to 6 gives 3.5, and 0 to 0.3 gives 0.3. A chosen moment outside the clip moves to
  // the nearer end. The inner max keeps the upper bound from falling below the lower one, which
  // std::clamp does not allow.
  const float at = std::clamp(body.cover_at.value_or(std::min(clip.start + 0.5f, clip.end)),
                              clip.start, std::max(clip.start, clip.end));
  return video_post_frame(library, post->draft.asset_id, post->spec, body.aspect, body.fit, limit,
                          at);
}

CoreResult<std::vector<std::uint8_t>> post_preview_jpeg(library::Library& library,
                                                        std::string_view draft_id,
                                                        std::uint32_t limit) {
  auto draft = get_post(library, draft_id);
  if (!draft) return fail(std::move(draft).error());
  auto asset = library::asset_where(library, draft->asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) return post_cover_image(library, draft_id, limit);

  auto spec = spec_for(draft->platform, draft->placement);
  if (!spec) return fail(std::move(spec).error());
  auto preview = library::edited_preview(library, draft->asset_id, kPhotoPreviewSide);
  if (!preview) return fail(std::move(preview).error());
  auto picture = library::decode_preview(**preview);
  if (!picture) return fail(std::move(picture).error());
  const Body& body = draft->body;
  LUMETTO_TRY(check_shape(*spec, body.aspect, body.fit));
  // The photo is fitted at the place's full size first and shrunk afterwards, so limit changes the
  // scale of the result and not how it is framed.
  auto fitted =
      library::fit_image(*picture, body.aspect, body.fit, spec->max_width, spec->max_height);
  if (!fitted) return fail(std::move(fitted).error());
  const std::uint32_t longer = std::max(fitted->width, fitted->height);
  if (longer > limit) {
    // One factor serves both sides to keep the shape: 1080x1350 with a limit of 512 becomes
    // 410x512. Pictures already within the limit are not enlarged.
    const double s = static_cast<double>(limit) / longer;
    *fitted = render::resize(*fitted, scaled(s, fitted->width), scaled(s, fitted->height),
                             render::Filter::triangle);
  }
  return library::encode_jpeg(*fitted, kJpegQuality);
}

CoreResult<VideoSheet> post_video_sheet(library::Library& library, std::string_view draft_id) {
  auto post = load_post_video(library, draft_id);
  if (!post) return fail(std::move(post).error());
  auto range = check_clip(post->spec, post->draft.body.clip, post->length);
  if (!range) return fail(std::move(range).error());
  const auto [start, end] = *range;
  const double length = std::max(static_cast<double>(end) - start, 0.0);
  const std::optional<std::array<float, 4>> safe =
      post->spec.video ? post->spec.video->safe_area : std::nullopt;

  VideoSheet sheet;
  std::array<render::RgbImage, 6> frames;
  for (std::size_t j = 0; j < frames.size(); ++j) {
    // Each moment is the middle of one sixth of the clip, so the very first and last frames are
    // not used. A clip from 2 to 12 gives 2.83, 4.5, 6.17, 7.83, 9.5 and 11.17.
    const double t = start + length * (static_cast<double>(j) + 0.5) / 6;
    const Body& body = post->draft.body;
    auto jpeg = video_post_frame(library, post->draft.asset_id, post->spec, body.aspect, body.fit,
                                 kSheetFrameLimit, static_cast<float>(t));
    if (!jpeg) return fail(std::move(jpeg).error());
    // video_post_frame hands back JPEG bytes, so they are decoded again to be marked and joined.
    auto frame = library::decode_preview(*jpeg);
    if (!frame) return fail(std::move(frame).error());
    if (safe) mark_safe_area(*frame, *safe);
    frames[j] = std::move(*frame);
    // Rounding touches just the reported time; the frame was drawn at the exact one.
    sheet.times[j] = std::round(t * 10) / 10;
  }

  // Five gaps lie between six frames: frames 288 wide make 6 * 288 + 30 = 1758.
  std::uint32_t width = kSheetGap * (frames.size() - 1), height = 0;
  for (const render::RgbImage& frame : frames) {
    width += frame.width;
    height = std::max(height, frame.height);
  }
  render::RgbImage out(width, height);
  // The background shows in the gaps and below any frame shorter than the tallest.
  std::fill(out.pixels.begin(), out.pixels.end(), kSheetBackground);
  std::uint32_t left = 0;
  for (const render::RgbImage& frame : frames) {
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::memcpy(out.row(y) + std::size_t{left} * 3, frame.row(y), std::size_t{frame.width} * 3);
    }
    left += frame.width + kSheetGap;
  }
  auto jpeg = library::encode_jpeg(out, kJpegQuality);
  if (!jpeg) return fail(std::move(jpeg).error());
  sheet.jpeg = std::move(*jpeg);
  return sheet;
}

}  // namespace lumetto::publish
