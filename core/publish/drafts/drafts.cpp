/*
 * Keeps post drafts in the posts table, one for each asset, platform and placement that is saved,
 * with its shape and words stored as JSON. save_draft does the main work: it merges the given
 * words into the stored draft or a default one, checks the result against the placement's rules,
 * writes it and reads it back. Every read goes through one query and post_from_row, so list, get,
 * delete and mark all pass over trashed assets. body_to_json and body_from_json have to stay each
 * other's inverse, or stored drafts become unreadable.
 */
#include "core/publish/drafts/drafts.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <span>

#include <sqlite3.h>

#include "base/error/utf8.h"
#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/edit/recipe_reader.h"
#include "core/edit/render/geometry.h"
#include "core/library/assets.h"
#include "core/library/text_util.h"
#include "core/library/uuid.h"
#include "core/library/versions.h"
#include "core/media/edited_video.h"
#include "core/vision/framing.h"
#include "core/vision/proxy.h"

namespace lumetto::publish {
namespace {

using library::BlurFit;
using library::CropFit;
using library::PadFit;
using library::Statement;

// The order is that of the alternatives in the fit variant: writing uses its index here, and
// reading switches on the same number.
constexpr std::array<std::string_view, 3> kFitNames = {"crop", "pad", "blur"};
// enum_column casts a position in this list to the enumeration, so both name lists must keep the
// order of their enumerators.
constexpr std::array<std::string_view, 4> kPlatformNames = {"instagram", "x", "threads", "youtube"};
constexpr std::array<std::string_view, 4> kPlacementNames = {"feed", "story", "reel", "short"};
// Used for a new video draft and for a stored blur that has no amount.
constexpr float kDefaultBlur = 60;
constexpr std::size_t kAltTextLimit = 1000;

// Drafts of assets in the trash are never read.
constexpr std::string_view kPostQuery =
    "SELECT id, asset_id, platform, placement, draft_json, created_at,\n"
    "       updated_at, prepared_at FROM posts\n"
    " WHERE asset_id IN (SELECT id FROM assets WHERE deleted_at IS NULL)";

// On a second save only the body and updated_at change. created_at and prepared_at keep their
// values, as does the id.
constexpr std::string_view kUpsertPost =
    "INSERT INTO posts (id, asset_id, platform, placement, draft_json, created_at, updated_at)\n"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)\n"
    " ON CONFLICT (id) DO UPDATE SET draft_json = ?5, updated_at = ?6";

CoreError invalid_post(std::string message) { return error::InvalidPost{std::move(message)}; }

// The largest float has 39 digits before the point, so 64 characters always suffice.
std::string one_decimal(float x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(x));
  return text;
}

void write_f32_list(std::string& out, std::span<const float> values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::write_f32(out, values[i]);
  }
  out += ']';
}

// The values are positions in kBodyFields below, so the two lists must change together.
enum BodyField : std::size_t {
  kAspect,
  kFit,
  kFocus,
  kColor,
  kAmount,
  kCaption,
  kHashtags,
  kAltText,
  kClip,
  kCoverAt,
};
constexpr std::array<json::Field, 10> kBodyFields = {{{"aspect", true},
                                                      {"fit", true},
                                                      {"focus", false},
                                                      {"color", false},
                                                      {"amount", false},
                                                      {"caption", true},
                                                      {"hashtags", true},
                                                      {"alt_text", true},
                                                      {"clip", false},
                                                      {"cover_at", false}}};
constexpr std::array<json::Field, 2> kClipFields = {{{"start", true}, {"end", true}}};

json::Status read_clip(json::BufferedValue&& v, const json::Wording& w, Clip& clip) {
  return json::read_record(std::move(v), {"struct Clip", kClipFields}, w,
                           [&](std::size_t index, json::BufferedValue&& value) {
                             return json::read_f32(value, w, index == 0 ? clip.start : clip.end);
                           });
}

// Matches a stored name against the names of an enumeration, in its order.
template <class E, std::size_t N>
CoreResult<E> enum_column(const Statement& row, int column, std::string_view label,
                          const std::array<std::string_view, N>& names) {
  auto text = row.text(column);
  if (!text) return fail(std::move(text).error());
  // A name that is not in the list is reported as a column of the wrong type, with the label
  // telling which one. A position that does match becomes the enumerator of that number.
  std::size_t index = 0;
  if (auto matched = json::match_name(*text, names, index); !matched) {
    return fail(DbError{SQLITE_MISMATCH,
                        "invalid " + std::string(label) + " column: " + matched.error().message});
  }
  return static_cast<E>(index);
}

// The draft of the asset on the place, if there is one.
CoreResult<std::optional<PostDraft>> find_draft(library::Library& library,
                                                std::string_view asset_id, Platform platform,
                                                Placement placement) {
  auto conn = library.lock();
  auto query =
      Statement::prepare(conn.db(), std::string(kPostQuery) +
                                        " AND asset_id = ?1 AND platform = ?2 AND placement = ?3");
  if (!query) return fail(std::move(query).error());
  query->bind(1, asset_id).bind(2, platform_name(platform)).bind(3, placement_name(placement));
  auto more = query->step();
  if (!more) return fail(std::move(more).error());
  // Having no draft is a normal answer here, an empty optional, unlike in get_post where it is an
  // error.
  if (!*more) return std::optional<PostDraft>();
  auto draft = post_from_row(*query);
  if (!draft) return fail(std::move(draft).error());
  return std::optional<PostDraft>(std::move(*draft));
}

// Folds only A to Z: "Seoul" equals "SEOUL", while letters outside ASCII have to match byte for
// byte.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Steps through whole characters, not bytes, because some white space, such as the wide space
// U+3000, takes several bytes in UTF-8.
bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, at);
    if (utf8::is_white_space(d.scalar)) return true;
    at += d.length;
  }
  return false;
}

// Trimmed, without leading "#", empties and later repeats dropped.
CoreResult<std::vector<std::string>> clean_hashtags(const std::vector<std::string>& given) {
  // The first spelling wins: "##Trip" is kept as "Trip" and a later " #trip " is dropped. The trim
  // comes before the "#" is removed, so "# trip" still has its inner space and is refused.
  std::vector<std::string> kept;
  for (const std::string& entry : given) {
    std::string_view tag = library::trim_white_space(entry);
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    if (tag.empty()) continue;
    if (has_white_space(tag)) {
      return fail(invalid_post("a hashtag cannot contain spaces: " + std::string(tag)));
    }
    bool repeated = false;
    for (const std::string& earlier : kept)
      repeated = repeated || same_ignoring_ascii_case(earlier, tag);
    if (!repeated) kept.emplace_back(tag);
  }
  return kept;
}

// The clip and cover of a video draft against the edited video's length.
CoreResult<void> settle_clip(library::Library& library, const PlacementSpec& spec,
                             std::string_view asset_id, const PostWords& words, Body& body) {
  auto length = library::edited_length(library, asset_id);
  if (!length) return fail(std::move(length).error());
  // A kept clip that the video has since outgrown falls back to the whole video.
  if (!words.clip && body.clip && body.clip->end > *length + 0.1) body.clip.reset();
  // The clip is judged after the reset above, so a kept clip that no longer fits is forgiven,
  // while one given in this call has to pass the check.
  auto range = check_clip(spec, body.clip, *length);
  if (!range) return fail(std::move(range).error());
  const auto [start, end] = *range;
  // A clip that covers the whole video to within 0.05 s is stored as no clip. With a length of 10
  // s, 0 to 9.97 is dropped and 0 to 9.9 is kept. A draft without a clip then follows the video
  // when its edit changes its length.
  if (start > 0 || end < *length - 0.05) {
    body.clip = Clip{start, end};
  } else {
    body.clip.reset();
  }
  // This also judges a cover time kept from an earlier save: a cover at 8 s makes a new clip of 0
  // to 5 s fail unless a new cover time comes with it.
  if (body.cover_at) {
    const float at = *body.cover_at;
    // A NaN fails no comparison, so it is refused by name.
    if (!std::isfinite(at) || at < start - 0.05 || at > end + 0.05) {
      return fail(invalid_post("cover_at " + one_decimal(at) + " is outside the clip (" +
                               one_decimal(start) + " to " + one_decimal(end) + " seconds)"));
    }
  }
  return {};
}

// The length 5 takes in the NUL that ends "post", so NULs separate all four parts and two
// different drafts cannot run together into one key.
std::string draft_lock_key(std::string_view asset_id, Platform platform, Placement placement) {
  // A NUL never appears in an asset id, so these keys never meet an asset's own edit lock.
  std::string key("post", 5);
  key += asset_id;
  key += '\0';
  key += platform_name(platform);
  key += '\0';
  key += placement_name(placement);
  return key;
}

}  // namespace

// Writes only the field that belongs to the chosen fit, and leaves out the clip and the cover time
// when there are none. The reader takes their absence to mean the same.
std::string body_to_json(const Body& body) {
  std::string out = "{\"aspect\":";
  json::write_string(out, edit::name_of(body.aspect));
  out += ",\"fit\":";
  json::write_string(out, kFitNames[body.fit.index()]);
  if (const auto* crop = std::get_if<CropFit>(&body.fit)) {
    out += ",\"focus\":";
    write_f32_list(out, crop->focus);
  } else if (const auto* pad = std::get_if<PadFit>(&body.fit)) {
    out += ",\"color\":[";
    for (std::size_t i = 0; i < pad->color.size(); ++i) {
      if (i > 0) out += ',';
      json::write_uint(out, pad->color[i]);
    }
    out += ']';
  } else {
    out += ",\"amount\":";
    // CropFit and PadFit are ruled out by the branches above, so this get finds its alternative.
    json::write_f32(out, std::get<BlurFit>(body.fit).amount);
  }
  out += ",\"caption\":";
  json::write_string(out, body.caption);
  out += ",\"hashtags\":[";
  for (std::size_t i = 0; i < body.hashtags.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, body.hashtags[i]);
  }
  out += "],\"alt_text\":";
  json::write_string(out, body.alt_text);
  if (body.clip) {
    out += ",\"clip\":{\"start\":";
    json::write_f32(out, body.clip->start);
    out += ",\"end\":";
    json::write_f32(out, body.clip->end);
    out += '}';
  }
  if (body.cover_at) {
    out += ",\"cover_at\":";
    json::write_f32(out, *body.cover_at);
  }
  out += '}';
  return out;
}

// The keys may come in any order, so the fit and the values that go with it are held aside and
// joined only after the whole record is read.
Result<Body, json::Error> body_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Wording& w = json::kStoredRecipe;
  if (parsed->kind() != json::Kind::Map) {
    return fail(json::invalid_type(json::describe(*parsed, w), "struct Body"));
  }
  Body body;
  std::optional<std::array<float, 2>> focus;
  std::optional<std::array<std::uint8_t, 3>> color;
  std::optional<float> amount;
  std::size_t fit_kind = 0;
  auto read = json::read_record(
      std::move(*parsed), {"struct Body", kBodyFields}, w,
      [&](std::size_t index, json::BufferedValue&& v) -> json::Status {
        switch (index) {
          case kAspect: {
            std::string name;
            LUMETTO_TRY(json::read_string(std::move(v), w, name));
            auto aspect = edit::aspect_ratio_from_name(name);
            if (!aspect) return fail(std::move(aspect).error());
            body.aspect = *aspect;
            return {};
          }
          case kFit: {
            std::string name;
            LUMETTO_TRY(json::read_string(std::move(v), w, name));
            return json::match_name(name, kFitNames, fit_kind);
          }
          case kFocus: {
            std::array<float, 2> xy{};
            LUMETTO_TRY(json::read_f32_array(v, w, xy));
            focus = xy;
            return {};
          }
          case kColor: {
            std::vector<std::uint8_t> rgb;
            LUMETTO_TRY(json::read_list(std::move(v), w, rgb,
                                        [&](json::BufferedValue&& c, std::uint8_t& out) {
                                          return json::read_u8(c, w, out);
                                        }));
            // Read as a list first, so that a wrong count gets its own message before the three
            // values are indexed.
            if (rgb.size() != 3)
              return fail(json::invalid_length(rgb.size(), "an array of length 3"));
            color = std::array<std::uint8_t, 3>{rgb[0], rgb[1], rgb[2]};
            return {};
          }
          case kAmount: {
            float a = 0;
            LUMETTO_TRY(json::read_f32(v, w, a));
            amount = a;
            return {};
          }
          case kCaption:
            return json::read_string(std::move(v), w, body.caption);
          case kHashtags:
            return json::read_list(std::move(v), w, body.hashtags,
                                   [&](json::BufferedValue&& tag, std::string& out) {
                                     return json::read_string(std::move(tag), w, out);
                                   });
          case kAltText:
            return json::read_string(std::move(v), w, body.alt_text);
          case kClip: {
            // A null clip counts as no clip, just as a missing one does.
            if (v.is_unit()) return {};
            Clip clip;
            LUMETTO_TRY(read_clip(std::move(v), w, clip));
            body.clip = clip;
            return {};
          }
          // This is cover_at, the one field without a case of its own; null again means none.
          default: {
            if (v.is_unit()) return {};
            float at = 0;
            LUMETTO_TRY(json::read_f32(v, w, at));
            body.cover_at = at;
            return {};
          }
        }
      });
  if (!read) return fail(std::move(read).error());
  // The fit decides which of the held values is needed: crop fails without a focus and pad without
  // a colour, while blur falls back on its default. A value that belongs to another fit is
  // ignored.
  switch (fit_kind) {
    case 0:
      if (!focus) return fail(json::missing_field("focus"));
      body.fit = CropFit{*focus};
      break;
    case 1:
      if (!color) return fail(json::missing_field("color"));
      body.fit = PadFit{*color};
      break;
    default:
      body.fit = BlurFit{amount.value_or(kDefaultBlur)};
      break;
  }
  return body;
}

// The column numbers follow the order of the SELECT in kPostQuery, so the two must change
// together.
CoreResult<PostDraft> post_from_row(const Statement& row) {
  PostDraft draft;
  auto id = row.text(0);
  if (!id) return fail(std::move(id).error());
  draft.id = std::move(*id);
  auto asset_id = row.text(1);
  if (!asset_id) return fail(std::move(asset_id).error());
  draft.asset_id = std::move(*asset_id);
  auto platform = enum_column<Platform>(row, 2, "platform", kPlatformNames);
  if (!platform) return fail(std::move(platform).error());
  draft.platform = *platform;
  auto placement = enum_column<Placement>(row, 3, "placement", kPlacementNames);
  if (!placement) return fail(std::move(placement).error());
  draft.placement = *placement;
  auto json_text = row.text(4);
  if (!json_text) return fail(std::move(json_text).error());
  auto body = body_from_json(*json_text);
  // A body that cannot be read is reported as a database error, since it comes from the table and
  // not from the user.
  if (!body)
    return fail(DbError{SQLITE_MISMATCH, "invalid draft_json column: " + body.error().text()});
  draft.body = std::move(*body);
  auto created = row.text(5);
  if (!created) return fail(std::move(created).error());
  draft.created_at = std::move(*created);
  auto updated = row.text(6);
  if (!updated) return fail(std::move(updated).error());
  draft.updated_at = std::move(*updated);
  auto prepared = row.optional_text(7);
  if (!prepared) return fail(std::move(prepared).error());
  draft.prepared_at = std::move(*prepared);
  return draft;
}

CoreResult<std::vector<PostDraft>> list_posts(library::Library& library,
                                              std::optional<std::string_view> asset_id) {
  auto conn = library.lock();
  // One query serves both uses: with no asset the parameter is NULL and the first half of the test
  // lets every row through. The id settles the order of drafts saved at the same time. A single
  // unreadable row makes the whole list fail.
  auto query = Statement::prepare(
      conn.db(),
      std::string(kPostQuery) + " AND (?1 IS NULL OR asset_id = ?1) ORDER BY updated_at DESC, id");
  if (!query) return fail(std::move(query).error());
  query->bind_optional(1, asset_id);
  std::vector<PostDraft> drafts;
  while (true) {
    auto more = query->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    auto draft = post_from_row(*query);
    if (!draft) return fail(std::move(draft).error());
    drafts.push_back(std::move(*draft));
  }
  return drafts;
}

CoreResult<PostDraft> get_post(library::Library& library, std::string_view id) {
  auto conn = library.lock();
  auto query = Statement::prepare(conn.db(), std::string(kPostQuery) + " AND id = ?1");
  if (!query) return fail(std::move(query).error());
  query->bind(1, id);
  auto more = query->step();
  if (!more) return fail(std::move(more).error());
  // A draft whose asset is in the trash ends here too, as the query leaves it out.
  if (!*more) return fail(invalid_post("there is no post draft " + std::string(id)));
  return post_from_row(*query);
}

CoreResult<void> delete_post(library::Library& library, std::string_view id) {
  // A DELETE that matches no row succeeds in silence, so this lookup is what makes an unknown or
  // trashed draft an error.
  LUMETTO_TRY(get_post(library, id));
  auto conn = library.lock();
  auto remove = Statement::prepare(conn.db(), "DELETE FROM posts WHERE id = ?1");
  if (!remove) return fail(std::move(remove).error());
  remove->bind(1, id);
  return remove->run();
}

CoreResult<PostDraft> mark_prepared(library::Library& library, std::string_view id) {
  LUMETTO_TRY(get_post(library, id));
  const std::string now = library.now_text();
  {
    // The block ends the hold on the connection before get_post locks it again to read the row
    // back.
    auto conn = library.lock();
    auto update = Statement::prepare(conn.db(), "UPDATE posts SET prepared_at = ?2 WHERE id = ?1");
    if (!update) return fail(std::move(update).error());
    update->bind(1, id).bind(2, now);
    LUMETTO_TRY(update->run());
  }
  return get_post(library, id);
}

// The caption, an empty line, then the tags: "hi" with a and b gives "hi\n\n#a #b". Without a
// caption the tags stand alone, and without tags nothing is added.
std::string text_as_posted(std::string_view caption, const std::vector<std::string>& hashtags) {
  if (hashtags.empty()) return std::string(caption);
  std::string tags;
  for (const std::string& tag : hashtags) {
    if (!tags.empty()) tags += ' ';
    tags += '#';
    tags += tag;
  }
  if (caption.empty()) return tags;
  return std::string(caption) + "\n\n" + tags;
}

CoreResult<void> check_texts(const PlacementSpec& spec, std::string_view caption,
                             const std::vector<std::string>& hashtags, std::string_view alt_text) {
  const std::string platform(platform_name(spec.platform));
  // Counts characters, not bytes, of the text as it will be posted, so the marks and spaces
  // between count as well: a caption of 5 with the tags a and bc is 5 + 2 + 6 = 13.
  const std::size_t n = library::scalar_count(text_as_posted(caption, hashtags));
  if (n > spec.caption_limit) {
    return fail(invalid_post("the caption with its hashtags is " + std::to_string(n) +
                             " characters; " + platform + " allows " +
                             std::to_string(spec.caption_limit)));
  }
  // A placement without a hashtag limit is held only by the caption limit above.
  if (spec.hashtag_limit && hashtags.size() > *spec.hashtag_limit) {
    return fail(invalid_post(std::to_string(hashtags.size()) + " hashtags is too many; " +
                             platform + " allows " + std::to_string(*spec.hashtag_limit)));
  }
  if (library::scalar_count(alt_text) > kAltTextLimit) {
    return fail(
        invalid_post("alt text can be at most " + std::to_string(kAltTextLimit) + " characters"));
  }
  return {};
}

// Finds where to centre the crop of a photo so that its subject stays in view. The focus is only a
// suggestion, so each step that fails gives the middle of the picture instead of stopping the
// save.
std::array<float, 2> default_focus(library::Library& library, const library::Asset& asset,
                                   double ratio) {
  const std::array<float, 2> centre{0.5f, 0.5f};
  auto recipe = library::live_recipe(library, asset.id);
  if (!recipe) return centre;
  const geometry::Geometry geometry = geometry::fold_geometry(recipe->ops);
  if (!vision::ensure_proxy(library, asset)) return centre;
  auto proxy = image_io::image_file_size(vision::proxy_path(library, asset.id));
  if (!proxy) return centre;
  // An odd number of quarter turns swaps the sides: a 2048 x 1536 proxy turned once is measured as
  // 1536 x 2048 before the crop is worked out.
  const bool turned = geometry.quarter_turns % 2 != 0;
  const geometry::Window edited = geometry::crop_rect(
      geometry, turned ? proxy->height : proxy->width, turned ? proxy->width : proxy->height);
  auto boxes = framing::subject_boxes(library, asset.id, geometry, framing::Frame::edited);
  if (!boxes) return centre;
  const vision::Box window =
      framing::fit_crop(boxes->main, boxes->attention, static_cast<float>(edited.width),
                        static_cast<float>(edited.height), static_cast<float>(ratio));
  // Turns the window, given as left, top, width and height, into its centre: 0.2, 0, 0.5, 1 gives
  // 0.45, 0.5.
  return {window[0] + window[2] / 2, window[1] + window[3] / 2};
}

// Refuses what the asset and placement rule out before it takes the lock. Under the lock it loads
// the draft or a default, lays the given words over it, checks the merged body and writes it. A
// failed check returns before the write, so the stored draft stays as it was.
CoreResult<SavedDraft> save_draft(library::Library& library, std::string_view asset_id,
                                  Platform platform, Placement placement, const PostWords& words) {
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto spec = spec_for(platform, placement);
  if (!spec) return fail(std::move(spec).error());
  const bool video = asset->kind == library::Kind::video;
  // Set only for a video, and read below only in the branch for a new video draft.
  const VideoSpec* video_part = nullptr;
  if (!video) {
    if (spec->media == Media::video) {
      return fail(invalid_post(std::string(platform_name(platform)) + " " +
                               std::string(placement_name(placement)) + " takes videos only"));
    }
    if (words.clip || words.cover_at) {
      return fail(invalid_post("clip and cover_at are for videos; this is a photo"));
    }
  } else {
    auto part = video_spec(*spec);
    if (!part) return fail(std::move(part).error());
    video_part = *part;
  }

  // One save of a draft at a time, from its lookup to its write, so none is lost.
  auto lock = library.lock_edit(draft_lock_key(asset_id, platform, placement));
  // The lookup has to come after the lock: two first saves of one place could otherwise both find
  // nothing and each insert a draft under an id of its own.
  auto existing = find_draft(library, asset_id, platform, placement);
  if (!existing) return fail(std::move(existing).error());

  Body body;
  std::optional<std::string> previous_caption;
  // Keeps the old caption before the new words replace it, so the answer can tell the caller what
  // was lost.
  if (*existing) {
    body = (*existing)->body;
    previous_caption = body.caption;
  } else if (video) {
    body.aspect = video_part->default_aspect;
    body.fit = BlurFit{kDefaultBlur};
  } else {
    body.aspect = spec->default_aspect;
    // The focus here is provisional; it is worked out below, once the aspect is known.
    body.fit = CropFit{};
  }

  // A field that is not given keeps its stored value, while an empty caption is a given one and
  // clears it.
  if (words.caption) body.caption = library::trim_white_space(*words.caption);
  if (words.alt_text) body.alt_text = library::trim_white_space(*words.alt_text);
  if (words.hashtags) {
    auto tags = clean_hashtags(*words.hashtags);
    if (!tags) return fail(std::move(tags).error());
    body.hashtags = std::move(*tags);
  }
  if (words.aspect) body.aspect = *words.aspect;
  if (words.fit) body.fit = *words.fit;
  if (words.clip) body.clip = *words.clip;
  if (words.cover_at) body.cover_at = *words.cover_at;
  // Only a new photo draft without a fit of its own gets a computed focus. A stored draft keeps
  // its fit even when its aspect changes.
  if (!words.fit && !*existing && !video) {
    // For the original aspect the ratio comes from the asset, 4000 x 3000 giving 1.33. A height of
    // 0 is taken as 1 to avoid dividing by zero.
    const double ratio = body.aspect == edit::AspectRatio::Original
                             ? static_cast<double>(asset->width) / std::max(asset->height, 1u)
                             : geometry::aspect_ratio(body.aspect);
    body.fit = CropFit{default_focus(library, *asset, ratio)};
  }

  // The checks see the merged body, so values kept from an earlier save have to pass again along
  // with the new ones.
  LUMETTO_TRY(check_shape(*spec, body.aspect, body.fit));
  LUMETTO_TRY(check_texts(*spec, body.caption, body.hashtags, body.alt_text));
  if (video) LUMETTO_TRY(settle_clip(library, *spec, asset_id, words, body));

  // Reusing the stored id turns the insert into an update; a new id makes a new row.
  const std::string id = *existing ? (*existing)->id : library::new_uuid_v4();
  const std::string now = library.now_text();
  {
    auto conn = library.lock();
    const std::string text = body_to_json(body);
    auto upsert = Statement::prepare(conn.db(), kUpsertPost);
    if (!upsert) return fail(std::move(upsert).error());
    upsert->bind(1, id).bind(2, asset_id).bind(3, platform_name(platform));
    upsert->bind(4, placement_name(placement)).bind(5, text).bind(6, now);
    LUMETTO_TRY(upsert->run());
  }

  // Read back so that the answer carries the row's own times, such as the created_at of the first
  // save.
  auto saved = get_post(library, id);
  if (!saved) return fail(std::move(saved).error());
  SavedDraft answer{std::move(*saved), std::nullopt};
  // Reported only when a caption that was not empty has really changed, compared after trimming.
  // Saving the same words again reports nothing.
  if (previous_caption && !previous_caption->empty() &&
      *previous_caption != answer.draft.body.caption) {
    answer.replaced_caption = std::move(previous_caption);
  }
  return answer;
}

}  // namespace lumetto::publish
