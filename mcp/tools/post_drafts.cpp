/*
 * Turns the arguments of the two post-draft tools into library calls run as blocking jobs, and
 * their results into JSON replies. Saving goes through a single job: the draft is stored,
 * listeners are told, and then the preview, a sheet for videos, the warnings and the placement's
 * limits are gathered into one outcome. The coroutine builds its reply from that outcome without
 * going back to the library. Listing only reads, and writes each draft with the same function as
 * saving, so both replies describe a draft alike.
 */
#include "mcp/tools/post_drafts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/edit/names.h"
#include "core/library/assets.h"
#include "core/publish/drafts/post_images.h"
#include "core/publish/drafts/warnings.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/notifier.h"
#include "mcp/tools/frame.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

constexpr std::uint32_t kPreviewSide = 1024;
// Fills the padding when a pad fit comes without a colour.
constexpr std::array<std::uint8_t, 3> kNearWhite{245, 245, 245};
// No argument read here sets a blur strength, so a blur fit made by this tool carries this amount.
constexpr float kBlurAmount = 60;
// Describes the order of the image blocks in a video's reply, so it has to change together with
// the order in which draft_reply appends them.
constexpr std::string_view kImages =
    "first the cover, then moments across the clip as posted; the darkened edges are covered "
    "by the platform's own buttons";

publish::Platform platform_of(Platform platform) {
  switch (platform) {
    case Platform::Instagram: return publish::Platform::instagram;
    case Platform::X: return publish::Platform::x;
    case Platform::Threads: return publish::Platform::threads;
    case Platform::Youtube: return publish::Platform::youtube;
  }
  // Reached only by a value outside the four cases above.
  return publish::Platform::instagram;
}

// A call without a placement means feed, whatever the platform; whether the two go together is not
// decided here.
publish::Placement placement_of(std::optional<Placement> placement) {
  switch (placement.value_or(Placement::Feed)) {
    case Placement::Feed: return publish::Placement::feed;
    case Placement::Story: return publish::Placement::story;
    case Placement::Reel: return publish::Placement::reel;
    case Placement::Short: return publish::Placement::short_;
  }
  return publish::Placement::feed;
}

// An explicit fit always replaces the stored one; without it a focus means crop and a colour
// pad, and nothing keeps the draft's fit.
std::optional<library::Fit> fit_of(const DraftPostArgs& args) {
  // The order of these tests settles mixed arguments. Focus and pad_color without a fit give a
  // crop, and the colour is dropped; an explicit pad with a focus stays a pad, and the focus is
  // ignored.
  const std::optional<FitKind> kind =
      args.fit ? args.fit
               : args.focus ? std::optional(FitKind::Crop)
                            : args.pad_color ? std::optional(FitKind::Pad) : std::nullopt;
  if (!kind) return std::nullopt;
  switch (*kind) {
    // Without a focus the crop is centred, at half the width and half the height.
    case FitKind::Crop: return library::CropFit{args.focus.value_or(std::array{0.5f, 0.5f})};
    case FitKind::Pad: return library::PadFit{args.pad_color.value_or(kNearWhite)};
    case FitKind::Blur: return library::BlurFit{kBlurAmount};
  }
  return std::nullopt;
}

// Takes the arguments by reference because it moves the caption, hashtags and alt text out of
// them. The asset id is left alone, so the caller may copy it before or after this call.
publish::PostWords words_of(DraftPostArgs& args) {
  publish::PostWords words;
  words.aspect = args.aspect;
  words.fit = fit_of(args);
  if (args.clip) words.clip = publish::Clip{(*args.clip)[0], (*args.clip)[1]};
  words.cover_at = args.cover_at;
  words.caption = std::move(args.caption);
  words.hashtags = std::move(args.hashtags);
  words.alt_text = std::move(args.alt_text);
  return words;
}

// Missing text becomes a JSON null, which keeps the key in the reply.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// Everything the reply needs, collected inside the job so that no library work is left for the
// coroutine.
struct DraftOutcome {
  publish::PostDraft draft;
  std::optional<std::string> replaced_caption;
  std::vector<std::uint8_t> preview;
  std::optional<publish::VideoSheet> sheet;
  std::vector<std::string> warnings;
  std::uint32_t caption_limit = 0;
  std::string note;
};

// Runs once the draft is stored and stops at the first step that fails. The caller then gets that
// error in place of a reply, but the draft stays saved, because nothing here undoes it.
CoreResult<DraftOutcome> finish_draft(library::Library& library, publish::SavedDraft saved) {
  DraftOutcome out;
  // Moved first, since every later step reads the draft's id, asset, platform or placement from
  // out.
  out.draft = std::move(saved.draft);
  out.replaced_caption = std::move(saved.replaced_caption);
  auto preview = publish::post_preview_jpeg(library, out.draft.id, kPreviewSide);
  if (!preview) return fail(std::move(preview).error());
  out.preview = std::move(*preview);
  auto asset = library::asset_where(library, out.draft.asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  // A photo leaves sheet empty, and draft_reply takes that as the sign to omit the sheet's keys
  // and its image.
  if (asset->kind == library::Kind::video) {
    auto sheet = publish::post_video_sheet(library, out.draft.id);
    if (!sheet) return fail(std::move(sheet).error());
    out.sheet = std::move(*sheet);
  }
  auto warnings = publish::post_warnings(library, out.draft.id);
  if (!warnings) return fail(std::move(warnings).error());
  out.warnings = std::move(*warnings);
  auto spec = publish::spec_for(out.draft.platform, out.draft.placement);
  if (!spec) return fail(std::move(spec).error());
  out.caption_limit = spec->caption_limit;
  out.note = std::move(spec->note);
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For "é",
// stored as C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not, giving 1. An emoji
// joined from several code points counts once for each of them.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

ToolResult draft_reply(DraftOutcome& outcome) {
  const std::string posted =
      publish::text_as_posted(outcome.draft.body.caption, outcome.draft.body.hashtags);
  json reply = json::object();
  reply["draft"] = write_post_draft(outcome.draft);
  reply["text_as_posted"] = posted;
  // Measured on the caption and hashtags together, since that whole text is what gets posted.
  reply["characters"] = code_points(posted);
  reply["caption_limit"] = outcome.caption_limit;
  reply["platform_note"] = outcome.note;
  // This key and the ones below appear only when there is something to tell, unlike the draft's
  // own optional fields, which are written as null.
  if (outcome.replaced_caption) reply["replaced_caption"] = *outcome.replaced_caption;
  if (!outcome.warnings.empty()) reply["warnings"] = outcome.warnings;
  if (outcome.sheet) {
    reply["images"] = kImages;
    reply["sheet_times"] = outcome.sheet->times;
  }
  ToolResult result = success_result(mcp_encode::reply_text(reply));
  // The blocks go out as text, then preview, then sheet; kImages relies on the cover coming before
  // the moments.
  result.content.push_back(
      ImageBlock{std::string(outcome.preview.begin(), outcome.preview.end()), "image/jpeg"});
  if (outcome.sheet) {
    const std::vector<std::uint8_t>& jpeg = outcome.sheet->jpeg;
    result.content.push_back(ImageBlock{std::string(jpeg.begin(), jpeg.end()), "image/jpeg"});
  }
  return result;
}

}  // namespace

// Writes the fit as a name plus the one setting that belongs to it. A missing clip, cover time or
// preparation time is written as null, so a reader can tell unset from zero.
json write_post_draft(const publish::PostDraft& draft) {
  const publish::Body& body = draft.body;
  json out = json::object();
  out["id"] = draft.id;
  out["asset_id"] = draft.asset_id;
  out["platform"] = publish::platform_name(draft.platform);
  out["placement"] = publish::placement_name(draft.placement);
  out["aspect"] = edit::name_of(body.aspect);
  if (const auto* crop = std::get_if<library::CropFit>(&body.fit)) {
    out["fit"] = "crop";
    out["focus"] = {widened(crop->focus[0]), widened(crop->focus[1])};
  } else if (const auto* pad = std::get_if<library::PadFit>(&body.fit)) {
    out["fit"] = "pad";
    out["color"] = {pad->color[0], pad->color[1], pad->color[2]};
  } else {
    out["fit"] = "blur";
    // The last branch assumes a blur: std::get throws if the variant holds anything else, so a new
    // kind of fit needs its own branch above.
    out["amount"] = widened(std::get<library::BlurFit>(body.fit).amount);
  }
  out["caption"] = body.caption;
  out["hashtags"] = body.hashtags;
  out["alt_text"] = body.alt_text;
  // Each inner list is a pair that starts with a string, so the JSON library builds an object
  // here, whereas the plain number lists for focus and color become arrays.
  out["clip"] = body.clip ? json{{"start", widened(body.clip->start)},
                                 {"end", widened(body.clip->end)}}
                          : json();
  out["cover_at"] = body.cover_at ? widened(*body.cover_at) : json();
  out["created_at"] = draft.created_at;
  out["updated_at"] = draft.updated_at;
  out["prepared_at"] = optional_text(draft.prepared_at);
  return out;
}

// The job captures its own copies of the library and notifier handles and owns the words, so it
// does not lean on this coroutine's arguments while it runs.
boost::asio::awaitable<CallAnswer> draft_post(ToolCall call, DraftPostArgs args) {
  const server::Handles& handles = call.server.handles();
  const publish::Platform platform = platform_of(args.platform);
  const publish::Placement placement = placement_of(args.placement);
  // A stored draft is announced, by the job, even when a later step failed.
  auto job = [library = handles.library, notifier = handles.notifier, id = args.asset_id,
              platform, placement, words = words_of(args)]() -> CoreResult<DraftOutcome> {
    auto saved = publish::save_draft(*library, id, platform, placement, words);
    if (!saved) return fail(std::move(saved).error());
    notifier::tell(notifier, notifier::PostsChanged{});
    return finish_draft(*library, std::move(*saved));
  };
  auto done = co_await run_blocking(*handles.blocking, std::move(job));
  if (!done) co_return text_result(std::move(done).error());
  co_return draft_reply(*done);
}

boost::asio::awaitable<CallAnswer> list_post_drafts(ToolCall call, ListPostDraftsArgs args) {
  const server::Handles& handles = call.server.handles();
  auto job = [library = handles.library, id = std::move(args.asset_id)] {
    // The view points into the id captured by the job, which outlives this call. Without an asset
    // id, list_posts gets no asset to filter by.
    return publish::list_posts(*library, id ? std::optional<std::string_view>(*id) : std::nullopt);
  };
  auto drafts = co_await run_blocking(*handles.blocking, std::move(job));
  if (!drafts) co_return text_result(std::move(drafts).error());
  // Starting from an explicit array makes an empty result read as [] and not null.
  json list = json::array();
  for (const publish::PostDraft& draft : *drafts) list.push_back(write_post_draft(draft));
  co_return success_result(mcp_encode::reply_text(json{{"drafts", std::move(list)}}));
}

}  // namespace lumetto::tools
