/*
 * Turns a prompt and an optional target into a stored patch by way of an outside image service.
 * The cheap checks run first, then the photo is built with its earlier patches, the target becomes
 * a mask, and one request goes out. The size of the picture sent is the common grid: the mask, its
 * region and the answer are all brought to that width and height, so they can be cropped with the
 * same window. The library gets a new patch only after the answer has been decoded, so a failure
 * before that leaves nothing stored.
 */
#include "core/redraw/redraw.h"

#include <algorithm>

#include "core/edit/merge.h"
#include "core/edit/render/composite.h"
#include "core/edit/render/resample.h"
#include "core/library/jpeg_encode.h"
#include "core/library/patches.h"
#include "core/library/picture_file.h"
#include "core/library/text_util.h"
#include "core/redraw/providers.h"
#include "core/sources/ai_settings.h"
#include "core/vision/masks.h"
#include "core/vision/proxy.h"

namespace lumetto::redraw {

namespace {

constexpr int kJpegQuality = 92;

std::string service(edit::Provider provider) {
  return std::string(ai_settings::provider_label(provider));
}

}  // namespace

CoreError unreadable_picture(edit::Provider provider) {
  return error::Cloud{service(provider) + "가 보낸 그림을 읽지 못했어요. 다시 해 주세요."};
}

CoreResult<render::RgbImage> source_image(library::Library& library, const library::Asset& asset,
                                          std::span<const edit::EditOp> ops) {
  if (asset.kind == library::Kind::video) {
    return fail(error::InvalidEdit{"only a photo can be redrawn"});
  }
  auto recipe = recipe::merge_ops({}, std::vector<edit::EditOp>(ops.begin(), ops.end()));
  if (!recipe) return fail(std::move(recipe).error());
  // Runs before the original is decoded, so an op naming a patch that is not this photo's ends the
  // call early.
  LUMETTO_TRY(erase::check_patches(library.root(), asset.id, recipe->ops));
  auto original = image_io::load_original(asset.path);
  if (!original) return fail(std::move(original).error());
  auto photo =
      library::paste_patches(library, asset, image_io::to_rgb(std::move(original->image)),
                             recipe->ops);
  if (!photo) return fail(std::move(photo).error());
  const image_io::PictureSize fitted = vision::proxy_size(photo->width, photo->height);
  // A photo that already fits is passed on without resampling; 2100 x 60 would become 2048 x 59.
  if (fitted.width == photo->width && fitted.height == photo->height) return std::move(*photo);
  return render::resize(*photo, fitted.width, fitted.height, render::Filter::lanczos3);
}

CoreResult<std::vector<std::uint8_t>> openai_mask(const render::Mask& spread) {
  render::Mask alpha(spread.width, spread.height);
  for (std::size_t i = 0; i < alpha.values.size(); ++i) {
    // The sense is inverted, and any nonzero value, even 1, becomes fully clear. The service may
    // therefore paint under the whole soft edge, while the patch keeps the graded values as its
    // alpha.
    alpha.values[i] = spread.values[i] ? 0 : 255;
  }
  return image_io::png_bytes(render::RgbImage(spread.width, spread.height), alpha);
}

// Answer and spread must have the same size, because one window in their pixels cuts both and
// keeps colour and alpha aligned.
erase::Patch patch_image(const render::RgbImage& answer, const render::Mask* spread,
                         const erase::Bounds& region) {
  const geometry::Window window{region.left, region.top, region.width(), region.height()};
  erase::Patch patch{render::crop_picture(answer, window), {}};
  patch.alpha = spread ? render::crop_mask(*spread, window)
                       : render::Mask(region.width(), region.height(), 255);
  return patch;
}

CoreResult<RedrawResult> redraw(library::Library& library, std::string_view asset_id,
                                std::span<const edit::EditOp> ops, const RedrawRequest& request) {
  const std::string prompt(library::trim_white_space(request.prompt));
  if (prompt.empty()) {
    return fail(error::InvalidEdit{"say what to change, e.g. \"make the shirt white\""});
  }
  LUMETTO_TRY(redraw_providers::check_image_model(request.provider, request.model));
  const std::string key(library::trim_white_space(request.key));
  if (key.empty()) {
    return fail(error::Cloud{service(request.provider) +
                             " 키가 없어요. 위쪽 AI 서비스에서 키를 넣어 주세요."});
  }

  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto source = source_image(library, *asset, ops);
  if (!source) return fail(std::move(source).error());
  // Taken from the picture to be sent, not from the asset's record, which may give another size.
  const std::uint32_t width = source->width, height = source->height;

  std::optional<render::Mask> spread;
  erase::Bounds region{0, 0, width, height};
  redraw_providers::RedrawRequest sent;
  if (request.target) {
    auto found = subjects::target_mask(library, asset->id, *request.target);
    if (!found) return fail(std::move(found).error());
    // Two different outcomes: the lookup itself failed above, or it worked and found no such part
    // here.
    if (!*found) return fail(error::InvalidEdit{"the part to redraw is not found in this photo"});
    // The widths follow the shorter side: 1365 gives r = 8.19, passed as 8 and 4. Below 334 pixels
    // the floors of 2 and 1 take over, so a small photo still gets a spread.
    const double r = 0.006 * std::min(width, height);
    spread = erase::spread_mask(render::mask_at_size(**found, width, height),
                                static_cast<std::uint32_t>(std::max(r, 2.0)),
                                static_cast<std::uint32_t>(std::max(r / 2, 1.0)));
    const auto bounds = erase::mask_bounds(*spread);
    if (!bounds) return fail(error::InvalidEdit{"nothing was picked to redraw"});
    region = *bounds;
    // Gemini is sent no mask, but spread and region still limit what is cut from its answer.
    if (request.provider == edit::Provider::Openai) {
      auto mask = openai_mask(*spread);
      if (!mask) return fail(std::move(mask).error());
      sent.mask = std::move(*mask);
    }
  }

  auto jpeg = library::encode_jpeg(*source, kJpegQuality);
  if (!jpeg) return fail(std::move(jpeg).error());
  sent.model = request.model;
  sent.image = std::move(*jpeg);
  const std::string_view extra = library::trim_white_space(request.extra);
  // The joined text goes to the service; the patch records the trimmed prompt alone.
  sent.prompt = extra.empty() ? prompt : prompt + "\n\n" + std::string(extra);
  auto bytes = redraw_providers::request_redraw(request.provider, key, sent);
  if (!bytes) return fail(std::move(bytes).error());

  RedrawResult result;
  // The block frees the decoded answer before the patch is stored.
  render::RgbImage answer;
  {
    auto picture = image_io::decode_bytes(*bytes);
    if (!picture) return fail(unreadable_picture(request.provider));
    // Noted before the resize, since the smaller flag below depends on the size the service really
    // drew.
    result.result_width = picture->width;
    result.result_height = picture->height;
    // A picture of another shape is stretched over the photo.
    answer = render::resize(image_io::to_rgb(*picture), width, height, render::Filter::lanczos3);
  }

  auto file = erase::store_patch(library.root(), asset->id,
                                 patch_image(answer, spread ? &*spread : nullptr, region));
  if (!file) return fail(std::move(file).error());
  // The rectangle is kept as fractions of the sent size, so it does not depend on that size later.
  result.patch = edit::ErasePatch{std::move(*file), erase::fraction_rect(region, width, height),
                                  edit::Redrawn{prompt, request.provider, request.model}};
  // Compares longer sides against the library's recorded size: for a 1500-pixel photo the limit is
  // 1350, so 1349 is smaller and 1400 is not.
  result.smaller = 0.9 * std::max(asset->width, asset->height) >
                   std::max(result.result_width, result.result_height);
  return result;
}

}  // namespace lumetto::redraw
