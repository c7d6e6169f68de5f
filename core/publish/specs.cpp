/*
 * Holds the posting rules as one table and checks requests against it. all_specs builds the rows,
 * spec_for hands one of them out, and check_shape and check_clip take that row and test the chosen
 * shape, fit and time range. specs_json writes the same rows out, so a changed limit reaches both
 * the checks and the JSON. Refusals are InvalidPost errors with a complete sentence that names the
 * place and, where it helps, what to use instead. Nothing is kept between calls.
 */
#include "core/publish/specs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json/write.h"
#include "core/edit/names.h"

namespace lumetto::publish {

using edit::AspectRatio;
using library::BlurFit;
using library::CropFit;
using library::Fit;

// The switch has no default, so a compiler can warn when a new platform lacks a name. The empty
// result is reached only by a value outside the enum. The words appear both in the JSON and in
// error messages.
std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::instagram: return "instagram";
    case Platform::x: return "x";
    case Platform::threads: return "threads";
    case Platform::youtube: return "youtube";
  }
  return "";
}

std::string_view placement_name(Placement placement) {
  switch (placement) {
    case Placement::feed: return "feed";
    case Placement::story: return "story";
    case Placement::reel: return "reel";
    case Placement::short_: return "short";
  }
  return "";
}

std::string_view media_name(Media media) {
  switch (media) {
    case Media::photo: return "photo";
    case Media::video: return "video";
    case Media::both: return "both";
  }
  return "";
}

namespace {

// 64 bits wide because the largest product below, 4096 * kMiB, is 4294967296 and just passes what
// 32 bits can hold.
constexpr std::uint64_t kMiB = 1024 * 1024;
// As x, y, width, height this leaves x from 0.06 to 0.94 and y from 0.14 to 0.65 uncovered.
constexpr std::array<float, 4> kPhoneSafeArea{0.06f, 0.14f, 0.88f, 0.51f};

// Shared by the places that show 9:16 video, which differ only in length, file size and covered
// edges. Pass nullopt for safe_area when the place has no controls over the picture.
VideoSpec vertical_video(float max_seconds, std::uint64_t max_bytes,
                         std::optional<std::array<float, 4>> safe_area) {
  return {.default_aspect = AspectRatio::R9x16,
          .long_side = 1920,
          .short_side = 1080,
          .max_seconds = max_seconds,
          .max_bytes = max_bytes,
          .max_fps = 60,
          .max_bitrate = 25'000'000,
          .safe_area = safe_area};
}

std::string place_text(const PlacementSpec& spec) {
  return std::string(platform_name(spec.platform)) + " " +
         std::string(placement_name(spec.placement));
}

CoreError invalid_post(std::string message) { return error::InvalidPost{std::move(message)}; }

// The buffer holds any float: the largest has 39 digits before the point. Only messages use this,
// so rounding here does not affect a check.
std::string one_decimal(float x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(x));
  return text;
}

// Rounded to the whole second, halves away from zero: "3:25", "0:07".
std::string minutes_seconds(float seconds) {
  // Minutes are not split into hours: 3725 seconds gives 62:05. The cast needs a finite number;
  // check_clip passes its length through fmax first, which replaces a NaN with 0.
  const auto whole = static_cast<long long>(std::round(static_cast<double>(seconds)));
  char text[64];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

bool in_unit_range(float x, float max) { return x >= 0 && x <= max; }  // false for NaN

}  // namespace

// Returns a new vector on each call, so a pointer or reference to a row lasts only as long as the
// caller's own copy. Row order shows in specs_json, and aspect order shows in the check_shape
// message, so moving entries changes output.
std::vector<PlacementSpec> all_specs() {
  std::vector<PlacementSpec> rows;
  rows.reserve(6);
  // A photo-only row needs both Media::photo and an absent video. video_spec decides by the video
  // field alone, while media is what the JSON reports, so the two have to agree.
  rows.push_back(
      {.platform = Platform::instagram,
       .placement = Placement::feed,
       .aspects = {AspectRatio::R4x5, AspectRatio::R1x1, AspectRatio::R191x100, AspectRatio::R3x4},
       .default_aspect = AspectRatio::R4x5,
       .max_width = 1080,
       .max_height = 1440,
       .max_bytes = 8 * kMiB,
       .caption_limit = 2200,
       .hashtag_limit = 30,
       .note = "4:5 fills the most screen and is accepted everywhere. 3:4 is accepted when "
               "posting from the Instagram app but not by tools that post through Meta's API, "
               "whose range is 4:5 to 1.91:1. Three to eight specific hashtags read better "
               "than thirty. Videos go to Instagram as reels.",
       .media = Media::photo,
       .video = std::nullopt});
  // The limit of 180 seconds appears in messages as 3:00. Its only shape is 9:16, so check_shape
  // refuses every other one.
  rows.push_back(
      {.platform = Platform::instagram,
       .placement = Placement::reel,
       .aspects = {AspectRatio::R9x16},
       .default_aspect = AspectRatio::R9x16,
       .max_width = 1080,
       .max_height = 1920,
       .max_bytes = 8 * kMiB,
       .caption_limit = 2200,
       .hashtag_limit = 30,
       .note = "A reel fills a phone screen. A landscape video is usually better on a blurred "
               "backdrop than cropped. The caption, buttons and account name cover the bottom "
               "third and the right edge, so keep subtitles and faces in the upper middle. Up "
               "to 3 minutes reaches new viewers; longer reels are shown mostly to followers.",
       .media = Media::video,
       .video = vertical_video(180, 300 * kMiB, kPhoneSafeArea)});
  // Takes both media, so the photo limits and the video spec both matter here. Video is held to 60
  // seconds and 100 MiB, against 180 seconds and 300 MiB for a reel.
  rows.push_back(
      {.platform = Platform::instagram,
       .placement = Placement::story,
       .aspects = {AspectRatio::R9x16},
       .default_aspect = AspectRatio::R9x16,
       .max_width = 1080,
       .max_height = 1920,
       .max_bytes = 8 * kMiB,
       .caption_limit = 2200,
       .hashtag_limit = 30,
       .note = "A story fills a phone screen. A photo that is not tall is usually better padded "
               "than cropped, so nothing important is cut off. The app covers the top and "
               "bottom edges with its own controls. A video story is at most 60 seconds.",
       .media = Media::both,
       .video = vertical_video(60, 100 * kMiB, kPhoneSafeArea)});
  // The only youtube row. The advice in spec_for relies on that and always points youtube callers
  // to short.
  rows.push_back(
      {.platform = Platform::youtube,
       .placement = Placement::short_,
       .aspects = {AspectRatio::R9x16, AspectRatio::R1x1},
       .default_aspect = AspectRatio::R9x16,
       .max_width = 1080,
       .max_height = 1920,
       .max_bytes = 8 * kMiB,
       .caption_limit = 5000,
       .hashtag_limit = 15,
       .note = "A Short is a square or vertical video up to 3 minutes. The title, channel and "
               "buttons cover the bottom and the right edge. The first line of the caption "
               "becomes the title (100 characters); a few relevant hashtags help people find "
               "it. YouTube does not require #Shorts.",
       .media = Media::video,
       .video = vertical_video(180, 4096 * kMiB, kPhoneSafeArea)});
  // The video spec is written out because it differs from vertical_video in shape, size and
  // bitrate: 16:9, 1280 by 720, 8 Mbit/s. The limit of 140 seconds reads as 2:20 in messages. An
  // absent hashtag limit means no limit and becomes null in the JSON.
  rows.push_back(
      {.platform = Platform::x,
       .placement = Placement::feed,
       .aspects = {AspectRatio::R16x9, AspectRatio::R1x1, AspectRatio::Original,
                   AspectRatio::R9x16},
       .default_aspect = AspectRatio::R16x9,
       .max_width = 1600,
       .max_height = 1600,
       .max_bytes = 5 * kMiB,
       .caption_limit = 280,
       .hashtag_limit = std::nullopt,
       .note = "The timeline shows a wide crop taken from the center, so 16:9 is shown whole. "
               "One or two hashtags at most; many posts use none. A video is at most 2 minutes "
               "20 seconds without Premium, and plays at 720p.",
       .media = Media::both,
       .video = VideoSpec{.default_aspect = AspectRatio::R16x9,
                          .long_side = 1280,
                          .short_side = 720,
                          .max_seconds = 140,
                          .max_bytes = 512 * kMiB,
                          .max_fps = 60,
                          .max_bitrate = 8'000'000,
                          .safe_area = std::nullopt}});
  // Uses the vertical video values but with no safe area, so no part of the frame counts as
  // covered. The 300 seconds read as 5:00.
  rows.push_back(
      {.platform = Platform::threads,
       .placement = Placement::feed,
       .aspects = {AspectRatio::R4x5, AspectRatio::R1x1, AspectRatio::Original,
                   AspectRatio::R9x16},
       .default_aspect = AspectRatio::R4x5,
       .max_width = 1080,
       .max_height = 1440,
       .max_bytes = 8 * kMiB,
       .caption_limit = 500,
       .hashtag_limit = 1,
       .note = "Threads is conversational: a sentence or two. A post can carry one topic tag, "
               "and most carry none. A video is at most 5 minutes; 9:16 shows it without bars.",
       .media = Media::both,
       .video = vertical_video(300, 1024 * kMiB, std::nullopt)});
  return rows;
}

// Appends the text piece by piece, which fixes the key order. The golden test compares the whole
// string, so a new, renamed or moved key needs the golden file changed too.
std::string specs_json() {
  std::string out = "[";
  bool first_row = true;
  // The vector returned by all_specs lives until the loop ends, so the row reference stays valid
  // in the body.
  for (const PlacementSpec& spec : all_specs()) {
    if (!first_row) out += ',';
    first_row = false;
    out += "{\"platform\":";
    json::write_string(out, platform_name(spec.platform));
    out += ",\"placement\":";
    json::write_string(out, placement_name(spec.placement));
    out += ",\"aspects\":[";
    for (std::size_t i = 0; i < spec.aspects.size(); ++i) {
      if (i > 0) out += ',';
      json::write_string(out, edit::name_of(spec.aspects[i]));
    }
    out += "],\"default_aspect\":";
    json::write_string(out, edit::name_of(spec.default_aspect));
    out += ",\"max_width\":";
    json::write_uint(out, spec.max_width);
    out += ",\"max_height\":";
    json::write_uint(out, spec.max_height);
    out += ",\"max_bytes\":";
    json::write_uint(out, spec.max_bytes);
    out += ",\"caption_limit\":";
    json::write_uint(out, spec.caption_limit);
    out += ",\"hashtag_limit\":";
    // Null keeps "no limit" apart from a limit of 0.
    if (spec.hashtag_limit) json::write_uint(out, *spec.hashtag_limit);
    else out += "null";
    out += ",\"note\":";
    json::write_string(out, spec.note);
    out += ",\"media\":";
    json::write_string(out, media_name(spec.media));
    out += ",\"video\":";
    if (!spec.video) {
      // Closes the row as well as the video value, because the continue skips the closing braces
      // at the end of the loop body.
      out += "null}";
      continue;
    }
    const VideoSpec& v = *spec.video;
    out += "{\"default_aspect\":";
    json::write_string(out, edit::name_of(v.default_aspect));
    out += ",\"long_side\":";
    json::write_uint(out, v.long_side);
    out += ",\"short_side\":";
    json::write_uint(out, v.short_side);
    out += ",\"max_seconds\":";
    json::write_f32(out, v.max_seconds);
    out += ",\"max_bytes\":";
    json::write_uint(out, v.max_bytes);
    out += ",\"max_fps\":";
    json::write_f64(out, v.max_fps);
    out += ",\"max_bitrate\":";
    json::write_uint(out, v.max_bitrate);
    out += ",\"safe_area\":";
    if (v.safe_area) {
      out += '[';
      for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += ',';
        json::write_f32(out, (*v.safe_area)[i]);
      }
      out += ']';
    } else {
      out += "null";
    }
    // The first brace closes the video object, the second the row.
    out += "}}";
  }
  out += ']';
  return out;
}

// Searches a table built for this call and moves the match out, so the caller owns the row. A pair
// without a row gives an error naming a placement that the platform does have, such as "x has no
// story placement; use feed".
CoreResult<PlacementSpec> spec_for(Platform platform, Placement placement) {
  for (PlacementSpec& spec : all_specs()) {
    if (spec.platform == platform && spec.placement == placement) return std::move(spec);
  }
  // youtube's only placement is short; every other platform has a feed.
  const std::string_view advice = platform == Platform::youtube ? "short" : "feed";
  return fail(invalid_post(std::string(platform_name(platform)) + " has no " +
                           std::string(placement_name(placement)) + " placement; use " +
                           std::string(advice)));
}

// The result points into the spec passed in, so that spec must outlive it; do not call this with a
// temporary and keep the pointer.
CoreResult<const VideoSpec*> video_spec(const PlacementSpec& spec) {
  if (spec.video) return &*spec.video;
  // In the present table only the Instagram feed lacks a video spec, and the suffix sends its
  // caller to the reel placement.
  const std::string_view suffix =
      spec.platform == Platform::instagram ? "; a video goes to Instagram as a reel" : "";
  return fail(invalid_post(place_text(spec) + " takes photos only" + std::string(suffix)));
}

// Works as a cursor: the caller's span shrinks by one from the front on each call, while the list
// behind it is untouched. An empty span gives nullopt, which ends a while loop over the names.
std::optional<std::string_view> next_aspect_name(std::span<const AspectRatio>& aspects) {
  if (aspects.empty()) return std::nullopt;
  const AspectRatio first = aspects.front();
  aspects = aspects.subspan(1);
  return edit::name_of(first);
}

// Tests the shape first, then the numbers of the fit, and reports only the first problem. A 16:9
// shape with blur 200 on the Instagram feed is therefore refused for its shape. A fit that is
// neither blur nor crop has no number to test and passes once the shape is allowed.
CoreResult<void> check_shape(const PlacementSpec& spec, AspectRatio aspect, const Fit& fit) {
  if (std::find(spec.aspects.begin(), spec.aspects.end(), aspect) == spec.aspects.end()) {
    std::string names;
    // A separate view for next_aspect_name to use up, so the spec keeps its list.
    std::span<const AspectRatio> rest = spec.aspects;
    while (auto name = next_aspect_name(rest)) {
      if (!names.empty()) names += ", ";
      names += *name;
    }
    return fail(invalid_post(place_text(spec) + " does not take that shape; use one of: " + names));
  }
  // Both ends are allowed: 0 and 100 pass, 150 and -12.5 do not. The negated range test also
  // catches NaN, which a test for "below 0 or above 100" would let through.
  if (const auto* blur = std::get_if<BlurFit>(&fit); blur && !in_unit_range(blur->amount, 100)) {
    return fail(invalid_post("blur amount must be between 0 and 100, got " +
                             json::message_number(blur->amount)));
  }
  // Both coordinates must lie in 0 to 1, ends included, so [1, 0] passes and [0.25, -0.5] fails.
  // The message shows both values even when one is at fault.
  if (const auto* crop = std::get_if<CropFit>(&fit);
      crop && !(in_unit_range(crop->focus[0], 1) && in_unit_range(crop->focus[1], 1))) {
    return fail(invalid_post("focus must be two numbers between 0 and 1, got [" +
                             json::rect_number(crop->focus[0]) + ", " +
                             json::rect_number(crop->focus[1]) + "]"));
  }
  return {};
}

// Settles which part of the edited video is posted, in seconds. It refuses photo-only places
// first, then a range that is too short or outside the video, and last a part longer than the
// place takes. Without a clip the range is the whole video, so a long video fails here until a
// part is chosen.
CoreResult<std::pair<float, float>> check_clip(const PlacementSpec& spec,
                                               std::optional<Clip> clip, float length) {
  auto video = video_spec(spec);
  if (!video) return fail(std::move(video).error());
  float start = clip ? clip->start : 0.0f;
  // The end may pass the edited length by up to 0.1 second to forgive rounding: with a length of
  // 10, an end of 10.05 is accepted and 12 is refused. A clip that ends before it starts counts as
  // 0 seconds long and fails the half-second minimum.
  float end = clip ? clip->end : length;
  // fmax and fmin pass over a NaN, so a NaN clip is too short rather than fine.
  if ((clip && start < 0) || end > length + 0.1f || std::fmax(end - start, 0.0f) < 0.5f) {
    return fail(invalid_post(
        "the clip must be at least half a second within the edited video (0 to " +
        one_decimal(length) + " seconds), got " + one_decimal(start) + " to " + one_decimal(end)));
  }
  // Takes back the tolerance allowed above: 10.05 in a video of 10 seconds becomes 10.
  end = std::fmin(end, length);
  const float d = std::fmax(end - start, 0.0f);
  const float max_seconds = (*video)->max_seconds;
  // Allows 0.05 second over the limit, so a story of 60.04 seconds passes and is returned uncut. A
  // clip on x from 0.4 to 141.5 lasts 141.1 seconds, over 140.05, and is reported as 2:21 against
  // 2:20.
  if (d > max_seconds + 0.05f) {
    return fail(invalid_post("this video is " + minutes_seconds(d) + " long and " +
                             place_text(spec) + " takes up to " + minutes_seconds(max_seconds) +
                             "; choose the part to post with clip"));
  }
  return std::pair{start, end};
}

}  // namespace lumetto::publish
