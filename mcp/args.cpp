/*
 * Turns the JSON arguments of a tool call into typed records and publishes the JSON Schema that
 * describes them. LUMETTO_ARGS gives each record one field table, Spec<R>, whose entries join a
 * key, its presence and description to the Codec of the member's type. generated_schema walks that
 * table to build the schema, publish_input_schema checks the result, and input_schema keeps it for
 * the life of the process. decode_arguments uses the same table by index to fill a record, or
 * returns an invalid-params error. Enumerations and subtitle lines have their published form and
 * their reader written separately, so a change to one has to be made in the other too.
 */
#include "mcp/args.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "base/json/fields.h"
#include "core/edit/edit_schemas.h"
#include "core/edit/names.h"
#include "mcp/decode.h"
#include "mcp/encode.h"

namespace lumetto {

namespace mcp_schema {
namespace {

using schema::Json;

// These values are what callers are told to send, while kKindNames is what the reader accepts. A
// new kind has to go into both lists, or the schema offers a name that decoding does not know.
Json kind_definition(schema::Generator&) {
  return schema::enum_schema({{"photo"}, {"video"}}, "What an asset is.");
}

// Describes a single line; subtitle_line() wraps it in the array. The keys and their required
// state mirror kSubtitleLineFields, which drives the reading.
Json subtitle_line_definition(schema::Generator& generator) {
  return schema::Record(generator)
      .required("start", schema::f32_schema())
      .required("end", schema::f32_schema())
      .required("text", schema::string_schema())
      .finish("One subtitle: what is said, and when, in seconds of the edited video.");
}

// Must list the same names as kPlatformNames. The order matters there, because the position
// becomes the enum value, but not here.
Json platform_definition(schema::Generator&) {
  return schema::enum_schema({{"instagram"}, {"x"}, {"threads"}, {"youtube"}});
}

// Must offer the same names as kPlacementNames. The description on each value reaches only the
// schema; the reader compares names alone.
Json placement_definition(schema::Generator&) {
  return schema::enum_schema({{"feed", "An ordinary post."},
                              {"story", "A full-screen vertical story."},
                              {"reel", "An Instagram reel: a vertical video."},
                              {"short", "A YouTube Short: a vertical video."}},
                             "Where on the platform the photo goes.");
}

// Must offer the same names as kFitKindNames.
Json fit_kind_definition(schema::Generator&) {
  return schema::enum_schema({{"crop"}, {"pad"}, {"blur"}});
}

}  // namespace

// The optional form is put around the reference, not inside the definition, so the shared "Kind"
// entry stays a plain list of values. The enum helpers below that do the same serve fields that
// are Optional in the tables; marking such a field Required would still publish the optional form
// of its type.
Json kind(schema::Generator& generator) {
  return schema::optional_schema(generator.reference("Kind", kind_definition));
}
// Returns the bare reference because EraseArgs requires a target. optional_target wraps this same
// reference, so both forms share the one "Target" definition.
Json target(schema::Generator& generator) {
  return generator.reference("Target", local::target_schema);
}
Json optional_target(schema::Generator& generator) {
  return schema::optional_schema(target(generator));
}
Json provider(schema::Generator& generator) {
  return schema::optional_schema(generator.reference("Provider", providers::provider_schema));
}
Json text_style(schema::Generator& generator) {
  return schema::optional_schema(generator.reference("TextStyle", text::text_style_schema));
}
// Despite the singular name this gives the schema of the whole list, so
// Codec<std::vector<SubtitleLine>> returns it as it is. Wrapping it once more would publish a list
// of lists.
Json subtitle_line(schema::Generator& generator) {
  return schema::array_schema(generator.reference("SubtitleLine", subtitle_line_definition));
}
// Left without the optional form, as DraftPostArgs requires a platform.
Json platform(schema::Generator& generator) {
  return generator.reference("Platform", platform_definition);
}
Json placement(schema::Generator& generator) {
  return schema::optional_schema(generator.reference("Placement", placement_definition));
}
Json aspect_ratio(schema::Generator& generator) {
  return schema::optional_schema(
      generator.reference("AspectRatio", geometry::aspect_ratio_schema));
}
Json fit_kind(schema::Generator& generator) {
  return schema::optional_schema(generator.reference("FitKind", fit_kind_definition));
}

}  // namespace mcp_schema

namespace tools {
namespace {

using json::BufferedValue;
using json::kTool;
using json::Status;
using schema::Generator;
using Json = schema::Json;

// Written as "$schema" at the root of each generated schema. This dialect keeps shared definitions
// under "$defs", which is the key generated_schema uses.
constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// How a type is published and read. Optional fields publish the optional form of the
// type's schema; the field list says which fields are optional.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Json schema(Generator&) { return schema::string_schema(); }
  static Status read(BufferedValue&& v, std::string& out) {
    return json::read_string(std::move(v), kTool, out);
  }
};
template <>
struct Codec<bool> {
  static Json schema(Generator&) { return schema::bool_schema(); }
  static Status read(BufferedValue&& v, bool& out) { return json::read_bool(v, kTool, out); }
};
template <>
struct Codec<std::uint32_t> {
  static Json schema(Generator&) { return schema::u32_schema(); }
  static Status read(BufferedValue&& v, std::uint32_t& out) {
    return json::read_u32(v, kTool, out);
  }
};
template <>
struct Codec<std::uint8_t> {
  static Json schema(Generator&) { return schema::u8_schema(); }
  static Status read(BufferedValue&& v, std::uint8_t& out) { return json::read_u8(v, kTool, out); }
};
template <>
struct Codec<float> {
  static Json schema(Generator&) { return schema::f32_schema(); }
  static Status read(BufferedValue&& v, float& out) { return json::read_f32(v, kTool, out); }
};

// Handles lists whose elements have a full Codec of their own, by passing both the schema and the
// reading of an element to Codec<T>. Element types that need a whole-list schema or reader, such
// as EditOp and SubtitleLine, have a full specialization below, which the compiler prefers to this
// one.
template <class T>
struct Codec<std::vector<T>> {
  static Json schema(Generator& g) { return schema::array_schema(Codec<T>::schema(g)); }
  static Status read(BufferedValue&& v, std::vector<T>& out) {
    return json::read_list(std::move(v), kTool, out,
                           [](BufferedValue&& item, T& value) {
                             return Codec<T>::read(std::move(item), value);
                           });
  }
};

// A fixed-length list, such as a pair or a color triple. The published limits and the reader agree
// that exactly N elements are taken, neither fewer nor more.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Json schema(Generator& g) {
    Json list = schema::array_schema(Codec<T>::schema(g));
    // Equal lower and upper limits are how the schema states an exact length: for N = 2 both are
    // 2.
    list["minItems"] = N;
    list["maxItems"] = N;
    return list;
  }
  static Status read(BufferedValue&& v, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    // Gives null when the value is not a list at all, which is reported as a wrong type rather
    // than a wrong length.
    auto* items = std::get_if<json::Sequence>(&v.data);
    if (items == nullptr) return fail(json::invalid_type(json::describe(v, kTool), expected));
    for (std::size_t i = 0; i < N; ++i) {
      // Tested before the element is touched, so a short list is never indexed past its end. With
      // N = 2 and the input [0.5], i = 0 is read, then i = 1 equals the size and the error reports
      // length 1.
      if (i == items->size()) return fail(json::invalid_length(i, expected));
      LUMETTO_TRY(Codec<T>::read(std::move((*items)[i]), out[i]));
    }
    // Reached only after the first N elements were read, so a bad element among them is reported
    // before the excess length. With N = 2 and three good elements, the error reports length 3.
    // Moving the elements out did not change the size of the list.
    if (items->size() > N) {
      return fail(json::invalid_length(items->size(), json::elements_in_sequence(N)));
    }
    return {};
  }
};

// The schema passes through unchanged, since whether a field may be left out is told by its
// Presence. In reading, an explicit null gives the same empty optional as a key that was left out.
template <class T>
struct Codec<std::optional<T>> {
  static Json schema(Generator& g) { return Codec<T>::schema(g); }
  static Status read(BufferedValue&& v, std::optional<T>& out) {
    if (v.is_unit()) {
      out.reset();
      return {};
    }
    // emplace() first puts a default T in place so that the inner Codec has something to fill. If
    // that read fails, the optional stays engaged with a value that means nothing;
    // decode_arguments drops the whole record in that case.
    return Codec<T>::read(std::move(v), out.emplace());
  }
};

// An enumeration read by its names, published as a `$defs` entry.
template <class E, std::size_t N>
Status read_enum(const BufferedValue& v, const std::array<std::string_view, N>& names, E& out) {
  // Receives the position of the matched name in `names`. An unknown name or a value of the wrong
  // type returns from the next line with `out` untouched.
  std::size_t index = 0;
  LUMETTO_TRY(json::read_name(v, names, kTool, index));
  // The cast holds only while the names stand in the order of the enumerators, with values
  // counting up from 0. For example, "threads" is at index 2 of kPlatformNames and so becomes the
  // Platform whose value is 2.
  out = static_cast<E>(index);
  return {};
}

// The order in these lists is part of the decoding, because read_enum turns a position into the
// enum value. Reordering or inserting a name without the same change to the enum silently maps
// names to other values.
inline constexpr std::array<std::string_view, 2> kKindNames = {"photo", "video"};
inline constexpr std::array<std::string_view, 4> kPlatformNames = {"instagram", "x", "threads",
                                                                   "youtube"};
inline constexpr std::array<std::string_view, 4> kPlacementNames = {"feed", "story", "reel",
                                                                    "short"};
inline constexpr std::array<std::string_view, 3> kFitKindNames = {"crop", "pad", "blur"};

template <>
struct Codec<Kind> {
  static Json schema(Generator& g) { return mcp_schema::kind(g); }
  static Status read(BufferedValue&& v, Kind& out) { return read_enum(v, kKindNames, out); }
};
template <>
struct Codec<Platform> {
  static Json schema(Generator& g) { return mcp_schema::platform(g); }
  static Status read(BufferedValue&& v, Platform& out) {
    return read_enum(v, kPlatformNames, out);
  }
};
template <>
struct Codec<Placement> {
  static Json schema(Generator& g) { return mcp_schema::placement(g); }
  static Status read(BufferedValue&& v, Placement& out) {
    return read_enum(v, kPlacementNames, out);
  }
};
template <>
struct Codec<FitKind> {
  static Json schema(Generator& g) { return mcp_schema::fit_kind(g); }
  static Status read(BufferedValue&& v, FitKind& out) { return read_enum(v, kFitKindNames, out); }
};
// The accepted names come from the edit code while the schema comes from
// geometry::aspect_ratio_schema, so the two sources have to name the same ratios. Provider and
// TextStyle below are built in the same way.
template <>
struct Codec<edit::AspectRatio> {
  static Json schema(Generator& g) { return mcp_schema::aspect_ratio(g); }
  static Status read(BufferedValue&& v, edit::AspectRatio& out) {
    return read_enum(v, edit::aspect_ratio_names, out);
  }
};
template <>
struct Codec<edit::Provider> {
  static Json schema(Generator& g) { return mcp_schema::provider(g); }
  static Status read(BufferedValue&& v, edit::Provider& out) {
    return read_enum(v, edit::provider_names, out);
  }
};
template <>
struct Codec<edit::TextStyle> {
  static Json schema(Generator& g) { return mcp_schema::text_style(g); }
  static Status read(BufferedValue&& v, edit::TextStyle& out) {
    return read_enum(v, edit::text_style_names, out);
  }
};
// The decoder returns a finished target or an error, so `out` is assigned only on success and
// never holds half a target.
template <>
struct Codec<edit::Target> {
  static Json schema(Generator& g) { return mcp_schema::target(g); }
  static Status read(BufferedValue&& v, edit::Target& out) {
    auto target = mcp_decode::target_from_argument(std::move(v));
    if (!target) return fail(std::move(target).error());
    out = std::move(*target);
    return {};
  }
};
// Takes over the whole list instead of going element by element: there is no Codec for a single
// EditOp here, so the generic vector Codec could not serve. It has to be declared before the first
// table that uses such a member, or the generic form would be picked there.
template <>
struct Codec<std::vector<edit::EditOp>> {
  static Json schema(Generator& g) { return mcp_schema::edit_ops_schema(g); }
  static Status read(BufferedValue&& v, std::vector<edit::EditOp>& out) {
    auto ops = mcp_decode::edit_ops_from_argument(std::move(v));
    if (!ops) return fail(std::move(ops).error());
    out = std::move(*ops);
    return {};
  }
};

// The positions here are the indexes that Codec<SubtitleLine>::read switches on: 0 is start, 1 is
// end and 2 is text. The flag marks a key as required, and all three are.
inline constexpr std::array<json::Field, 3> kSubtitleLineFields = {
    {{"start", true}, {"end", true}, {"text", true}}};

// Has no schema function because a line is published only as part of its list, by the vector
// specialization below. Using SubtitleLine directly as the type of a field would fail to compile
// until one is added.
template <>
struct Codec<SubtitleLine> {
  static Status read(BufferedValue&& v, SubtitleLine& out) {
    return json::read_record(std::move(v), {"struct SubtitleLine", kSubtitleLineFields}, kTool,
                             [&out](std::size_t index, BufferedValue&& value) -> Status {
                               // `index` is the position in kSubtitleLineFields, not the order in
                               // which the caller sent the keys. A fourth field would fall into
                               // the default case and overwrite the text, so adding one needs a
                               // case of its own.
                               switch (index) {
                                 case 0: return json::read_f32(value, kTool, out.start);
                                 case 1: return json::read_f32(value, kTool, out.end);
                                 default: return json::read_string(std::move(value), kTool, out.text);
                               }
                             });
  }
};
// Needed because the generic vector Codec would ask Codec<SubtitleLine> for a schema it does not
// have. An empty list is a meaningful value here: for set subtitles it removes the earlier ones.
template <>
struct Codec<std::vector<SubtitleLine>> {
  static Json schema(Generator& g) { return mcp_schema::subtitle_line(g); }
  static Status read(BufferedValue&& v, std::vector<SubtitleLine>& out) {
    return json::read_list(std::move(v), kTool, out, &Codec<SubtitleLine>::read);
  }
};

// Required: must be given. Optional: may be left out or null, published in the optional
// form. Defaulted: may be left out (the empty list), published with "default": [].
enum class Presence { Required, Optional, Defaulted };

// One row of a record's table. The member's own type is hidden behind two plain function pointers,
// so rows for strings, numbers and lists all have the type FieldSpec<R> and fit in one constexpr
// array.
template <class R>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  std::string_view description;
  Json (*schema)(Generator&);
  Status (*read)(BufferedValue&&, R&);
};

// Left undefined, so that giving field<> anything but a pointer to a member stops the build.
template <class>
struct MemberOf;
// Splits a member pointer into the record and the member's declared type. For
// &ListPhotosArgs::limit, Record is ListPhotosArgs and Type is whatever type `limit` is declared
// with, which then selects the Codec.
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
  using Type = M;
};

// Builds a table row from a member pointer, so the type is taken from the record and need not be
// repeated in the table. The member must be declared in the record itself: a pointer to an
// inherited member carries the base class as its class, and the row would not match the other
// rows.
template <auto Member>
constexpr auto field(std::string_view key, Presence presence, std::string_view description) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using C = Codec<typename MemberOf<decltype(Member)>::Type>;
  // Member is a template argument, so the lambda captures nothing and can convert to the plain
  // function pointer that FieldSpec stores.
  return FieldSpec<R>{key, presence, description, &C::schema,
                      [](BufferedValue&& v, R& record) { return C::read(std::move(v), record.*Member); }};
}

constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// Spec<R>::what names the record in decoding messages; fields are in declared order.
template <class R>
struct Spec;

// Defines Spec<Type> from a list of field<> rows. The "struct " prefix is for decoding messages
// and is cut off again where the bare name is wanted. The array's element type is deduced, which
// requires all rows to belong to the same record.
#define LUMETTO_ARGS(Type, ...)                                    \
  template <>                                                      \
  struct Spec<Type> {                                              \
    static constexpr std::string_view what = "struct " #Type;      \
    static constexpr std::array fields = {__VA_ARGS__};            \
  }

constexpr std::string_view kPhotoId = "Photo id from list_photos.";
constexpr std::string_view kAssetId = "Photo or video id from list_photos.";
constexpr std::string_view kVideoId = "Video id from list_photos (kind \"video\").";
constexpr std::string_view kTheVideo = "The video.";

// With every field Optional, a call without arguments decodes to a usable record. The ranges and
// defaults in these tables are text for the caller: a FieldSpec carries neither, so the decoder
// does not turn a missing limit into 20 or hold it to 1-100. Whoever uses the record has to do
// that.
LUMETTO_ARGS(ListPhotosArgs,
             field<&ListPhotosArgs::limit>(
                 "limit", kOptional, "How many photos to return (1-100). Defaults to 20."),
             field<&ListPhotosArgs::offset>(
                 "offset", kOptional, "How many photos to skip, for paging. Defaults to 0."),
             field<&ListPhotosArgs::edited_only>(
                 "edited_only", kOptional, "Only return photos that currently have edits applied."),
             field<&ListPhotosArgs::camera_only>(
                 "camera_only", kOptional,
                 "Only return photos taken with a camera or phone, leaving out screenshots and "
                 "images\nsaved from elsewhere. Set this when the user asks for their \"latest "
                 "photo\"."),
             field<&ListPhotosArgs::album>(
                 "album", kOptional,
                 "Only return photos in this album, given by name or id from list_albums."),
             field<&ListPhotosArgs::kind>(
                 "kind", kOptional,
                 "Only photos (\"photo\") or only videos (\"video\"). Leave out for both."));

LUMETTO_ARGS(CreateAlbumArgs,
             field<&CreateAlbumArgs::name>(
                 "name", kRequired,
                 "Name for the new album, in the user's language, up to 60 characters."));

LUMETTO_ARGS(AlbumPhotosArgs,
             field<&AlbumPhotosArgs::album>("album", kRequired,
                                            "The album, by name or id from list_albums."),
             field<&AlbumPhotosArgs::asset_ids>("asset_ids", kRequired,
                                                "Photo ids from list_photos."));

LUMETTO_ARGS(GetPhotoArgs, field<&GetPhotoArgs::asset_id>("asset_id", kRequired, kPhotoId),
             field<&GetPhotoArgs::include_image>(
                 "include_image", kOptional,
                 "Set to false to get only the details without the preview image. Defaults to "
                 "true."),
             field<&GetPhotoArgs::grid>(
                 "grid", kOptional,
                 "Set to true to draw a rule-of-thirds grid (white) and center lines (yellow) "
                 "over the\npreview. Use it to check whether the horizon is level before and "
                 "after straightening,\nand to place the subject when cropping. The grid is "
                 "never saved into the photo."));

LUMETTO_ARGS(FindSubjectsArgs,
             field<&FindSubjectsArgs::asset_id>("asset_id", kRequired, kPhotoId));

// The target is required here but optional in RedrawArgs, where leaving it out has a meaning of
// its own: the whole photo may change.
LUMETTO_ARGS(EraseArgs, field<&EraseArgs::asset_id>("asset_id", kRequired, kPhotoId),
             field<&EraseArgs::target>(
                 "target", kRequired,
                 "What to remove, as for a local op: "
                 "{\"kind\":\"subjects\",\"items\":[{\"index\":2}]} with\nnumbers from "
                 "find_subjects, {\"kind\":\"people\"}, or an area."),
             field<&EraseArgs::spread>(
                 "spread", kOptional,
                 "How far past the target to erase, 0..100 (default 25): raise it when a "
                 "shadow, a\nfuzzy edge or an outline is left behind."),
             field<&EraseArgs::note>("note", kRequired,
                                     "For a beginner: what was removed and why."));

LUMETTO_ARGS(RedrawArgs, field<&RedrawArgs::asset_id>("asset_id", kRequired, kPhotoId),
             field<&RedrawArgs::prompt>(
                 "prompt", kRequired,
                 "What to change, in the user's own words and language, e.g. "
                 "\"셔츠를 흰색으로\"."),
             field<&RedrawArgs::target>(
                 "target", kOptional,
                 "Only this part changes, as for a local op: subjects by number from "
                 "find_subjects,\npeople, background or an area. Leave out to let the whole "
                 "photo change."),
             field<&RedrawArgs::provider>(
                 "provider", kOptional,
                 "\"gemini\" or \"openai\"; the first one the user connected when left out."),
             field<&RedrawArgs::note>(
                 "note", kRequired,
                 "For a beginner: what was changed and why it needed an image service."));

LUMETTO_ARGS(GetVideoArgs, field<&GetVideoArgs::asset_id>("asset_id", kRequired, kVideoId),
             field<&GetVideoArgs::frames>(
                 "frames", kOptional,
                 "How many moments to show, spread evenly over the video as edited (1-12). "
                 "Defaults to 6."));

LUMETTO_ARGS(GetVideoFrameArgs,
             field<&GetVideoFrameArgs::asset_id>("asset_id", kRequired, kVideoId),
             field<&GetVideoFrameArgs::at>(
                 "at", kRequired,
                 "Seconds into the video as edited (after trim and speed), as in get_video's\n"
                 "frame_times_seconds. The reply also gives the same moment in seconds of the "
                 "original,\nwhich is what trim takes."));

// The table cannot say that `ops` or `preset` must be there. A call with neither decodes without
// error to an empty `ops` and no preset, so that case is left to the user of the record.
LUMETTO_ARGS(ApplyEditsArgs, field<&ApplyEditsArgs::asset_id>("asset_id", kRequired, kAssetId),
             field<&ApplyEditsArgs::ops>(
                 "ops", kDefaulted,
                 "Adjustments to lay over the photo's current ones. May be left out when "
                 "`preset` is given."),
             field<&ApplyEditsArgs::preset>(
                 "preset", kOptional,
                 "A ready-made look from list_presets, by id. Its adjustments are laid over the "
                 "photo\nfirst and `ops` after them, so `ops` can fine-tune the look in the same "
                 "call."),
             field<&ApplyEditsArgs::strength>(
                 "strength", kOptional,
                 "How strongly to apply the preset, 0-100. Defaults to 100; 50-70 is often more "
                 "natural."),
             field<&ApplyEditsArgs::note>(
                 "note", kRequired,
                 "What you changed and why, in 1-3 sentences a photography beginner "
                 "understands, written in\nthe user's language. The app shows this next to the "
                 "photo."));

// As with `ops` and `preset`, the choice between `asset_ids` and `album` is told only in the
// descriptions. Decoding accepts both, or neither, and an absent `asset_ids` cannot be told from
// an empty one.
LUMETTO_ARGS(BatchEditArgs,
             field<&BatchEditArgs::asset_ids>(
                 "asset_ids", kDefaulted,
                 "Photo or video ids from list_photos, at most 50. Leave out when `album` is "
                 "given."),
             field<&BatchEditArgs::album>(
                 "album", kOptional,
                 "Edit every photo in this album (name or id) instead of listing ids."),
             field<&BatchEditArgs::ops>(
                 "ops", kDefaulted,
                 "Adjustments to lay over each photo's current ones. May be left out when "
                 "`preset` is given."),
             field<&BatchEditArgs::preset>(
                 "preset", kOptional,
                 "A ready-made look from list_presets, by id, applied before `ops`."),
             field<&BatchEditArgs::strength>(
                 "strength", kOptional,
                 "How strongly to apply the preset, 0-100. Defaults to 100."),
             field<&BatchEditArgs::note>(
                 "note", kRequired,
                 "What you changed on these photos and why, for a beginner, in the user's "
                 "language.\nThe same note is shown beside every photo in the batch."));

LUMETTO_ARGS(TranscribeVideoArgs,
             field<&TranscribeVideoArgs::asset_id>("asset_id", kRequired, kTheVideo),
             field<&TranscribeVideoArgs::language>(
                 "language", kOptional,
                 "The language spoken, as a locale such as \"ko-KR\" (default), \"en-US\" or "
                 "\"ja-JP\"."));

// `lines` is Required rather than Defaulted because an empty list removes the subtitles. That has
// to be asked for explicitly and must not follow from a forgotten key.
LUMETTO_ARGS(SetSubtitlesArgs,
             field<&SetSubtitlesArgs::asset_id>("asset_id", kRequired, kTheVideo),
             field<&SetSubtitlesArgs::lines>(
                 "lines", kRequired,
                 "Every subtitle, in order: start and end in seconds of the edited video (as "
                 "the times\non get_video's contact sheet) and the words. Replaces the video's "
                 "earlier subtitles;\nan empty list removes them. A title shown for the whole "
                 "video is kept."),
             field<&SetSubtitlesArgs::style>(
                 "style", kOptional,
                 "How the letters stand out: shadow (default), outline, box (a dark band) or "
                 "plain."),
             field<&SetSubtitlesArgs::note>(
                 "note", kRequired,
                 "What you did and why, for a beginner, in the user's language."));

LUMETTO_ARGS(CopyEditsArgs,
             field<&CopyEditsArgs::from_asset_id>(
                 "from_asset_id", kRequired,
                 "The photo or video whose look to copy. It must have tone, color or detail "
                 "adjustments."),
             field<&CopyEditsArgs::to_asset_ids>(
                 "to_asset_ids", kRequired,
                 "The photos and videos to give that look to, at most 50."),
             field<&CopyEditsArgs::note>(
                 "note", kRequired,
                 "Why these photos get the same look, for a beginner, in the user's language."));

// For most of these fields, leaving one out means keeping what the draft has, so absence must
// survive decoding. This is why `hashtags` is Optional and not Defaulted: a published default of
// [] would tell callers that leaving it out is the same as sending no hashtags.
LUMETTO_ARGS(DraftPostArgs, field<&DraftPostArgs::asset_id>("asset_id", kRequired, kAssetId),
             field<&DraftPostArgs::platform>("platform", kRequired, "Where it will be posted."),
             field<&DraftPostArgs::placement>(
                 "placement", kOptional,
                 "\"feed\" for an ordinary post (the default), \"story\" for an Instagram story, "
                 "\"reel\" for\nan Instagram reel (videos only), \"short\" for a YouTube Short "
                 "(videos only)."),
             field<&DraftPostArgs::aspect>(
                 "aspect", kOptional,
                 "Shape of the posted image; must be one the platform accepts (see "
                 "get_publish_specs).\nLeave out to keep the draft's shape, or the platform's "
                 "usual one for a new draft."),
             field<&DraftPostArgs::fit>(
                 "fit", kOptional,
                 "\"crop\" cuts away what does not fit the shape; \"pad\" keeps the whole "
                 "picture and fills\nthe rest with a plain color; \"blur\" keeps the whole "
                 "picture and fills the rest with\nitself, blown up and blurred (the usual way "
                 "to put a landscape video in a tall frame).\nLeave out to keep the draft's "
                 "choice (for a new draft: crop for a photo, blur for a\nvideo)."),
             field<&DraftPostArgs::focus>(
                 "focus", kOptional,
                 "For \"crop\": the point to keep in frame, as [x, y] fractions of the photo's "
                 "width and\nheight from the top-left. [0.5, 0.5] is the middle; [0.2, 0.5] "
                 "keeps the left side."),
             field<&DraftPostArgs::pad_color>(
                 "pad_color", kOptional,
                 "For \"pad\": the fill color as [red, green, blue], 0-255. Defaults to "
                 "near-white."),
             field<&DraftPostArgs::clip>(
                 "clip", kOptional,
                 "Videos only: the part to post, as [start, end] seconds of the edited video "
                 "(the times\nget_video shows). Needed when the video is longer than the "
                 "platform takes. Leave out\nto keep the draft's choice, or all of the video for "
                 "a new draft."),
             field<&DraftPostArgs::cover_at>(
                 "cover_at", kOptional,
                 "Videos only: the moment, in seconds of the edited video, to use as the cover. "
                 "Leave out\nto keep the draft's choice (half a second into the clip for a new "
                 "one)."),
             field<&DraftPostArgs::caption>(
                 "caption", kOptional,
                 "The caption, in the user's language. Leave out to keep the draft's current "
                 "caption,\nwhich the user may have edited."),
             field<&DraftPostArgs::hashtags>(
                 "hashtags", kOptional,
                 "Hashtags without the #. Leave out to keep the draft's current ones."),
             field<&DraftPostArgs::alt_text>(
                 "alt_text", kOptional,
                 "One or two sentences describing the picture for someone who cannot see it. "
                 "Leave out\nto keep the draft's current text."));

LUMETTO_ARGS(ListPostDraftsArgs,
             field<&ListPostDraftsArgs::asset_id>(
                 "asset_id", kOptional,
                 "Only the drafts of this photo. Leave out for every draft."));

LUMETTO_ARGS(AssetArgs, field<&AssetArgs::asset_id>("asset_id", kRequired, kAssetId));

// Version 0 is a real choice, the untouched original, and a left-out number could easily be taken
// for it. Being Required, a missing version is refused instead.
LUMETTO_ARGS(RevertArgs, field<&RevertArgs::asset_id>("asset_id", kRequired, kAssetId),
             field<&RevertArgs::version>(
                 "version", kRequired,
                 "Version number from get_edit_history to return to. 0 is the untouched "
                 "original."),
             field<&RevertArgs::note>(
                 "note", kRequired,
                 "Why you are going back, in a sentence a beginner understands, in the user's "
                 "language.\nThe app shows this next to the photo."));

LUMETTO_ARGS(ExportVideoArgs, field<&ExportVideoArgs::asset_id>("asset_id", kRequired, kVideoId),
             field<&ExportVideoArgs::full_size>(
                 "full_size", kOptional,
                 "Save at the original resolution instead of at most 1080p. Bigger and "
                 "slower."));

LUMETTO_ARGS(ExportPhotoArgs, field<&ExportPhotoArgs::asset_id>("asset_id", kRequired, kPhotoId),
             field<&ExportPhotoArgs::quality>("quality", kOptional,
                                              "JPEG quality 1-100. Defaults to 90."),
             field<&ExportPhotoArgs::cutout>(
                 "cutout", kOptional,
                 "Save only the subject on a transparent background, as a PNG (for stickers, "
                 "product\nlistings, collages). The photo's other edits are kept."),
             field<&ExportPhotoArgs::upscale>(
                 "upscale", kOptional,
                 "Save it 2 or 4 times bigger, made sharp on the user's Mac: for small old "
                 "photos and\nscreenshots, not for photos that are already big (the result is at "
                 "most 8192 pixels\nlong; a bigger request is refused). The first time fetches "
                 "the model (about 67 MB)."));

#undef LUMETTO_ARGS

// Reduces the table to what json::read_record needs: the key and whether it must be present. The
// order is kept, so an index into this list is also an index into Spec<R>::fields.
template <class R>
constexpr auto shape_fields() {
  std::array<json::Field, Spec<R>::fields.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Optional and Defaulted both become "not required"; the difference between them shows only in
    // the published schema. For GetPhotoArgs this gives asset_id true, and include_image and grid
    // false.
    out[i] = {Spec<R>::fields[i].key, Spec<R>::fields[i].presence == kRequired};
  }
  return out;
}
// One list per record, computed at compile time and with static storage, so it can be handed to
// read_record by reference or view without being rebuilt for each call.
template <class R>
inline constexpr auto kShapeFields = shape_fields<R>();

// -32602 is the JSON-RPC code for invalid params. The cause is added after a fixed prefix, so the
// caller can read which argument to correct.
server::RpcError refusal(const json::Error& error) {
  return {-32602, "failed to deserialize parameters: " + error.message, {}};
}

}  // namespace

// Builds the schema anew on each call, in the order of the table, and still with its title. The
// form given to clients comes from input_schema, which passes this through publish_input_schema.
template <class R>
Json generated_schema() {
  Generator generator;
  schema::Record record(generator);
  for (const FieldSpec<R>& spec : Spec<R>::fields) {
    // Besides returning the field's schema, this may register named definitions in the generator.
    // The same generator therefore has to serve all fields of the record.
    Json type = spec.schema(generator);
    switch (spec.presence) {
      case kRequired: record.required(spec.key, std::move(type), spec.description); break;
      case kOptional: record.optional(spec.key, std::move(type), spec.description); break;
      case kDefaulted:
        // The default is always an empty list, so Defaulted suits list members only.
        record.defaulted(spec.key, std::move(type), Json::array(), spec.description);
        break;
    }
  }
  Json root = record.finish();
  // Cuts the 7 characters of "struct ", so "struct EraseArgs" gives the title "EraseArgs".
  root["title"] = Spec<R>::what.substr(std::string_view("struct ").size());
  root["$schema"] = kDialect;
  // Must come after the loop, as the definitions are gathered while the fields are visited.
  // Records made up of plain strings, numbers and flags get no "$defs" key at all.
  if (!generator.definitions().empty()) root["$defs"] = generator.definitions();
  return root;
}

// Returns the same shared, immutable schema on every call for a given record, so callers can hold
// on to it without copying.
template <class R>
std::shared_ptr<const Json> input_schema() {
  // A local static is initialized once, on first use, even when several threads arrive together;
  // the others wait for it. Each record type has its own.
  static const std::shared_ptr<const Json> published = [] {
    auto checked = publish_input_schema(generated_schema<R>());
    if (!checked) {
      // The records are fixed; a failure here is a fault in this file.
      std::fprintf(stderr, "Invalid input schema for `lumetto::tools::%s`: %s\n",
                   std::string(Spec<R>::what.substr(7)).c_str(), checked.error().c_str());
      // Ends the process, since the schema depends only on the tables compiled in and would fail
      // again on every start. The message above goes out first, with the record's name.
      std::abort();
    }
    return std::make_shared<const Json>(std::move(*checked));
  }();
  return published;
}

// Reads a record all or nothing: the first error is returned as a refusal and the partly filled
// record is dropped. Takes the arguments by value so that strings and lists can be moved into the
// record.
template <class R>
Result<R, server::RpcError> decode_arguments(std::optional<Json> arguments) {
  // Missing arguments count as an empty object. ListPhotosArgs then decodes with all fields unset,
  // while GetPhotoArgs is refused because asset_id is required.
  auto content =
      mcp_decode::content_from_value(arguments ? std::move(*arguments) : Json::object());
  if (!content) return fail(refusal(content.error()));
  // Value-initialized, so fields the caller leaves out have a defined state: an optional is empty
  // and a list has no elements.
  R record{};
  Status read = json::read_record(
      std::move(*content), {Spec<R>::what, kShapeFields<R>}, kTool,
      [&record](std::size_t index, BufferedValue&& value) {
        // `index` comes from kShapeFields<R>, which was made from this very table, so it picks the
        // matching row. The row's reader then writes straight into its member of `record`.
        return Spec<R>::fields[index].read(std::move(value), record);
      });
  if (!read) return fail(refusal(read.error()));
  return record;
}

// For tools that take nothing. Built by hand in the form publish_input_schema would accept, with
// an object at the root, and shared like the schemas from input_schema.
std::shared_ptr<const Json> no_arguments_schema() {
  static const auto shared = std::make_shared<const Json>(
      Json{{"type", "object"}, {"properties", Json::object()}});
  return shared;
}

// Checks that a schema can serve as a tool's inputSchema and strips what belongs to the record
// rather than the tool. The checks run from the outside in, as each relies on the one before: a
// root that is an object, a "type" that exists, is a string, and equals "object".
Result<Json, std::string> publish_input_schema(Json generated) {
  if (!generated.is_object()) {
    return fail("Schema serialization produced non-object value: expected JSON object but got " +
                generated.dump());
  }
  auto type = generated.find("type");
  if (type == generated.end()) {
    return fail(std::string(
        "Schema is missing 'type' field. MCP specification requires inputSchema to have root "
        "type 'object'."));
  }
  // Has to precede the comparison below, whose error message reads the value as a string. JSON
  // Schema also allows a list of types, such as ["object","null"], and that is refused here.
  if (!type->is_string()) {
    return fail("Schema 'type' field has unexpected format: " + type->dump() +
                ". Expected \"object\".");
  }
  if (*type != "object") {
    return fail("MCP specification requires tool inputSchema to have root type 'object', but "
                "found '" +
                type->get<std::string>() + "'.");
  }
  // Only the root loses these two keys; the descriptions of the individual fields stay, as they
  // tell the caller what to send. `generated` is a by-value parameter, so the caller's copy keeps
  // its title.
  generated.erase("title");
  generated.erase("description");
  return generated;
}

// The template bodies are in this source file, so other files can link only against the versions
// made here. It has to be used after the record's Spec is defined.
#define LUMETTO_INSTANTIATE(Type)                                                         \
  template Result<Type, server::RpcError> decode_arguments<Type>(std::optional<Json>);   \
  template std::shared_ptr<const Json> input_schema<Type>();                             \
  template Json generated_schema<Type>();

// A new record needs a line here as well as its LUMETTO_ARGS table. With the table alone this file
// still compiles, but a tool that uses the record fails to link.
LUMETTO_INSTANTIATE(ListPhotosArgs)
LUMETTO_INSTANTIATE(CreateAlbumArgs)
LUMETTO_INSTANTIATE(AlbumPhotosArgs)
LUMETTO_INSTANTIATE(GetPhotoArgs)
LUMETTO_INSTANTIATE(FindSubjectsArgs)
LUMETTO_INSTANTIATE(EraseArgs)
LUMETTO_INSTANTIATE(RedrawArgs)
LUMETTO_INSTANTIATE(GetVideoArgs)
LUMETTO_INSTANTIATE(GetVideoFrameArgs)
LUMETTO_INSTANTIATE(ApplyEditsArgs)
LUMETTO_INSTANTIATE(BatchEditArgs)
LUMETTO_INSTANTIATE(TranscribeVideoArgs)
LUMETTO_INSTANTIATE(SetSubtitlesArgs)
LUMETTO_INSTANTIATE(CopyEditsArgs)
LUMETTO_INSTANTIATE(DraftPostArgs)
LUMETTO_INSTANTIATE(ListPostDraftsArgs)
LUMETTO_INSTANTIATE(AssetArgs)
LUMETTO_INSTANTIATE(RevertArgs)
LUMETTO_INSTANTIATE(ExportVideoArgs)
LUMETTO_INSTANTIATE(ExportPhotoArgs)

#undef LUMETTO_INSTANTIATE

}  // namespace tools
}  // namespace lumetto
