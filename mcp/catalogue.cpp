/*
 * Builds the process's table of MCP tools and turns its entries into the JSON that clients see.
 * Each registration ties a name, hints and a description to a coroutine body; for tools with
 * arguments a template wrapper decodes the client's JSON first, so those bodies work on typed
 * values. A call goes from find() to the entry's handler and, where there are arguments, through
 * the decoder to the body; a listing goes from listing() through tool_definition(). The table is
 * filled on first use and handed out as const, and its entries hold their schemas by shared
 * pointer.
 */
#include "mcp/catalogue.h"

#include <utility>

#include "mcp/args.h"
#include "mcp/tools/analyze_photo.h"
#include "mcp/tools/batch.h"
#include "mcp/tools/edit_tools.h"
#include "mcp/tools/erase.h"
#include "mcp/tools/export_photo.h"
#include "mcp/tools/export_video.h"
#include "mcp/tools/history.h"
#include "mcp/tools/library_tools.h"
#include "mcp/tools/looks.h"
#include "mcp/tools/post_drafts.h"
#include "mcp/tools/publish_specs.h"
#include "mcp/tools/redraw.h"
#include "mcp/tools/subjects.h"
#include "mcp/tools/subtitles.h"
#include "mcp/tools/transcribe.h"
#include "mcp/tools/video_frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// A body is passed as a template argument, so its second parameter must be exactly Args; a
// mismatch does not compile. Both parameters are taken by value, which puts them in the body's own
// coroutine frame, where they last across its suspensions. ToolCall::server is still a reference,
// so the RequestHandler has to outlive the awaited call.
template <class Args>
using ToolBody = boost::asio::awaitable<CallAnswer> (*)(ToolCall call, Args args);

// Arguments that do not decode never reach the body.
template <class Args, ToolBody<Args> Body>
boost::asio::awaitable<CallAnswer> decode_then_run(ToolCall call) {
  // Takes the arguments out of call before call itself moves on. A body must read its input from
  // args, since call.arguments may be moved-from by then.
  auto args = decode_arguments<Args>(std::move(call.arguments));
  // The refusal becomes the error side of CallAnswer, an RpcError, and not a ToolResult.
  if (!args) co_return fail(std::move(args).error());
  Args decoded = std::move(*args);
  // The body's answer, result or error, passes through unchanged.
  co_return co_await Body(std::move(call), std::move(decoded));
}

// The braces fill read_only, destructive, idempotent and open_world in that order. An empty one is
// left out of the listing, so this set publishes readOnlyHint alone.
constexpr Annotations kReadOnly{true, {}, {}, {}};
// The false has to be set, not left empty: MCP clients take a missing destructiveHint as true.
constexpr Annotations kNotDestructive{{}, false, {}, {}};
constexpr Annotations kNotDestructiveIdempotent{{}, false, true, {}};
// Published as two hints, destructiveHint false and openWorldHint true, for a tool that reaches
// beyond the user's Mac.
constexpr Annotations kNotDestructiveOpenWorld{{}, false, {}, true};

// The same Args type yields both the published schema and the decoder, so the two cannot be
// registered with different types. ToolHandler is a bare function pointer that can hold no state,
// which is why Body goes in at compile time: reset_edits, analyze_photo and get_edit_history share
// AssetArgs but get three separate wrappers.
template <class Args, ToolBody<Args> Body>
ToolEntry entry(std::string_view name, Annotations annotations, std::string_view description) {
  // Positional, in the order of ToolEntry's fields: description comes second here although it is
  // the last parameter. Name and description are both string_views, so swapping them would still
  // compile.
  return {name, description, annotations, input_schema<Args>(), &decode_then_run<Args, Body>};
}

// For tools without arguments. The body is the handler itself, with no wrapper in between, so
// whatever the client sent stays undecoded in call.arguments.
ToolEntry plain_entry(std::string_view name, Annotations annotations,
                      std::string_view description, ToolHandler body) {
  return {name, description, annotations, no_arguments_schema(), body};
}

}  // namespace

// The map key is an owned copy of the name, but the stored entry still views the caller's
// characters for name and description, so both must outlive the router. The entries registered
// below pass string literals, which last for the whole process.
void ToolRouter::add(ToolEntry entry) {
  std::string name(entry.name);
  // A second entry under the same name takes the first one's place without a sign, and size() does
  // not grow; the test that expects 27 entries would notice.
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

// Null for an unknown name. The pointer leads into this router's own map: it stays valid while
// other entries are added, but ends with the router, and a copied router has entries of its own.
const ToolEntry* ToolRouter::find(std::string_view name) const {
  // The map's std::less<> comparator takes a string_view directly, so a lookup builds no temporary
  // string.
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<const ToolEntry*> ToolRouter::listing() const {
  // The map's order is byte order of the names.
  std::vector<const ToolEntry*> list;
  list.reserve(entries_.size());
  // Bound by reference, so the address is that of the entry in the map and not of a loop copy that
  // would be gone after the step.
  for (const auto& [name, entry] : entries_) list.push_back(&entry);
  return list;
}

// The result is independent of the entry: the schema is copied in, so a caller may change it
// without touching the shared one. nlohmann::json keeps object keys sorted, so the order of the
// assignments does not show in the output.
json tool_definition(const ToolEntry& entry) {
  json annotations = json::object();
  const Annotations& hints = entry.annotations;
  // Each of these tests asks whether the hint was set, not whether it is true: kNotDestructive
  // holds destructive = false, which passes its test and is written out as false.
  if (hints.read_only) annotations["readOnlyHint"] = *hints.read_only;
  if (hints.destructive) annotations["destructiveHint"] = *hints.destructive;
  if (hints.idempotent) annotations["idempotentHint"] = *hints.idempotent;
  if (hints.open_world) annotations["openWorldHint"] = *hints.open_world;
  // Members assigned one by one: a braced list would copy the schema twice.
  json definition = json::object();
  definition["name"] = entry.name;
  definition["description"] = entry.description;
  definition["inputSchema"] = *entry.input_schema;
  // Written even when no hint is set, then as an empty object.
  definition["annotations"] = std::move(annotations);
  return definition;
}

namespace {

// Descriptions reach clients word for word and often name other tools, so renaming a tool means
// changing each text that mentions it. The tests pin byte lengths, quoted sentences and the whole
// listing, so a changed word has to be changed there too. The order of the calls does not reach
// clients, since listing() sorts by name: add_to_album comes before list_photos there, although it
// is registered later.
ToolRouter build_tool_router() {
  ToolRouter router;
  router.add(entry<ListPhotosArgs, &list_photos>(
      "list_photos", kReadOnly,
      "List photos and videos in the user's Lumetto library, newest first. Each has a kind "
      "(photo or video; videos also a length). Returns ids to use with the other tools, and the "
      "total count."));
  router.add(plain_entry(
      "get_selection", kReadOnly,
      "The photos and videos the user has picked in the app's gallery, in gallery order, and "
      "the one open in the viewer (viewing). Call it first when the user says \"these photos\", "
      "\"the ones I picked\", \"this photo\" or similar without naming them. Deleted photos are "
      "left out.",
      &get_selection));
  router.add(plain_entry(
      "list_albums", kReadOnly,
      "List the user's albums: id, name, how many photos each holds and its cover photo. Pass "
      "an album's name or id to list_photos to see what is in it.",
      &list_albums));
  router.add(entry<CreateAlbumArgs, &create_album>(
      "create_album", kNotDestructive,
      "Make a new, empty album. Album names are unique. Use it when the user asks to gather "
      "photos (a trip, a person, favorites); then add photos with add_to_album."));
  // Idempotent because adding a photo that is already in the album changes nothing, as the text
  // promises.
  router.add(entry<AlbumPhotosArgs, &add_to_album>(
      "add_to_album", kNotDestructiveIdempotent,
      "Put photos into an existing album. A photo can be in several albums, and adding one "
      "that is already there changes nothing. Returns the album with its new photo count."));
  // Takes the same AlbumPhotosArgs as add_to_album; the tests require both entries to point at one
  // schema object. Not destructive, since the photos stay in the library.
  router.add(entry<AlbumPhotosArgs, &remove_from_album>(
      "remove_from_album", kNotDestructiveIdempotent,
      "Take photos out of an album. The photos themselves stay in the library and in any other "
      "albums."));
  router.add(entry<GetPhotoArgs, &get_photo>(
      "get_photo", kReadOnly,
      "Look at a photo: returns a preview image of how it currently looks, its shooting "
      "settings (camera, focal length, aperture, shutter speed, ISO) and the edits currently "
      "applied. Always call this before editing."));
  // The numbers this tool hands out are the ones that erase and the local adjustments of
  // apply_edits refer to, so the texts of those tools depend on this one.
  router.add(entry<FindSubjectsArgs, &find_subjects>(
      "find_subjects", kReadOnly,
      "Find the people, animals and things standing in front of the background of a photo, "
      "each one on its own, and the faces, right here on the user's Mac. Returns the faces by "
      "number and box, and the subjects numbered from the biggest (number, kind "
      "person/animal/object, an English label and a Korean name, and where each is as [x, y, "
      "width, height] fractions of the unedited photo) and the photo as currently edited with "
      "each one outlined and labeled with its number. Refer to a subject by its number, and "
      "trust the picture rather than a subject's name, which is only a guess. Subjects that the "
      "current crop cuts away are left out of the picture's list. Landscapes may have no "
      "subjects at all. Photos only. The first call on a photo takes a moment; later calls on "
      "it are instant."));
  router.add(entry<EraseArgs, &erase>(
      "erase", kNotDestructive,
      "Remove something from a photo, filled in from its surroundings on the user's Mac: a "
      "person, a thing, litter. Give the target as find_subjects numbers it. Recorded as an "
      "edit after the spots already erased, so it follows later turns and crops and can be "
      "taken back. Returns a preview: look for leftovers. The first time fetches the erasing "
      "model (about 220 MB). Photos only."));
  // The one entry with the open-world hint: the photo is sent to an outside service, while the
  // texts of erase and find_subjects say that they work on the user's Mac.
  router.add(entry<RedrawArgs, &redraw>(
      "redraw", kNotDestructiveOpenWorld,
      "Redraw a photo, or one part of it, with the user's own Gemini or OpenAI key: \"make the "
      "shirt white\", \"sky as a sunset\". The photo leaves the Mac and the user pays, so the "
      "app asks them first and this waits for their answer (up to 2 minutes, then about a "
      "minute to draw). Use only what the other tools cannot do. Recorded as a spot in the "
      "erase list, so it can be taken back. Returns a preview. Photos only."));
  router.add(entry<GetVideoArgs, &get_video>(
      "get_video", kReadOnly,
      "Look at a video: returns its length (original and as edited), its trim, speed and "
      "sound, the edits applied, and one image with several moments from it as currently "
      "edited, with the time of each. Always call this before editing a video."));
  router.add(entry<GetVideoFrameArgs, &get_video_frame>(
      "get_video_frame", kReadOnly,
      "Look closely at one moment of a video, as currently edited: `at` is seconds into the "
      "edited video. Use it to find where the interesting part starts or ends before trimming, "
      "or to check a detail the contact sheet is too small for."));
  // The list of adjustments is plain text, separate from the schema generated from ApplyEditsArgs.
  // A new adjustment has to be added here by hand or the model is not told of it in the
  // description.
  router.add(entry<ApplyEditsArgs, &apply_edits>(
      "apply_edits", kNotDestructive,
      "Adjust a photo. Edits are non-destructive and cumulative: values replace the current "
      "value of the same adjustment, and 0 removes it. Available: exposure, highlights, "
      "shadows, whites, blacks, contrast, tone_curve, temperature, tint, hsl (per color), "
      "vibrance, saturation, denoise, sharpen, vignette, straighten, crop, local (adjustments "
      "for one part of a photo: subjects numbered by find_subjects, the background, the "
      "people, the faces or their skin), retouch (faces: smoother, brighter, more even skin "
      "and clearer eyes), skin_soften (beauty-camera skin: softens and lifts skin-colored areas "
      "without finding faces), depth_blur (a portrait lens look), and for videos only trim, "
      "speed and mute. The same look adjustments work on videos too, on every frame. Pass "
      "preset (from list_presets) with an optional strength to apply a ready-made look instead "
      "of, or together with, ops. Returns a preview of the result (for a video, a sheet of "
      "moments from it): check it, and call again to refine."));
  router.add(plain_entry(
      "list_presets", kReadOnly,
      "List the ready-made looks (presets): id, what each does, the kind of photo it suits, "
      "and the adjustments it is made of. Apply one with apply_edits(preset, strength). Use it "
      "when the user asks for a mood or a filter rather than a specific fix.",
      &list_presets));
  // The limit of 50 and the four results shown are only words at this point and have to be kept in
  // step with the body by hand.
  router.add(entry<BatchEditArgs, &apply_edits_batch>(
      "apply_edits_batch", kNotDestructive,
      "Apply the same adjustments or preset to several photos at once: give asset_ids (at most "
      "50) or an album. Use it to give a set of photos one consistent look. Each photo is "
      "reported as applied or failed, and one image shows the first four results side by "
      "side; look at any other photo with get_photo. Do not use it for straighten or crop, "
      "which differ from photo to photo."));
  router.add(entry<TranscribeVideoArgs, &transcribe_video>(
      "transcribe_video", kReadOnly,
      "Write down what is said in a video, on the user's Mac (nothing is sent anywhere), and "
      "lay it out as subtitle lines in seconds of the edited video, ready for set_subtitles. "
      "Only the part kept by the trim is heard. Speech recognition makes mistakes: tidy the "
      "spelling, spacing and punctuation, fix a word only where the context makes the right "
      "one obvious, and never add words that were not said or change what was meant. An empty "
      "list means no speech was heard. It takes a few seconds, and the first time for a "
      "language its speech model may be downloaded."));
  router.add(entry<SetSubtitlesArgs, &set_subtitles>(
      "set_subtitles", kNotDestructive,
      "Put subtitles on a video: each line shows from its start to its end, at the bottom in "
      "white. Write only words the user gave you, asked for, or that transcribe_video heard; "
      "keep each line short, about 16 Korean characters or 30 Latin ones, and one or two lines "
      "on screen. Returns the video's contact sheet; check a moment with get_video_frame. The "
      "user can correct the words in the app."));
  router.add(entry<CopyEditsArgs, &copy_edits>(
      "copy_edits", kNotDestructive,
      "Give other photos and videos the same look as one already edited, from a photo to "
      "videos or the other way round: the source's tone, color and detail adjustments replace "
      "the targets' own. Straighten, crop, trim, speed and mute are not copied, so each keeps "
      "its own framing and timing. The source must have been edited: an unedited photo or "
      "video has no adjustments to copy and is refused, because copying it would only wipe out "
      "the targets' adjustments. To make something look like an unedited photo, compare them "
      "and adjust directly with apply_edits. Returns per-item results and one image of the "
      "first four."));
  // Has no arguments, so it returns the rules for every platform in one answer; draft_post's
  // platform is chosen afterwards.
  router.add(plain_entry(
      "get_publish_specs", kReadOnly,
      "What Instagram (feed, story, reel), YouTube Shorts, X and Threads accept: whether "
      "photos, videos or both; shapes, size, file weight, caption length, hashtag habits; and "
      "for videos the longest length, the size, and the part of the frame the platform's own "
      "buttons cover (safe_area). Read it before draft_post.",
      &get_publish_specs));
  // Carries no open-world hint, because the tool posts nothing: it only creates or updates a draft
  // that the user posts from the app.
  router.add(entry<DraftPostArgs, &draft_post>(
      "draft_post", kNotDestructive,
      "Get a photo or video ready to post on one platform: fit it to the platform's shape and "
      "attach a caption, hashtags and alt text; for a video also the part to post (clip) and "
      "the cover. Creates the draft for that photo or video and platform, or updates it; "
      "fields you leave out keep their current value. The photo's or video's own edits are "
      "not changed. Returns the draft and a preview as it will be posted (for a video, the "
      "cover and a sheet of moments with the covered edges darkened), plus warnings when words "
      "fall under the platform's buttons or outside a crop: check that nothing important is "
      "cut off. The user sees the draft in the app, can reword it and posts it themselves; "
      "this tool posts nothing. The video file itself is made in the app when the user takes "
      "the draft out."));
  router.add(entry<ListPostDraftsArgs, &list_post_drafts>(
      "list_post_drafts", kReadOnly,
      "List post drafts, most recently changed first: the platform, shape, caption, hashtags "
      "and alt text of each, and whether the user has taken it out of the app yet. Call it "
      "before changing a draft, since the user may have reworded it."));
  // Counts as not destructive because earlier versions stay in the history, where
  // revert_to_version can reach them.
  router.add(entry<AssetArgs, &reset_edits>(
      "reset_edits", kNotDestructive,
      "Remove all edits from a photo so it looks like the original again. Earlier versions "
      "stay in the history."));
  router.add(entry<AssetArgs, &analyze_photo>(
      "analyze_photo", kReadOnly,
      "Measure a photo as it currently looks and explain how it was shot. Returns a brightness "
      "histogram, how much is blown out or crushed, average brightness and saturation, any "
      "color cast, plain-language findings, and what the focal length, aperture, shutter speed "
      "and ISO did to the picture. Use it when the user asks what is wrong with a photo or how "
      "it was taken, when you are unsure what to fix, and to confirm an edit did not clip "
      "highlights or shadows."));
  router.add(entry<AssetArgs, &get_edit_history>(
      "get_edit_history", kReadOnly,
      "List every edit made to a photo, oldest first: version number, the note explaining it, "
      "and which adjustments it set or removed. Use it to answer what was done to a photo, or "
      "to find a version to go back to."));
  router.add(entry<RevertArgs, &revert_to_version>(
      "revert_to_version", kNotDestructive,
      "Make a photo look the way it did at an earlier version from get_edit_history. Use this "
      "when the user liked an earlier result better, instead of trying to undo adjustments one "
      "by one. The history is kept: going back is recorded as a new version. Returns a "
      "preview."));
  // Both export tools write new files and leave the original alone, hence not destructive; they
  // are not read-only, as a file is added to the user's folder.
  router.add(entry<ExportVideoArgs, &export_video>(
      "export_video", kNotDestructive,
      "Save the edited video as a new MP4 in the user's Pictures/Lumetto folder and return the "
      "file path: cut, timed and toned as edited, at most 1080p unless full_size. The original "
      "is never changed. Takes about as long as the video plays. Only call this when the user "
      "asks to save or export."));
  router.add(entry<ExportPhotoArgs, &export_photo>(
      "export_photo", kNotDestructive,
      "Save the edited photo at full resolution as a new JPEG in the user's Pictures/Lumetto "
      "folder and return the file path; with cutout=true, the subject alone on a transparent "
      "background as a PNG; with upscale 2 or 4, made that many times bigger (small photos "
      "only). The original file is never changed. Only call this when the user asks to save or "
      "export."));
  return router;
}

}  // namespace

// The function-local static is built by the first caller while other threads that arrive meanwhile
// wait for it. Should building throw, the next call tries again. Afterwards the router is only
// reachable as const, so threads can look tools up without a lock.
const ToolRouter& tool_router() {
  static const ToolRouter router = build_tool_router();
  return router;
}

}  // namespace lumetto::tools
