/*
 * Answers a tool call with a JSON account of one live asset: its measured look, its shooting
 * settings in plain words and, for a photo, a suggested angle and crops. The coroutine hands all
 * library reads to one job on the blocking pool, which gathers them in a Measured; the reply is
 * built from that alone once the coroutine resumes. A failed lookup or analysis ends the call with
 * the error text, while failed framing only leaves its keys out. The wording comes from ordered
 * threshold checks, so in each chain the first bound that holds decides.
 */
#include "mcp/tools/analyze_photo.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/assets.h"
#include "core/media/look.h"
#include "core/library/versions.h"
#include "core/vision/framing.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

struct Shape {
  std::string_view label;
  edit::AspectRatio aspect;
};
// Each label becomes a key of suggested_crops. The crops are computed in this order but kept in a
// map, so the reply has them sorted by label, with 16:9 ahead of 1:1.
constexpr std::array<Shape, 4> kShapes{{{"4:5", edit::AspectRatio::R4x5},
                                        {"1:1", edit::AspectRatio::R1x1},
                                        {"9:16", edit::AspectRatio::R9x16},
                                        {"16:9", edit::AspectRatio::R16x9}}};

// Exists only when the straighten step and all four crops succeeded. An empty straighten is still
// a success, one that found no angle to suggest.
struct Framing {
  std::optional<float> straighten;
  std::map<std::string, framing::Box> crops;
};

// Holds all that reply needs, so the JSON can be built without going back to the library.
struct Measured {
  library::Asset asset;
  analyze::PhotoAnalysis analysis;
  std::optional<Framing> framing;
};

// Any failure on the way leaves the framing out as a whole.
std::optional<Framing> suggest_framing(library::Library& library, const std::string& id) {
  // The analysis has run since the job first looked the asset up, so whether it is still live is
  // asked again.
  if (!library::asset_where(library, id, library::Where::live)) return std::nullopt;
  auto recipe = library::latest_recipe(library, id);
  if (!recipe) return std::nullopt;
  auto straighten = framing::suggest_straighten(library, id, recipe->ops);
  if (!straighten) return std::nullopt;
  Framing found{*straighten, {}};
  for (const Shape& shape : kShapes) {
    // The crops are worked out on the stored recipe's ops. The angle found above is not added to
    // them.
    auto crop = framing::suggest_crop(library, id, recipe->ops, shape.aspect);
    if (!crop) return std::nullopt;
    found.crops.emplace(shape.label, *crop);
  }
  return found;
}

// The whole text as a decimal number, or none.
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end must be compared too: "2s" would otherwise pass as 2. Empty text is refused by the error
  // code, and "nan", which from_chars accepts, by the last test.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || std::isnan(value)) {
    return std::nullopt;
  }
  return value;
}

// Reads "1/120" as 1 divided by 120, about 0.0083, and "2" as 2 seconds. Only the first slash
// splits, so "1/2/3" fails because "2/3" is no decimal. A divisor of zero or less gives none,
// which keeps "1/0" from becoming infinity.
std::optional<double> shutter_seconds(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return decimal(text);
  auto over = decimal(text.substr(0, slash));
  auto under = decimal(text.substr(slash + 1));
  if (!over || !under || !(*under > 0)) return std::nullopt;
  return *over / *under;
}

// The shortest decimal text that reads back as the value: 1.8, 2, 11.
std::string shortest(double value) {
  // The shortest form of a double needs at most 24 characters, so 32 always suffice and the error
  // needs no check. A number widened from float would show its extra digits, 1.8 as
  // 1.7999999523162842.
  std::array<char, 32> text{};
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end);
}

// Takes the 35mm equivalent, not the actual lens length. The first bound is exclusive and the
// others inclusive: 20 is ultra-wide, 21 and 35 are wide angle, 36 is standard.
const char* focal_class(std::uint32_t e) {
  if (e < 21) return "ultra-wide: takes in a very broad scene and stretches things near the edges";
  if (e <= 35) return "wide angle: good for landscapes and rooms, makes distant things look small";
  if (e <= 60) return "standard: close to how the eye sees, with natural proportions";
  if (e <= 135) return "short telephoto: flattering for portraits, brings the background closer";
  return "telephoto: magnifies distant subjects and compresses depth";
}

// NaN would fail every comparison and come out as a small aperture, so the caller lets only finite
// numbers in.
const char* aperture_class(double n) {
  if (n <= 2) {
    return "a wide-open lens: lets in a lot of light and blurs the background, though on a "
           "phone the blur is slight unless the subject is close";
  }
  if (n <= 4) return "a fairly open lens: good light with a softly blurred background";
  if (n <= 8) return "a mid aperture: most of the scene is sharp";
  return "a small aperture: everything from near to far is sharp, but it needs more light";
}

// Takes seconds, with inclusive bounds. "1/60" is divided just as the bound is, so the two compare
// equal and it counts as fine for handheld; "0.017" is a little longer and counts as slow.
const char* shutter_class(double t) {
  if (t <= 0.002) return "fast enough to freeze motion; there was plenty of light";
  if (t <= 1.0 / 60) return "fine for handheld shots of still subjects";
  if (t <= 1.0 / 15) return "slow: hand shake or a moving subject can blur the photo";
  return "very slow: without a tripod the photo is likely blurred, and moving things streak";
}

const char* iso_class(std::uint32_t iso) {
  if (iso <= 200) return "low: clean image with little grain";
  if (iso <= 800) return "moderate: slight grain in dark areas";
  if (iso <= 3200) return "high: the scene was dim, expect visible grain and softer detail";
  return "very high: heavy grain; brightening the shadows will make it worse";
}

json box_object(const framing::Box& box) {
  json object = json::object();
  object["x"] = widened(box[0]);
  object["y"] = widened(box[1]);
  object["width"] = widened(box[2]);
  object["height"] = widened(box[3]);
  return object;
}

json reply(const Measured& measured) {
  const analyze::PhotoAnalysis& analysis = measured.analysis;
  json out = json::object();
  json histogram = json::array();
  for (float share : analysis.histogram) histogram.push_back(widened(share));
  out["histogram"] = std::move(histogram);
  out["clipped_highlights_pct"] = widened(analysis.clipped_highlights_pct);
  out["clipped_shadows_pct"] = widened(analysis.clipped_shadows_pct);
  out["mean_brightness"] = widened(analysis.mean_brightness);
  out["dark_point"] = widened(analysis.dark_point);
  out["bright_point"] = widened(analysis.bright_point);
  out["mean_saturation"] = widened(analysis.mean_saturation);
  json cast;  // null without near-neutral mid-tones
  if (analysis.color_cast) {
    cast = json::object();
    cast["warm_cool"] = widened(analysis.color_cast->warm_cool);
    cast["magenta_green"] = widened(analysis.color_cast->magenta_green);
  }
  out["color_cast"] = std::move(cast);
  out["findings"] = analysis.findings;
  if (measured.framing) {
    const std::optional<float>& angle = measured.framing->straighten;
    // Null says that no angle was suggested. When the key is missing, the asset is not a photo or
    // its framing failed.
    out["suggested_straighten"] = angle ? widened(*angle) : json();
    json crops = json::object();
    for (const auto& [label, box] : measured.framing->crops) crops[label] = box_object(box);
    out["suggested_crops"] = std::move(crops);
  }
  out["id"] = measured.asset.id;
  out["shooting_settings"] = shooting_settings(measured.asset.exif);
  out["shooting_settings_explained"] = explain_shooting(measured.asset.exif);
  return out;
}

}  // namespace

std::vector<std::string> explain_shooting(const exif::ExifSummary& summary) {
  std::vector<std::string> sentences;
  if (summary.focal_length_35mm) {
    const std::uint32_t e = *summary.focal_length_35mm;
    sentences.push_back("Focal length " + std::to_string(e) + "mm (35mm equivalent) is " +
                        focal_class(e) + ".");
  } else if (summary.focal_length_mm && std::isfinite(*summary.focal_length_mm)) {
    // An actual lens length gets no class, since the bounds are meant for 35mm equivalents. It is
    // rounded to whole millimetres, 6.86 to 7.
    sentences.push_back("Focal length " + shortest(std::round(*summary.focal_length_mm)) +
                        "mm (actual lens; the 35mm equivalent was not recorded).");
  }
  if (summary.aperture && std::isfinite(*summary.aperture)) {
    sentences.push_back("Aperture f/" + shortest(*summary.aperture) + " is " +
                        aperture_class(*summary.aperture) + ".");
  }
  if (summary.shutter) {
    // Text that gives no duration, such as "fast", drops the sentence without an error. Otherwise
    // the sentence quotes the text as stored, not the computed seconds.
    if (auto seconds = shutter_seconds(*summary.shutter)) {
      sentences.push_back("Shutter speed " + *summary.shutter + "s is " +
                          shutter_class(*seconds) + ".");
    }
  }
  if (summary.iso) {
    sentences.push_back("ISO " + std::to_string(*summary.iso) + " is " + iso_class(*summary.iso) +
                        ".");
  }
  return sentences;
}

boost::asio::awaitable<CallAnswer> analyze_photo(ToolCall call, AssetArgs args) {
  const server::Handles& handles = call.server.handles();
  // The job owns the id and shares the library, so it does not lean on the coroutine's locals
  // while it runs on another thread.
  auto job = [library = handles.library, id = std::move(args.asset_id)]() -> CoreResult<Measured> {
    auto asset = library::asset_where(*library, id, library::Where::live);
    if (!asset) return fail(std::move(asset).error());
    auto analysis = library::analyze_photo(*library, id);
    if (!analysis) return fail(std::move(analysis).error());
    Measured measured{std::move(*asset), std::move(*analysis), std::nullopt};
    // Other kinds keep their analysis and simply have no framing.
    if (measured.asset.kind == library::Kind::photo) measured.framing = suggest_framing(*library, id);
    return measured;
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  co_return success_result(mcp_encode::reply_text(reply(*outcome)));
}

}  // namespace lumetto::tools
