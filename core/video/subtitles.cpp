/*
 * Turns heard segments into subtitle lines on the edited timeline. next_word takes segments off
 * the front, drops those outside the trim and maps the rest through trim and speed; subtitle_lines
 * collects them into a group until a pause, a sentence end or a limit makes flush_line write it
 * out. A second pass then adjusts the ends against the next line's start, rounds the times and
 * removes lines with no length left. Segments have to come in order of time, because each one is
 * compared only with the group before it.
 */
#include "core/video/subtitles.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace lumetto::transcribe {
namespace {

// All in seconds but kMaxWidth, which is in the units of width_of: 16 holds 32 ASCII characters or
// 16 others.
constexpr float kPause = 0.4f;
constexpr float kMaxWidth = 16;
constexpr float kMaxLength = 3.5f;
constexpr float kMinShown = 0.8f;
constexpr float kSnapGap = 0.15f;

// Calls `each(code point)` for every character; an invalid byte reads as U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i on by at least one byte, even over ill-formed input, so the loop ends
    // without a step of its own. It gives a negative c for such input.
    U8_NEXT(bytes, i, length, c);
    each(c < 0 ? UChar32{0xFFFD} : c);
  }
}

bool is_letter_or_digit(UChar32 c) {
  // Alphabetic does not cover decimal digits or signs such as a superscript two, hence the number
  // categories below.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Seconds it takes to say the text.
float speaking_time(std::string_view text) {
  float seconds = 0;
  for_each_char(text, [&](UChar32 c) {
    if (c < 128) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) seconds += 0.07f;
    } else if (is_letter_or_digit(c)) {
      seconds += 0.17f;
    }
  });
  return std::max(seconds, 0.25f);
}

// Counts code points, not glyphs, so a combining mark outside ASCII also adds 1.
float width_of(std::string_view text) {
  float width = 0;
  for_each_char(text, [&](UChar32 c) { width += c < 128 ? 0.5f : 1.0f; });
  return width;
}

bool ends_sentence(std::string_view text) {
  // Drop trailing white space (Unicode's White_Space), then look at the last character.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      end = i;
      continue;
    }
    // An ill-formed byte gives a negative c and ends here as false, as does a closing quote after
    // a full stop. The coded cases are the ellipsis, the ideographic full stop and the fullwidth
    // exclamation and question marks.
    switch (c) {
      case '.': case '!': case '?': case 0x2026: case 0x3002: case 0xFF01: case 0xFF1F:
        return true;
      default:
        return false;
    }
  }
  return false;
}

float to_hundredths(float seconds) { return std::round(seconds * 100.0f) / 100.0f; }

}  // namespace

std::optional<TimedWord> next_word(std::span<const Heard>& remaining, const Timing& timing,
                                   float edited_length) {
  const float trim_end = timing.trim_end.value_or(INFINITY);
  // Clamping pulls a segment that straddles a trim edge to that edge. The speed must be above
  // zero.
  auto place = [&](float t) {
    return std::clamp((t - timing.trim_start) / timing.speed, 0.0f, edited_length);
  };
  while (!remaining.empty()) {
    const Heard& heard = remaining.front();
    remaining = remaining.subspan(1);
    if (!(heard.end > timing.trim_start)) continue;
    const float estimate = speaking_time(heard.text);
    // A long stretch of sound with few words: the words come at its end.
    const float spoken = heard.end - heard.start > estimate + 0.35f ? heard.end - estimate : heard.start;
    // Tests the estimated start, not the heard one: a segment that begins before the trim end but
    // is judged to be said after it is dropped.
    if (!(spoken < trim_end)) continue;
    const float start = place(spoken), end = place(heard.end);
    // Clamping can squeeze both ends onto the same point; such a segment is skipped and the search
    // goes on.
    if (end > start) return TimedWord{heard.text, start, end};
  }
  return std::nullopt;
}

void flush_line(std::vector<TimedWord>& group, std::vector<SubtitleLine>& lines) {
  if (group.empty()) return;
  SubtitleLine line{group.front().start, group.back().end, {}};
  for (const TimedWord& word : group) {
    // Compares addresses, not texts, so a repeat of the first word still gets its space.
    if (&word != &group.front()) line.text += ' ';
    line.text += word.text;
  }
  lines.push_back(std::move(line));
  group.clear();
}

std::vector<SubtitleLine> subtitle_lines(std::span<const Heard> heard, const Timing& timing,
                                         float edited_length) {
  std::vector<SubtitleLine> lines;
  std::vector<TimedWord> group;
  float group_width = 0;
  while (auto word = next_word(heard, timing, edited_length)) {
    const float width = width_of(word->text);
    // The limits are tested before the word joins, and only against a group that has words. A word
    // too wide or too long by itself therefore still gets a line of its own.
    if (!group.empty() &&
        (word->start - group.back().end >= kPause || ends_sentence(group.back().text) ||
         group_width + width > kMaxWidth || word->end - group.front().start > kMaxLength)) {
      flush_line(group, lines);
      group_width = 0;
    }
    // The extra 0.5 is the space that flush_line will put before a following word.
    group_width += width + 0.5f;
    group.push_back(*std::move(word));
  }
  flush_line(group, lines);

  std::vector<float> next_starts(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    next_starts[i] = i + 1 < lines.size() ? lines[i + 1].start : edited_length;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SubtitleLine& line = lines[i];
    const float next = next_starts[i];
    // The stretch stops at the next start, so a line may still show for less than kMinShown.
    if (line.end - line.start < kMinShown) line.end = std::min(line.start + kMinShown, next);
    if (next - line.end < kSnapGap || line.end > next) line.end = next;
    line.start = to_hundredths(line.start);
    // The next start goes through the same rounding, so lines that touch get equal times and do
    // not overlap.
    line.end = to_hundredths(std::min({line.end, next, edited_length}));
  }
  std::erase_if(lines, [](const SubtitleLine& line) { return !(line.start < line.end); });
  return lines;
}

bool has_letter_or_digit(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c) { found = found || is_letter_or_digit(c); });
  return found;
}

}  // namespace lumetto::transcribe
