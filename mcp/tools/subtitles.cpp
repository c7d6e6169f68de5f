/*
 * Replaces the timed texts of a video with the given subtitle lines and saves the result as a new
 * version with a note. set_subtitles refuses a blank note, collects the characters that cannot be
 * drawn, and runs a job in which store_subtitles checks the times, rebuilds the text items and
 * applies them as one op. After a save the job tells the notifier, and the coroutine answers with
 * a look at the result, with a glyph warning in front if there is one. Undrawable characters do
 * not stop the save, while a line running too far past the end does.
 */
#include "mcp/tools/subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/json/write.h"
#include "core/edit/render/text_draw.h"
#include "core/library/assets.h"
#include "core/library/history.h"
#include "core/library/text_util.h"
#include "core/media/apply_ops.h"
#include "core/media/edited_video.h"
#include "mcp/blocking.h"
#include "mcp/notifier.h"
#include "mcp/tools/frame.h"
#include "mcp/tools/looks.h"

namespace lumetto::tools {
namespace {

// How far a subtitle may run past the edited video's end.
constexpr float kEndSlack = 0.05f;

// Only text, style and times vary between lines. Setting the times is also what marks an item as
// timed, so the next call to store_subtitles finds and removes it.
edit::TextItem subtitle_item(const SubtitleLine& line, edit::TextStyle style) {
  edit::TextItem item;
  item.text = std::string(library::trim_white_space(line.text));
  item.color = "#FFFFFF";
  item.x = 0.5f;
  item.y = 0.92f;
  item.size = 0.055f;
  item.anchor = edit::Anchor::Bottom;
  item.style = style;
  item.weight = edit::Weight::Bold;
  item.start = line.start;
  item.end = line.end;
  return item;
}

// The edited length with one decimal, halves away from zero.
std::string tenths_text(float seconds) {
  char text[32];
  // Rounded before printing because printf alone may round a half to the even digit: 12.25 gives
  // 12.3 here, but "%.1f" by itself would give 12.2.
  std::snprintf(text, sizeof text, "%.1f", std::round(static_cast<double>(seconds) * 10) / 10);
  return text;
}

// Ends are measured against the edited length, not the original's. For a video of 12.0 s a line
// ending at 12.04 passes and one ending at 12.1 is refused; the first such line ends the check.
CoreResult<void> check_lines(library::Library& library, const std::string& id,
                             const std::vector<SubtitleLine>& lines) {
  auto asset = library::asset_where(library, id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::photo) {
    return fail(error::InvalidEdit{"subtitles are for videos; put text on a photo with apply_edits"});
  }
  auto length = library::edited_length(library, id);
  if (!length) return fail(std::move(length).error());
  for (const SubtitleLine& line : lines) {
    if (line.end > *length + kEndSlack) {
      return fail(error::InvalidEdit{"a subtitle ends at " + lumetto::json::message_number(line.end) +
                                     "s but the edited video is " + tenths_text(*length) +
                                     "s long; times are seconds of the edited video"});
    }
  }
  return {};
}

// Titles shown throughout stay in their order; every timed item gives way to the lines.
CoreResult<library::SavedVersion> store_subtitles(library::Library& library, const std::string& id,
                                                  const std::vector<SubtitleLine>& lines,
                                                  edit::TextStyle style, const std::string& note) {
  // An empty list has no times to measure; it goes straight on and clears the timed items.
  if (!lines.empty()) LUMETTO_TRY(check_lines(library, id, lines));
  auto items = library::current_text_items(library, id);
  if (!items) return fail(std::move(items).error());
  // Has to run before the new lines are added, since they are timed as well and would be erased
  // with the old ones.
  std::erase_if(*items, [](const edit::TextItem& item) { return item.start || item.end; });
  for (const SubtitleLine& line : lines) items->push_back(subtitle_item(line, style));
  // The op holds the full list, kept titles first and the new lines after them.
  const std::vector<edit::EditOp> ops{edit::EditOp::Text{std::move(*items)}};
  return library::apply_ops(library, id, ops, note);
}

}  // namespace

boost::asio::awaitable<CallAnswer> set_subtitles(ToolCall call, SetSubtitlesArgs args) {
  std::string note(library::trim_white_space(args.note));
  if (note.empty()) {
    co_return text_result(std::string("note is required: say what the subtitles are for"));
  }
  std::vector<char32_t> undrawable;
  for (const SubtitleLine& line : args.lines) {
    // Read here because args.lines is moved into the job below and is no longer usable afterwards.
    std::vector<char32_t> found = text::undrawable_chars(line.text);
    undrawable.insert(undrawable.end(), found.begin(), found.end());
  }
  const server::Handles& handles = call.server.handles();
  // The id is copied, not moved, because result_look needs args.asset_id after the job. A missing
  // style becomes Shadow.
  auto job = [library = handles.library, notifier = handles.notifier, id = args.asset_id,
              lines = std::move(args.lines), style = args.style.value_or(edit::TextStyle::Shadow),
              note = std::move(note)]() -> CoreResult<library::SavedVersion> {
    auto saved = store_subtitles(*library, id, lines, style, note);
    // Told only after a successful save, since the message carries the new version's number.
    if (saved) notifier::tell(notifier, notifier::AssetChanged{id, saved->version});
    return saved;
  };
  auto saved = co_await run_blocking(*handles.blocking, std::move(job));
  if (!saved) co_return text_result(std::move(saved).error());
  ToolResult result = co_await result_look(handles, std::move(args.asset_id));
  if (auto warning = glyph_warning(std::move(undrawable))) {
    result.content.insert(result.content.begin(), TextBlock{std::move(*warning)});
  }
  co_return result;
}

}  // namespace lumetto::tools
