/*
 * Serves the picking commands: marks made on the edited picture become targets in the photo's own
 * fractions, and other commands answer with overlays, faces, subjects, depth, framing suggestions
 * or erased patches. Each command coroutine reads its arguments in order and replies with the
 * first failure, then hands a job that owns its inputs to run_blocking and turns the result into
 * JSON or bytes. The two target jobs share pick_context, which supplies the draft's geometry and
 * the proxy's size for mapping points back, and end in target_text, which validates before it
 * writes. The overlay goes the other way, carrying a mask from the photo's frame into the edited
 * one.
 */
#include "app/commands/targets.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/encode.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "core/edit/merge.h"
#include "core/edit/recipe_writer.h"
#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/edit/validate.h"
#include "core/library/assets.h"
#include "core/library/picture_file.h"
#include "core/vision/answer.h"
#include "core/vision/depth.h"
#include "core/vision/erase.h"
#include "core/vision/faces.h"
#include "core/vision/fractions.h"
#include "core/vision/framing.h"
#include "core/vision/masks.h"
#include "core/vision/proxy.h"
#include "core/vision/segment.h"
#include "mcp/decode.h"

namespace lumetto::commands {
namespace {

using edit::EditOp;
using edit::Point2;
using edit::Point3;
using edit::Target;
using library::Library;

// The overlay's colour, and the largest box it is fitted into: a larger ask would need
// memory far beyond any screen.
constexpr std::uint8_t kPickRed = 56, kPickGreen = 189, kPickBlue = 248;
constexpr std::uint32_t kMaxOverlaySize = 4096;

// A list argument read by `read`, in the argument-error form.
template <class T, class Read>
ArgResult<T> list_arg(Call& call, std::string_view key, Read read) {
  // An error from json_arg is passed on as it is. The two later steps yield a bare message, so
  // they are wrapped with the command and the key, as in "invalid args `points` for command
  // `area_target`: invalid length 2, expected an array of length 3".
  auto value = json_arg(call, key);
  if (!value) return fail(std::move(value).error());
  auto content = mcp_decode::content_from_value(std::move(*value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  auto list = read(std::move(*content));
  if (!list) return fail(invalid_args(call.name, key, list.error().message));
  return std::move(*list);
}

// Reads [x, y, label] triples. An item of another length fails the whole list, but the label's
// value is not checked here: area_target_job sorts the points by it.
ReadResult<std::vector<Point3>> area_points(json::BufferedValue&& value) {
  std::vector<Point3> points;
  auto status = json::read_list(std::move(value), json::kCommand, points,
                                [](json::BufferedValue&& item, Point3& point) {
                                  return json::read_f32_array(item, json::kCommand, point);
                                });
  if (!status) return fail(std::move(status).error());
  return points;
}

// Reads a list of strokes, each a list of [x, y] pairs. Empty lists pass here and are refused
// later by target_text, once the whole target is known.
ReadResult<std::vector<std::vector<Point2>>> brush_strokes(json::BufferedValue&& value) {
  std::vector<std::vector<Point2>> strokes;
  auto status = json::read_list(std::move(value), json::kCommand, strokes,
                                [](json::BufferedValue&& item, std::vector<Point2>& stroke) {
                                  auto points = point_pairs_arg(std::move(item));
                                  // The inner reader's failure becomes the item's status, which
                                  // ends the outer read and keeps the message about the bad pair.
                                  if (!points) return json::Status(fail(std::move(points).error()));
                                  stroke = std::move(*points);
                                  return json::Status();
                                });
  if (!status) return fail(std::move(status).error());
  return strokes;
}

// Missing and null alike are no lasso.
ArgResult<std::optional<std::vector<Point2>>> lasso_arg(Call& call) {
  auto* args = std::get_if<nlohmann::json>(&call.body);
  // A body that is not a JSON object is left to list_arg, which then reports the argument. An
  // empty list is not the same as no lasso: it goes on as a lasso of zero points and fails
  // validation.
  if (args != nullptr && args->is_object()) {
    auto found = args->find("lasso");
    if (found == args->end() || found->is_null()) return std::optional<std::vector<Point2>>();
  }
  auto lasso = list_arg<std::vector<Point2>>(call, "lasso", point_pairs_arg);
  if (!lasso) return fail(std::move(lasso).error());
  return std::optional<std::vector<Point2>>(std::move(*lasso));
}

// The geometry of a draft and the proxy's size, for mapping picks back to the photo.
CoreResult<subjects::GeometryContext> pick_context(Library& library, const library::Asset& asset,
                                                   const std::vector<EditOp>& draft) {
  // Must come before the size is read, since that size is taken from the proxy's file.
  LUMETTO_TRY(vision::ensure_proxy(library, asset));
  auto size = image_io::image_file_size(vision::proxy_path(library, asset.id));
  if (!size) return fail(std::move(size).error());
  // The draft is merged over an empty recipe, so the geometry comes from the draft alone and not
  // from edits saved for the photo. A draft that cannot be merged fails here.
  auto merged = recipe::merge_ops(edit::Recipe{}, draft);
  if (!merged) return fail(std::move(merged).error());
  return subjects::GeometryContext{geometry::fold_geometry(merged->ops), size->width,
                                   size->height};
}

// The last step of both target jobs, and where the limits on counts and ranges are applied.
// Nothing is written for a target that fails, for example an area left with no points or a brush
// without strokes.
CoreResult<std::string> target_text(const Target& target) {
  LUMETTO_TRY(local::validate_target(target));
  std::string out;
  local::write_target_json(out, target);
  return out;
}

// Sorts the marks by label: 1 is on the part, 0 is off it, and 2 and 3 are the top left and bottom
// right of a box. Marks come in as fractions of the edited picture and leave as fractions of the
// photo.
CoreResult<std::string> area_target_job(Library& library, const std::string& id,
                                        const std::vector<EditOp>& draft,
                                        const std::vector<Point3>& points,
                                        const std::optional<std::vector<Point2>>& lasso) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  // Checked before pick_context, so that no proxy is made for a video that will be refused.
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"a part can only be picked in a photo"});
  }
  auto context = pick_context(library, *asset, draft);
  if (!context) return fail(std::move(context).error());

  Target::Area area;
  for (const Point3& p : points) {
    // Single points keep the order they were sent in. Box corners are handled further down, and a
    // point with another label is dropped without an error.
    if (p[2] != 0 && p[2] != 1) continue;
    const Point2 at{p[0], p[1]};
    // unmap_points works on a list, so the point is passed as a list of one. Under one quarter
    // turn the edited picture's (0, 0) comes back as the photo's (0, 1).
    const Point2 mapped = subjects::unmap_points({&at, 1}, *context).front();
    area.points.push_back({mapped[0], mapped[1], p[2]});
  }
  auto labelled = [&](float label) {
    // Finds the first point with the label, so a second corner of the same label has no effect.
    // The end iterator means there is none.
    return std::find_if(points.begin(), points.end(),
                        [label](const Point3& p) { return p[2] == label; });
  };
  const auto top_left = labelled(2);
  const auto bottom_right = labelled(3);
  // A box needs both corners. One alone is ignored, and if no other point or lasso was sent, the
  // area stays empty and validation refuses it.
  if (top_left != points.end() && bottom_right != points.end()) {
    const float x2 = (*top_left)[0], y2 = (*top_left)[1];
    const float x3 = (*bottom_right)[0], y3 = (*bottom_right)[1];
    // All four corners are mapped because the two that were sent are not enough once the picture
    // is turned: the drawn top left may then be another corner in the photo. box_prompt gives back
    // the points labelled 2 and 3 for the photo's frame.
    const Point2 corners[] = {{x2, y2}, {x3, y2}, {x2, y3}, {x3, y3}};
    for (const Point3& corner : subjects::box_prompt(corners, *context)) {
      area.points.push_back(corner);
    }
  }
  if (lasso) {
    // The lasso's box stands in only when no point or full box was given. For (0.2, 0.2), (0.6,
    // 0.2), (0.4, 0.8) on an unedited photo it is (0.2, 0.2) to (0.6, 0.8). The outline itself is
    // stored in either case.
    if (area.points.empty()) {
      for (const Point3& corner : subjects::box_prompt(*lasso, *context)) {
        area.points.push_back(corner);
      }
    }
    area.lasso = subjects::unmap_points(*lasso, *context);
  }
  return target_text(Target{std::move(area)});
}

boost::asio::awaitable<Answer> area_target(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto points = list_arg<std::vector<Point3>>(call, "points", area_points);
  if (!points) co_return fail(std::move(points).error());
  auto lasso = lasso_arg(call);
  if (!lasso) co_return fail(std::move(lasso).error());
  // The job takes its own copies of what it reads, because it runs on the pool while this
  // coroutine is suspended. The arguments are moved from, so they must not be used after this
  // point.
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   points = std::move(*points), lasso = std::move(*lasso)] {
        return area_target_job(*library, id, ops, points, lasso);
      };
  auto target = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!target) co_return fail(std::move(target).error());
  co_return json_reply(std::move(*target));
}

CoreResult<std::string> brush_target_job(Library& library, const std::string& id,
                                         const std::vector<EditOp>& draft,
                                         const std::vector<std::vector<Point2>>& strokes,
                                         float radius) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"a part can only be painted on a photo"});
  }
  auto context = pick_context(library, *asset, draft);
  if (!context) return fail(std::move(context).error());
  // An odd number of quarter turns swaps the sides, and the crop is measured on the turned frame:
  // a 400 x 200 photo turned once is cropped as 200 x 400.
  const bool turned = context->geometry.quarter_turns % 2 == 1;
  const geometry::Window window =
      geometry::crop_rect(context->geometry, turned ? context->height : context->width,
                          turned ? context->width : context->height);

  Target::Brush brush;
  brush.strokes.reserve(strokes.size());
  for (const auto& stroke : strokes) brush.strokes.push_back(subjects::unmap_points(stroke, *context));
  // A fraction of the edited picture's shorter side becomes one of the photo's.
  const float r = radius * static_cast<float>(std::min(window.width, window.height)) /
                  static_cast<float>(std::min(context->width, context->height));
  // The limits apply after the conversion, to the photo's fraction. On an uncropped photo, 0.0001
  // is raised to 0.001 and 1 is lowered to 0.2.
  brush.radius = vision::round4(std::clamp(r, 0.001f, 0.2f));
  return target_text(Target{std::move(brush)});
}

boost::asio::awaitable<Answer> brush_target(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto strokes = list_arg<std::vector<std::vector<Point2>>>(call, "strokes", brush_strokes);
  if (!strokes) co_return fail(std::move(strokes).error());
  auto radius = f32_arg(call, "radius");
  if (!radius) co_return fail(std::move(radius).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   strokes = std::move(*strokes), radius = *radius] {
        return brush_target_job(*library, id, ops, strokes, radius);
      };
  auto target = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!target) co_return fail(std::move(target).error());
  co_return json_reply(std::move(*target));
}

// The overlay's PNG, or no bytes when the target covers nothing in the photo.
CoreResult<std::vector<std::uint8_t>> overlay_job(Library& library, const std::string& id,
                                                  const std::vector<EditOp>& draft,
                                                  const Target& target, std::uint32_t size) {
  // Merged before the mask is made, so a draft that cannot be merged fails without that work.
  auto merged = recipe::merge_ops(edit::Recipe{}, draft);
  if (!merged) return fail(std::move(merged).error());
  auto mask = subjects::target_mask(library, id, target);
  if (!mask) return fail(std::move(mask).error());
  // A target that covers nothing is a success with no bytes, which the caller can tell apart from
  // a failure.
  if (!*mask) return std::vector<std::uint8_t>();
  // target_mask knows nothing of the draft and answers in the photo's frame, so the mask is turned
  // and cropped here. The fitting and the outline come afterwards, which keeps the band's width in
  // pixels of the finished overlay.
  const render::Mask edited =
      geometry::transform_mask(**mask, (*mask)->width, (*mask)->height, merged->ops);
  const Overlay overlay = target_overlay_picture(edited, size);
  return image_io::png_bytes(overlay.color, overlay.alpha);
}

boost::asio::awaitable<Answer> target_overlay(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto target = app_decode::target_command_arg(call.name, "target", call.body);
  if (!target) co_return fail(std::move(target).error());
  auto size = u32_arg(call, "size");
  if (!size) co_return fail(std::move(size).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   target = std::move(*target), size = *size] {
        return overlay_job(*library, id, ops, target, size);
      };
  auto png = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!png) co_return fail(std::move(png).error());
  co_return bytes_reply(std::move(*png));
}

boost::asio::awaitable<Answer> depth_source(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        // The qualifier is needed: without it the name would mean this coroutine.
        return vision::depth_source(*library, id);
      };
  auto source = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!source) co_return fail(std::move(source).error());
  switch (*source) {
    case vision::DepthSource::portrait: co_return json_reply(std::string("\"portrait\""));
    case vision::DepthSource::model: co_return json_reply(std::string("\"model\""));
    // Leaves the switch for the reply below, which also gives the coroutine an answer on the path
    // after the switch.
    case vision::DepthSource::missing: break;
  }
  co_return json_reply(std::string("\"missing\""));
}

boost::asio::awaitable<Answer> faces(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        return vision::asset_faces(*library, id);
      };
  auto found = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!found) co_return fail(std::move(found).error());
  // With no faces the loop adds nothing and the reply is `[]`, not an error.
  std::string out = "[";
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"index\":";
    json::write_uint(out, (*found)[i].index);
    out += ",\"bbox\":";
    vision::write_box(out, (*found)[i].bbox);
    out += '}';
  }
  out += ']';
  co_return json_reply(std::move(out));
}

boost::asio::awaitable<Answer> subjects_command(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        return vision::find_subjects(*library, id);
      };
  auto found = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!found) co_return fail(std::move(found).error());
  std::string out;
  vision::write_subjects(out, *found);
  co_return json_reply(std::move(out));
}

boost::asio::awaitable<Answer> suggest_crop(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto name = string_arg(call, "aspect");
  if (!name) co_return fail(std::move(name).error());
  // The name is resolved before the job starts, so an unknown one such as "free" is answered as an
  // argument error without looking up the photo.
  auto aspect = edit::aspect_ratio_from_name(*name);
  if (!aspect) co_return fail(invalid_args(call.name, "aspect", aspect.error().message));
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   aspect = *aspect] { return framing::suggest_crop(*library, id, ops, aspect); };
  auto box = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!box) co_return fail(std::move(box).error());
  std::string out;
  vision::write_box(out, *box);
  co_return json_reply(std::move(out));
}

boost::asio::awaitable<Answer> suggest_straighten(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops)] {
        return framing::suggest_straighten(*library, id, ops);
      };
  auto angle = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!angle) co_return fail(std::move(angle).error());
  std::string out;
  // Having no angle to suggest is a valid answer, sent as a JSON null. It is separate from the
  // failure handled above, which is why the result is dereferenced twice.
  if (*angle) {
    json::write_f32(out, **angle);
  } else {
    out = "null";
  }
  co_return json_reply(std::move(out));
}

boost::asio::awaitable<Answer> erase_patch(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto target = app_decode::target_command_arg(call.name, "target", call.body);
  if (!target) co_return fail(std::move(target).error());
  // The spread gets no range check here and is handed on as sent.
  auto spread = f32_arg(call, "spread");
  if (!spread) co_return fail(std::move(spread).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   target = std::move(*target), spread = *spread] {
        return erase::erase(*library, id, ops, target, spread);
      };
  auto patch = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!patch) co_return fail(std::move(patch).error());
  std::string out;
  app_encode::write_erase_patch_json(*patch, out);
  co_return json_reply(std::move(out));
}

}  // namespace

// Requires two numbers in each item but sets no limit on their count or range. An empty list gives
// an empty vector, and the limits are left to target_text.
ReadResult<std::vector<Point2>> point_pairs_arg(json::BufferedValue&& value) {
  std::vector<Point2> points;
  auto status = json::read_list(std::move(value), json::kCommand, points,
                                [](json::BufferedValue&& item, Point2& point) {
                                  return json::read_f32_array(item, json::kCommand, point);
                                });
  if (!status) return fail(std::move(status).error());
  return points;
}

Overlay target_overlay_picture(const render::Mask& mask, std::uint32_t size) {
  size = std::min(size, kMaxOverlaySize);
  // The smaller ratio makes both sides fit. It may exceed 1, so a small mask is enlarged: 40 x 20
  // at size 80 becomes 80 x 40. Size 0 gives a ratio of 0, and the lower bound in `side` then
  // yields 1 x 1.
  const double f = std::min(static_cast<double>(size) / mask.width,
                            static_cast<double>(size) / mask.height);
  const auto side = [f](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(n * f)));
  };
  const std::uint32_t w = side(mask.width), h = side(mask.height);
  // A mask that already has the right size is copied, so its values stay exact.
  const render::Mask fitted = (w == mask.width && h == mask.height)
                                  ? mask
                                  : render::resize(mask, w, h, render::Filter::triangle);

  Overlay overlay{render::RgbImage(w, h), render::Mask(w, h)};
  for (std::size_t i = 0; i < overlay.color.pixels.size(); i += 3) {
    overlay.color.pixels[i] = kPickRed;
    overlay.color.pixels[i + 1] = kPickGreen;
    overlay.color.pixels[i + 2] = kPickBlue;
  }
  // The band is one 300th of the longer side, rounded down, and at least 2 pixels: 899 gives 2,
  // 900 gives 3 and 4096 gives 13.
  const std::uint32_t d = std::max<std::uint32_t>(std::max(w, h) / 300, 2);
  // Coordinates are signed so that looking left of column 0 gives a negative number and does not
  // wrap. Outside the frame counts as not picked, so a part that touches the border has its band
  // there too. The bounds must be tested before the index is used.
  const auto picked = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < std::int64_t{w} && y < std::int64_t{h} &&
           fitted.values[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] >= 128;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = fitted.values[std::size_t{y} * w + x];
      const std::int64_t sx = x, sy = y;
      // A picked pixel is on the band when at least one of the four pixels at distance d is not
      // picked. In a full mask 40 wide with d = 2, column 1 looks at column -1 and is band, while
      // column 2 finds 0 and 4 picked and is not.
      const bool band = v >= 128 && !(picked(sx - d, sy) && picked(sx + d, sy) &&
                                      picked(sx, sy - d) && picked(sx, sy + d));
      // The cast drops the fraction: 255 gives 76.5 and so 76, and 127 gives 38. The inside of the
      // part therefore stays translucent, and faint mask edges fade out with their value.
      overlay.alpha.values[std::size_t{y} * w + x] =
          band ? 255 : static_cast<std::uint8_t>(std::min(0.3f * static_cast<float>(v), 255.0f));
    }
  }
  return overlay;
}

void register_targets(Registry& registry) {
  // A failed add is kept in the registry, which start-up reports.
  (void)registry.add("target_overlay", target_overlay);
  (void)registry.add("area_target", area_target);
  (void)registry.add("brush_target", brush_target);
  (void)registry.add("depth_source", depth_source);
  (void)registry.add("faces", faces);
  (void)registry.add("subjects", subjects_command);
  (void)registry.add("suggest_crop", suggest_crop);
  (void)registry.add("suggest_straighten", suggest_straighten);
  (void)registry.add("erase_patch", erase_patch);
}

}  // namespace lumetto::commands
