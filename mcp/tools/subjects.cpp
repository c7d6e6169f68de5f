/*
 * Answers a request for the subjects of a photo with a JSON list and a JPEG that marks them.
 * find_subjects runs one job off the coroutine: it detects the subjects, has outlined_picture draw
 * them, lists them again, reads the faces and hands it all back as a Found, which reply turns into
 * JSON. Detection has to come first, because the drawing step needs its list and reads one mask
 * file per subject from the asset's renders folder. Masks are stored for the unedited photo and
 * the preview is already edited, so each mask goes through the recipe's ops before it is painted.
 */
#include "mcp/tools/subjects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/edit/render/geometry.h"
#include "core/edit/render/resample.h"
#include "core/edit/render/text_draw.h"
#include "core/library/assets.h"
#include "core/library/jpeg_encode.h"
#include "core/media/previews.h"
#include "core/library/picture_file.h"
#include "core/library/versions.h"
#include "core/vision/faces.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::subjects {
namespace {

constexpr std::uint32_t kLongSide = 1024;
constexpr float kTint = 0.18f;
constexpr std::array<std::array<std::uint8_t, 3>, 6> kPalette{{{0xFF, 0xD6, 0x00},
                                                               {0x00, 0xC8, 0xFF},
                                                               {0xFF, 0x40, 0x81},
                                                               {0x7C, 0xFF, 0x40},
                                                               {0xFF, 0x8C, 0x00},
                                                               {0xBE, 0x78, 0xFF}}};

// k is the share of the new colour: 1 replaces the old value, and 0.18 of 255 over an old 100
// gives 45.9 + 82 = 127.9, cut to 127. The cap keeps the sum within what the cast can hold.
std::uint8_t blend(float k, std::uint8_t colour, std::uint8_t old) {
  const float value = k * float(colour) + (1.0f - k) * float(old);
  return static_cast<std::uint8_t>(std::min(value, 255.0f));
}

// Band and tint of one subject; false when no pixel of it is in the picture.
bool paint(render::RgbImage& picture, const render::Mask& mask, std::uint32_t t,
           const std::array<std::uint8_t, 3>& colour, std::uint32_t& left, std::uint32_t& top) {
  const std::int64_t w = picture.width;
  const std::int64_t h = picture.height;
  // The mask is indexed with the picture's width, so both must have the same size. Points beyond
  // the picture count as outside, which gives a subject cut off by the frame a band along that
  // side too. 128 is the half-way value of the mask.
  auto inside = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < w && y < h && mask.values[std::size_t(y * w + x)] >= 128;
  };
  bool any = false;
  // Both start one past the last pixel so that the first hit lowers them. When nothing is painted
  // they keep these values, and the caller must not place a label by them.
  left = picture.width;
  top = picture.height;
  for (std::int64_t y = 0; y < h; ++y) {
    std::uint8_t* row = picture.row(std::uint32_t(y));
    for (std::int64_t x = 0; x < w; ++x) {
      if (!inside(x, y)) continue;
      any = true;
      left = std::min(left, std::uint32_t(x));
      top = std::min(top, std::uint32_t(y));
      // A pixel belongs to the band when a step of t in one of the four directions leaves the
      // mask. With t = 3 and a mask starting at x = 10, pixels 10 to 12 are band and 13 looks back
      // at 10, still inside. The band therefore lies within the subject. The signed 64-bit x and y
      // let x - t go below zero without wrapping.
      const bool edge = !inside(x - t, y) || !inside(x + t, y) || !inside(x, y - t) ||
                        !inside(x, y + t);
      const float k = edge ? 1.0f : kTint;
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = blend(k, colour[c], row[x * 3 + c]);
    }
  }
  return any;
}

// Seven characters and the closing zero fill the buffer exactly, as in "#FFD600".
std::string hex(const std::array<std::uint8_t, 3>& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", colour[0], colour[1], colour[2]);
  return text;
}

}  // namespace

// The first file or library error ends the whole picture. A subject that the edits moved or
// cropped out of the frame is no error: it is passed over and gets neither a label nor an entry in
// drawn.
CoreResult<OutlinedPicture> outlined_picture(library::Library& library, std::string_view asset_id,
                                             const std::vector<vision::Subject>& subjects) {
  auto preview = library::edited_preview(library, asset_id, kLongSide);
  if (!preview) return fail(std::move(preview).error());
  auto picture = library::decode_preview(**preview);
  if (!picture) return fail(std::move(picture).error());
  // Just the outcome counts here: an asset that is not live ends the call before its recipe and
  // masks are read.
  if (auto live = library::asset_where(library, asset_id, library::Where::live); !live) {
    return fail(std::move(live).error());
  }
  auto recipe = library::latest_recipe(library, asset_id);
  if (!recipe) return fail(std::move(recipe).error());
  const auto folder = library.renders_dir() / std::string(asset_id);
  auto proxy = image_io::image_file_size(folder / "proxy.jpg");
  if (!proxy) return fail(std::move(proxy).error());

  // The band grows with the picture: a long side of 1024 gives 3 pixels, and one of 500 would give
  // 1, which is raised to 2 so the outline stays visible.
  const std::uint32_t t = std::max<std::uint32_t>(2, std::max(picture->width, picture->height) / 300);
  OutlinedPicture out;
  std::vector<edit::TextItem> labels;
  for (const vision::Subject& subject : subjects) {
    auto raster =
        image_io::decode_with_limits(folder / ("subject_" + std::to_string(subject.index) + ".png"));
    if (!raster) return fail(std::move(raster).error());
    // Ops first, then the resize: the result must cover the same edited frame as the preview and
    // have its exact pixel size, since paint indexes both alike.
    const render::Mask framed = geometry::transform_mask(image_io::to_gray(*raster), proxy->width,
                                                         proxy->height, recipe->ops);
    const render::Mask mask =
        render::resize(framed, picture->width, picture->height, render::Filter::triangle);
    // Subject numbers count from 1, so subject 1 takes the first colour, 6 the last, and 7 starts
    // over with the first.
    const auto& colour = kPalette[(subject.index - 1) % kPalette.size()];
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    if (!paint(*picture, mask, t, colour, left, top)) continue;
    edit::TextItem label;
    label.text = std::to_string(subject.index) + " " + subject.name;
    label.color = hex(colour);
    // The label goes to the top left corner of the painted area's bounds, as a fraction of the
    // picture: left = 256 of 1024 gives 0.25. A subject touching the frame would give 0, so both
    // values are held at 0.01 or more to leave a small margin.
    label.x = std::max(float(left) / float(picture->width), 0.01f);
    label.y = std::max(float(top) / float(picture->height), 0.01f);
    label.size = 0.045f;
    label.anchor = edit::Anchor::TopLeft;
    label.style = edit::TextStyle::Box;
    label.weight = edit::Weight::Bold;
    labels.push_back(std::move(label));
    out.drawn.push_back(subject);
  }
  // Drawn once after the loop; a label drawn inside it could be covered by the band or tint of a
  // later subject.
  text::draw_text_items(*picture, labels, std::nullopt);
  auto jpeg = library::encode_jpeg(*picture, mcp_encode::kReplyJpegQuality);
  if (!jpeg) return fail(std::move(jpeg).error());
  out.jpeg = std::move(*jpeg);
  return out;
}

}  // namespace lumetto::subjects

namespace lumetto::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kNoSubjects =
    "No subject stands out from the background in this photo, as in most landscapes.";

// What the job carries back to the coroutine. subjects is the full list and picture.drawn the part
// still in the frame; reply compares the two.
struct Found {
  subjects::OutlinedPicture picture;
  std::vector<vision::Subject> subjects;
  std::vector<vision::NumberedFace> faces;
};

// Three decimals in single precision, half away from zero.
json rounded(float value) { return widened(std::round(value * 1000.0f) / 1000.0f); }

json box_array(const vision::Box& box) {
  json out = json::array();
  for (float v : box) out.push_back(rounded(v));
  return out;
}

// The faces and subjects arrays are present even when empty; the note is added when there are no
// subjects, so the empty list is not taken for a failure.
json reply(const Found& found) {
  json out = json::object();
  json faces = json::array();
  for (const vision::NumberedFace& face : found.faces) {
    faces.push_back({{"bbox", box_array(face.bbox)}, {"index", face.index}});
  }
  out["faces"] = std::move(faces);
  if (found.subjects.empty()) out["note"] = kNoSubjects;
  json list = json::array();
  for (const vision::Subject& subject : found.subjects) {
    // Matched by index, because the drawn subjects come from the first listing and these from the
    // second.
    const bool drawn = std::any_of(found.picture.drawn.begin(), found.picture.drawn.end(),
                                   [&](const vision::Subject& s) { return s.index == subject.index; });
    json entry = json::object();
    entry["area"] = rounded(subject.area);
    entry["bbox"] = box_array(subject.bbox);
    entry["in_picture"] = drawn;
    entry["index"] = subject.index;
    entry["kind"] = vision::subject_kind_text(subject.kind);
    entry["label"] = subject.label;
    entry["name"] = subject.name;
    list.push_back(std::move(entry));
  }
  out["subjects"] = std::move(list);
  return out;
}

}  // namespace

// The job holds its own copy of the library handle and the moved id, so it refers to nothing in
// the coroutine while it runs elsewhere. An error from one of its steps becomes the text answer;
// on success the JSON comes first and the image after it.
boost::asio::awaitable<CallAnswer> find_subjects(ToolCall call, FindSubjectsArgs args) {
  const server::Handles& handles = call.server.handles();
  auto job = [library = handles.library, id = std::move(args.asset_id)]() -> CoreResult<Found> {
    auto first = vision::find_subjects(*library, id);
    if (!first) return fail(std::move(first).error());
    auto picture = subjects::outlined_picture(*library, id, *first);
    if (!picture) return fail(std::move(picture).error());
    // The first call filled the cache; this one reads it.
    auto listed = vision::find_subjects(*library, id);
    if (!listed) return fail(std::move(listed).error());
    auto faces = vision::asset_faces(*library, id);
    if (!faces) return fail(std::move(faces).error());
    return Found{std::move(*picture), std::move(*listed), std::move(*faces)};
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  ToolResult result = success_result(mcp_encode::reply_text(reply(*outcome)));
  const auto& jpeg = outcome->picture.jpeg;
  result.content.push_back(ImageBlock{std::string(jpeg.begin(), jpeg.end()), "image/jpeg"});
  co_return result;
}

}  // namespace lumetto::tools
