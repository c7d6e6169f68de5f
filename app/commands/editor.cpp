/*
 * Serves the editor's window commands: presets, stored recipes and their versions, text edits, and
 * JPEG renders of drafts and video frames. The asynchronous commands read their arguments first,
 * then hand a job to tools::run_blocking and turn its result into JSON, bytes or a failure text.
 * Drafts pass library::check_recipe before they are compared, saved or rendered. Commands that
 * store a version announce it only after their job has succeeded. proposed_adjustments needs no
 * library: it turns image measurements into rounded edit operations, which auto_adjustments sends
 * back without storing them.
 */
#include "app/commands/editor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "app/encode.h"
#include "base/json/error.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "core/edit/merge.h"
#include "core/edit/presets.h"
#include "core/edit/recipe_writer.h"
#include "core/edit/render/resample.h"
#include "core/library/assets.h"
#include "core/library/history.h"
#include "core/library/jpeg_encode.h"
#include "core/library/text_util.h"
#include "core/library/versions.h"
#include "core/media/apply_ops.h"
#include "core/media/edited_video.h"
#include "core/media/previews.h"
#include "core/video/frames.h"
#include "mcp/decode.h"
#include "mcp/notifier.h"

namespace lumetto::commands {
namespace {

using edit::EditOp;
using library::Library;

constexpr int kDraftQuality = 82;
constexpr int kStripQuality = 80;
// A fixed size, so the proposed adjustments do not depend on the size of any preview in the
// window.
constexpr std::uint32_t kAnalysisSize = 1024;

// The failure of a core call, as the command answers it.
Answer failed(const CoreError& error) { return fail(error::core_error_text(error)); }

// Emits asset-changed; a failed delivery never fails the command.
void announce_version(const Call& call, std::string_view asset_id, std::uint32_t version) {
  // The sink reports success whatever emit does. By the time it runs the version is already
  // stored, so a failure here could not undo the edit anyway.
  const notifier::EventSink sink = [app = call.app](std::string_view event,
                                                    std::string_view payload) {
    app->emit(event, payload);
    return Result<void, std::string>{};
  };
  (void)emit_asset_changed(sink, asset_id, version);
}

// A size out of range is moved to the nearest limit instead of being refused: 0 becomes
// kMinPreviewSize.
std::uint32_t clamp_size(std::uint32_t size) {
  return std::clamp(size, library::kMinPreviewSize, library::kMaxPreviewSize);
}

// Halves away from zero.
double rounded(double v) { return std::round(v); }

// ---- inline commands ----

Answer list_presets(Call&) {
  // The array is built by appending to one string. write_string quotes and escapes the texts, and
  // the comma goes before each preset but the first, so no trailing comma can appear.
  std::string out = "[";
  bool first = true;
  for (const presets::Preset& preset : presets::builtin_presets()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    json::write_string(out, preset.id);
    out += ",\"name\":";
    json::write_string(out, preset.name);
    out += ",\"description\":";
    json::write_string(out, preset.description);
    out += ",\"best_for\":";
    json::write_string(out, preset.best_for);
    out += ",\"ops\":";
    app_encode::write_edit_ops_json(out, preset.ops);
    out += '}';
  }
  out += ']';
  return json_reply(std::move(out));
}

// Runs inline, without the pool. The scaled operations only go back to the window; no asset is
// involved and nothing is stored.
Answer preset_ops(Call& call) {
  auto id = string_arg(call, "id");
  if (!id) return fail(std::move(id).error());
  auto strength = f32_arg(call, "strength");
  if (!strength) return fail(std::move(strength).error());
  auto preset = presets::find_preset(*id);
  if (!preset) return failed(preset.error());
  auto scaled = presets::scale_preset(preset->ops, *strength);
  if (!scaled) return failed(scaled.error());
  return json_reply(app_encode::edit_ops_to_json_string(std::move(*scaled)));
}

// ---- recipes and versions ----

boost::asio::awaitable<Answer> current_recipe(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  // The job holds its own copies of the library handle and the id, so it refers to nothing in this
  // coroutine's frame. The other jobs in the editor commands are built the same way.
  auto job = [library = call.state->library, id = *id] {
        return library::live_recipe(*library, id);
      };
  auto recipe = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!recipe) co_return fail(std::move(recipe).error());
  co_return json_reply(recipe::recipe_to_json(*recipe));
}

// Whether two op lists hold the same operations in any order.
bool same_ops(std::vector<EditOp> a, std::vector<EditOp> b) {
  // Besides saving the sorts, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  // Both lists were taken by value, so sorting leaves the caller's order alone; save_draft_job
  // still stores its own list after the comparison.
  recipe::sort_ops(a);
  recipe::sort_ops(b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!recipe::op_eq(a[i], b[i])) return false;
  }
  return true;
}

// The version stored, or none when the draft equals the current recipe.
CoreResult<std::optional<std::uint32_t>> save_draft_job(Library& library, const std::string& id,
                                                        const std::vector<EditOp>& draft,
                                                        const std::string& note) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  // The checked list, not the draft as it was sent, is both compared and saved. A draft that
  // differs only in what the check normalises therefore makes no new version.
  auto normalised = library::check_recipe(library, *asset, draft);
  if (!normalised) return fail(std::move(normalised).error());
  // Compared and saved under the edit lock: "equal" means equal to what is stored now.
  auto lock = library.lock_edit(id);
  auto current = library::live_recipe(library, id);
  if (!current) return fail(std::move(current).error());
  // An empty optional is a success: nothing had to be stored.
  if (same_ops(*normalised, current->ops)) return std::optional<std::uint32_t>();
  // The lock is held until the function returns, so another holder of this id's edit lock cannot
  // store a version between the comparison and this save.
  auto saved = library::save_version(library, id, edit::Recipe{std::move(*normalised)}, note);
  if (!saved) return fail(std::move(saved).error());
  return std::optional<std::uint32_t>(saved->version);
}

boost::asio::awaitable<Answer> save_draft(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto note = string_arg(call, "note");
  if (!note) co_return fail(std::move(note).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   note = *note] { return save_draft_job(*library, id, ops, note); };
  auto stored = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!stored) co_return fail(std::move(stored).error());
  // The outer result tells whether the job failed, the inner optional whether a version was
  // stored. The window gets false for an unchanged draft, and no event is sent because no version
  // number exists to announce.
  if (!*stored) co_return json_reply(std::string("false"));
  announce_version(call, *id, **stored);
  co_return json_reply(std::string("true"));
}

// The recipe with the text of item `index` replaced, checked as any applied edit.
CoreResult<edit::Recipe> with_text(Library& library, const library::Asset& asset,
                                   const edit::Recipe& current, std::uint64_t index,
                                   const std::string& text) {
  // Items come from the first Text operation in the recipe. Without one the list stays empty, and
  // the range check below refuses any index.
  std::vector<edit::TextItem> items;
  for (const EditOp& op : current.ops) {
    if (const auto* found = op.get_if<EditOp::Text>()) {
      items = found->items;
      break;
    }
  }
  // Indexes start at 0: with two items, 0 and 1 pass and 2 is refused. The comparison has to come
  // before items[index] is written.
  if (index >= items.size()) {
    return fail(error::InvalidEdit{"there is no text number " + std::to_string(index) +
                                   " on this picture"});
  }
  items[index].text = text;
  // The merge takes whole operations, so the full item list goes in, with the one text changed and
  // the other items as they were.
  auto merged = recipe::merge_ops(current, {EditOp{EditOp::Text{std::move(items)}}});
  if (!merged) return fail(std::move(merged).error());
  // Has to run before the next step, which moves the merged operations away.
  LUMETTO_TRY(library::check_kind(library, asset, merged->ops));
  auto resolved = library::resolve_targets(library, asset, std::move(merged->ops));
  if (!resolved) return fail(std::move(resolved).error());
  return edit::Recipe{std::move(*resolved)};
}

// A whole number of at least 0 (u64: an index may be sent larger than any list).
ArgResult<std::uint64_t> index_arg(Call& call, std::string_view key) {
  auto value = json_arg(call, key);
  if (!value) return fail(std::move(value).error());
  // nlohmann::json stores a parsed whole number without a minus sign as unsigned, up to the u64
  // limit. The signed branch below takes a non-negative value that was stored as signed, such as a
  // parsed -0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Noted now because the value is moved away before the kind of error is chosen.
  const bool integer = value->is_number_integer();
  if (integer && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Only refused values get this far, and they are converted so that the error can describe what
  // was found. For example, -1 is reported as an invalid value, while 1.5 or a string is reported
  // as an invalid type.
  auto content = mcp_decode::content_from_value(std::move(*value));
  if (!content) return fail(invalid_args(call.name, key, content.error().message));
  const std::string found = json::describe(*content, json::kCommand);
  // A negative integer is a value out of range; anything else is of the wrong type.
  const json::Error error =
      integer ? json::invalid_value(found, "u64") : json::invalid_type(found, "u64");
  return fail(invalid_args(call.name, key, error.message));
}

boost::asio::awaitable<Answer> update_text(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto index = index_arg(call, "index");
  if (!index) co_return fail(std::move(index).error());
  auto text = string_arg(call, "text");
  if (!text) co_return fail(std::move(text).error());
  // The trimmed text is used for both the note and the picture. Text made only of white space
  // becomes an empty string and is passed on as one.
  std::string trimmed(library::trim_white_space(*text));
  // Built before the job is made, because the job's capture moves trimmed away.
  std::string note = "글자를 \"" + trimmed + "\"(으)로 고쳤어요.";
  auto job = [library = call.state->library, id = *id, index = *index,
                   trimmed = std::move(trimmed), note = std::move(note)] {
        // The text is replaced in the recipe that edit_recipe hands over, not in one read earlier
        // by the command. The inner lambda refers to the job's own members, which outlive this
        // call.
        return library::edit_recipe(
            *library, id,
            [&](const library::Asset& asset, edit::Recipe current) {
              return with_text(*library, asset, current, index, trimmed);
            },
            note);
      };
  auto saved = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!saved) co_return fail(std::move(saved).error());
  announce_version(call, *id, saved->version);
  co_return null_reply();
}

boost::asio::awaitable<Answer> text_items(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        return library::current_text_items(*library, id);
      };
  auto items = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!items) co_return fail(std::move(items).error());
  std::string out;
  app_encode::write_text_item_json(*items, out);
  co_return json_reply(std::move(out));
}

boost::asio::awaitable<Answer> revert_to_version(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto version = u32_arg(call, "version");
  if (!version) co_return fail(std::move(version).error());
  // Version 0 stands for the original and gets its own note; another number, such as 3, is written
  // into the note.
  std::string note = *version == 0 ? std::string("원본으로 되돌렸어요.")
                                   : std::to_string(*version) + "번째 편집으로 되돌렸어요.";
  auto job = [library = call.state->library, id = *id, version = *version,
                   note = std::move(note)] {
        // A revert goes through edit_recipe like other edits: the lambda ignores the current
        // recipe and returns the one at the requested version. If that recipe cannot be read, the
        // failure ends the edit. The version announced afterwards is the one edit_recipe reports,
        // not the number asked for.
        return library::edit_recipe(
            *library, id,
            [&](const library::Asset&, edit::Recipe) {
              return library::recipe_at_version(*library, id, version);
            },
            note);
      };
  auto saved = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!saved) co_return fail(std::move(saved).error());
  announce_version(call, *id, saved->version);
  co_return null_reply();
}

boost::asio::awaitable<Answer> edit_history(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        return library::edit_history(*library, id);
      };
  auto history = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!history) co_return fail(std::move(history).error());
  // An asset without entries is answered with an empty array, not a failure.
  std::string out = "[";
  for (std::size_t i = 0; i < history->size(); ++i) {
    if (i > 0) out += ',';
    out += library::history_entry_json((*history)[i]);
  }
  out += ']';
  co_return json_reply(std::move(out));
}

// ---- draft renders ----

CoreResult<std::vector<std::uint8_t>> render_draft_job(Library& library, const std::string& id,
                                                       const std::vector<EditOp>& draft,
                                                       std::uint32_t size) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto ops = library::check_recipe(library, *asset, draft);
  if (!ops) return fail(std::move(ops).error());
  // The picture is made from the operations in the call, so an unsaved draft can be shown; no
  // version is written and no edit lock is taken.
  auto picture = library::render_asset(library, *asset, edit::Recipe{std::move(*ops)},
                                       clamp_size(size));
  if (!picture) return fail(std::move(picture).error());
  return library::encode_jpeg(*picture, kDraftQuality);
}

boost::asio::awaitable<Answer> render_draft(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto size = u32_arg(call, "size");
  if (!size) co_return fail(std::move(size).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   size = *size] { return render_draft_job(*library, id, ops, size); };
  auto jpeg = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!jpeg) co_return fail(std::move(jpeg).error());
  // The JPEG goes back as raw bytes, not wrapped in JSON.
  co_return bytes_reply(std::move(*jpeg));
}

CoreResult<std::vector<std::uint8_t>> render_frame_job(Library& library, const std::string& id,
                                                       const std::vector<EditOp>& draft, float at,
                                                       std::uint32_t size) {
  // The lookup differs from render_draft_job: video_asset is used because the steps below need a
  // video to take a frame from.
  auto asset = library::video_asset(library, id);
  if (!asset) return fail(std::move(asset).error());
  auto ops = library::check_recipe(library, *asset, draft);
  if (!ops) return fail(std::move(ops).error());
  auto frame = library::render_video_frame(library, *asset, edit::Recipe{std::move(*ops)},
                                           clamp_size(size), at);
  if (!frame) return fail(std::move(frame).error());
  return library::encode_jpeg(frame->picture, kDraftQuality);
}

boost::asio::awaitable<Answer> render_draft_frame(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto recipe = app_decode::recipe_command_arg(call.name, "recipe", call.body);
  if (!recipe) co_return fail(std::move(recipe).error());
  auto at = f32_arg(call, "at");
  if (!at) co_return fail(std::move(at).error());
  auto size = u32_arg(call, "size");
  if (!size) co_return fail(std::move(size).error());
  auto job = [library = call.state->library, id = *id, ops = std::move(recipe->ops),
                   at = *at, size = *size] { return render_frame_job(*library, id, ops, at, size); };
  auto jpeg = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!jpeg) co_return fail(std::move(jpeg).error());
  co_return bytes_reply(std::move(*jpeg));
}

// Tile width over strip height at most (32:9 panoramic video is 3.6).
constexpr std::uint32_t kWidestTile = 4;

// Cuts the video into count equal parts, reads the frame at the middle of each part and lays the
// frames side by side, left to right in time order, in one JPEG.
CoreResult<std::vector<std::uint8_t>> video_strip_job(Library& library, const std::string& id,
                                                      std::uint32_t count, std::uint32_t height) {
  auto asset = library::video_asset(library, id);
  if (!asset) return fail(std::move(asset).error());
  // count divides the frame times below, so the lower limit also rules out a division by zero. The
  // upper limit bounds the number of frame reads in one call to 24.
  count = std::clamp<std::uint32_t>(count, 2, 24);
  auto opened = video::open_video(library.root(), asset->id, asset->path);
  if (!opened) return fail(std::move(opened).error());
  height = std::clamp<std::uint32_t>(height, 24, 240);
  const video::MediaInfo& info = opened->info;
  // A reported height of 0 is replaced by 1 to keep the division defined; the width limit then
  // caps the very wide tile that results.
  const double h = info.height == 0 ? 1.0 : static_cast<double>(info.height);
  // The stream's own size is outside input: a 16384 x 16 stream would ask for a strip of
  // gigabytes, so a tile is never wider than the widest frame shape a camera makes.
  const auto tile = static_cast<std::uint32_t>(std::min<double>(
      rounded(height * static_cast<double>(info.width) / h), static_cast<double>(height) * kWidestTile));
  // A 0-wide strip is no picture the window could show.
  if (tile == 0) return fail(error::Video{"this video reports no width: " + asset->path});
  // A 1920 x 1080 video at height 60 gives tiles 107 wide (106.67 rounded), so ten tiles make a
  // strip of 1070 x 60. At the limits, 24 tiles of 960 x 240 need about 16.6 million bytes at
  // three bytes a pixel.
  render::RgbImage strip(tile * count, height);
  const double duration = static_cast<double>(info.duration_ms) / 1000.0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The half step aims at the middle of each part: 10 seconds in 4 parts gives 1.25, 3.75, 6.25
    // and 8.75. The exact end of a video, where there may be no frame left to read, is not asked
    // for unless the duration is 0.
    const double at = duration * (i + 0.5) / count;
    auto frame = video::read_frame(opened->tools.ffmpeg, opened->source, info,
                                   std::max(tile, height), at);
    // One unreadable frame fails the whole strip, so the window does not get a strip with gaps.
    if (!frame) return fail(std::move(frame).error());
    // Brings the frame to exactly tile x height, whatever size was read. The row copies below rely
    // on that: a smaller frame would be read past its end.
    const render::RgbImage fitted = render::resize(*frame, tile, height, render::Filter::triangle);
    for (std::uint32_t y = 0; y < height; ++y) {
      // Copied row by row, because a strip row is count tiles long. With tiles of 107, tile 2
      // starts 2 * 107 * 3 = 642 bytes into each row. The std::size_t operands make the products
      // in that type rather than in 32 bits.
      std::memcpy(strip.row(y) + std::size_t{i} * tile * 3, fitted.row(y), std::size_t{tile} * 3);
    }
  }
  return library::encode_jpeg(strip, kStripQuality);
}

boost::asio::awaitable<Answer> video_strip(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto count = u32_arg(call, "count");
  if (!count) co_return fail(std::move(count).error());
  auto height = u32_arg(call, "height");
  if (!height) co_return fail(std::move(height).error());
  auto job = [library = call.state->library, id = *id, count = *count, height = *height] {
        return video_strip_job(*library, id, count, height);
      };
  auto jpeg = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!jpeg) co_return fail(std::move(jpeg).error());
  co_return bytes_reply(std::move(*jpeg));
}

// Operations that frame the picture or choose the part of a video, not its look.
bool frames_only(const EditOp& op) {
  // auto_adjustments_job keeps just these operations for its analysis. A new framing operation has
  // to be added here, or the analysis would measure the picture without it.
  return op.get_if<EditOp::Rotate>() || op.get_if<EditOp::Flip>() ||
         op.get_if<EditOp::Straighten>() || op.get_if<EditOp::Crop>() ||
         op.get_if<EditOp::Trim>() || op.get_if<EditOp::Speed>() || op.get_if<EditOp::Mute>();
}

CoreResult<std::string> auto_adjustments_job(Library& library, const std::string& id) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  auto current = library::latest_recipe(library, id);
  if (!current) return fail(std::move(current).error());
  // The analysis sees the picture as it is framed now, so parts that were cropped away do not
  // count. Light and colour operations are left out, since measuring an already adjusted picture
  // would make the proposal depend on earlier adjustments.
  edit::Recipe framing;
  std::copy_if(current->ops.begin(), current->ops.end(), std::back_inserter(framing.ops),
               frames_only);
  auto picture = library::render_asset(library, *asset, framing, kAnalysisSize);
  if (!picture) return fail(std::move(picture).error());
  return app_encode::edit_ops_to_json_string(
      proposed_adjustments(analyze::analyze_image(*picture)));
}

boost::asio::awaitable<Answer> auto_adjustments(Call call) {
  auto id = string_arg(call, "id");
  if (!id) co_return fail(std::move(id).error());
  auto job = [library = call.state->library, id = *id] {
        return auto_adjustments_job(*library, id);
      };
  auto ops = co_await tools::run_blocking(*call.pool, std::move(job));
  if (!ops) co_return fail(std::move(ops).error());
  co_return json_reply(std::move(*ops));
}

}  // namespace

// Each block below adds at most one operation when its measurement passes a threshold, so a
// balanced picture yields an empty list. Values are rounded to steps: 0.05 for exposure, 5 for
// highlights, whites and blacks, and 1 for temperature and tint.
std::vector<EditOp> proposed_adjustments(const analyze::PhotoAnalysis& a) {
  std::vector<EditOp> ops;
  // The floor of 1 keeps the division and the logarithm finite for a black picture, which then
  // gets the full exposure of 1.2.
  const double m = std::max<double>(a.mean_brightness, 1.0);
  // Brightness 45 is the neutral point. For a mean of 30, 0.8 * log2(1.5) is about 0.468, which is
  // 9.36 steps of 0.05 and rounds to 0.45. A mean of 90 gives -0.8.
  const double ev = rounded(std::clamp(0.8 * std::log2(45.0 / m), -1.2, 1.2) / 0.05) * 0.05;
  // Corrections of one or two steps are dropped: a mean of 42 comes to 0.10 and is left out, while
  // 40 comes to 0.15 and is kept.
  if (std::fabs(ev) >= 0.15) ops.push_back(EditOp::Exposure{static_cast<float>(ev)});
  if (a.clipped_highlights_pct > 1) {
    // With 4 percent clipped, 24 rounds to 25 and the result is -25. With 2 percent, 12 is raised
    // to the minimum of 15; from about 8.3 percent on, the limit of 50 holds.
    const double v = std::clamp(6.0 * a.clipped_highlights_pct, 15.0, 50.0);
    ops.push_back(EditOp::Highlights{static_cast<float>(-5 * rounded(v / 5))});
  }
  // The second condition catches a dark picture whose shadows are deep but hardly clipped. The
  // amount is fixed at 25 in either case.
  if (a.clipped_shadows_pct > 2 || (m < 40 && a.dark_point < 6)) {
    ops.push_back(EditOp::Shadows{25});
  }
  if (a.bright_point < 85) {
    // The distance is taken from 90, not from the threshold of 85, so the first proposal is
    // already a full step of 5. A bright point of 80 gives 12, which rounds to 10; low values stop
    // at 30.
    const double v = std::clamp((90.0 - a.bright_point) * 1.2, 0.0, 30.0);
    const double whites = 5 * rounded(v / 5);
    if (whites > 0) ops.push_back(EditOp::Whites{static_cast<float>(whites)});
  }
  if (a.dark_point > 12) {
    // Mirrors the whites at the dark end, measured from 8. A dark point of 16 gives 12, which
    // rounds to 10 and is stored as -10, because blacks are lowered.
    const double v = std::clamp((a.dark_point - 8.0) * 1.5, 0.0, 25.0);
    const double blacks = 5 * rounded(v / 5);
    if (blacks > 0) ops.push_back(EditOp::Blacks{static_cast<float>(-blacks)});
  }
  if (a.color_cast && std::fabs(a.color_cast->warm_cool) > 3) {
    // The negative factor pushes against the cast. A warm_cool of 4 gives -10, and 5 gives -12.5,
    // which rounds away from zero to -13. The limit of 30 is reached at a cast of 12.
    const double t = rounded(std::clamp(-2.5 * a.color_cast->warm_cool, -30.0, 30.0));
    ops.push_back(EditOp::Temperature{static_cast<float>(t)});
  }
  if (a.color_cast && std::fabs(a.color_cast->magenta_green) > 3) {
    // Same rule as for temperature, with a tighter limit: a magenta_green of 6 gives -15, and from
    // 10 on the result stays at -25.
    const double t = rounded(std::clamp(-2.5 * a.color_cast->magenta_green, -25.0, 25.0));
    ops.push_back(EditOp::Tint{static_cast<float>(t)});
  }
  // A fixed amount, not scaled by how far the saturation lies below 18.
  if (a.mean_saturation < 18) ops.push_back(EditOp::Vibrance{15});
  return ops;
}

void register_editor(Registry& registry) {
  // A failed add is kept in the registry, which start-up reports.
  (void)registry.add("list_presets", list_presets);
  (void)registry.add("preset_ops", preset_ops);
  (void)registry.add("current_recipe", current_recipe);
  (void)registry.add("save_draft", save_draft);
  (void)registry.add("update_text", update_text);
  (void)registry.add("text_items", text_items);
  (void)registry.add("revert_to_version", revert_to_version);
  (void)registry.add("edit_history", edit_history);
  (void)registry.add("render_draft", render_draft);
  (void)registry.add("render_draft_frame", render_draft_frame);
  (void)registry.add("video_strip", video_strip);
  (void)registry.add("auto_adjustments", auto_adjustments);
}

}  // namespace lumetto::commands
