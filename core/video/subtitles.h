// Subtitle lines on the edited timeline from the segments lumetto-transcribe heard.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumetto::transcribe {

// A heard segment, seconds on the original video's timeline.
struct Heard {
  std::string text;
  float start = 0;
  float end = 0;
};

// The recipe's trim and speed.
struct Timing {
  float trim_start = 0;
  std::optional<float> trim_end;  // none: to the end
  float speed = 1;
};

// A segment placed on the edited timeline; start < end.
struct TimedWord {
  std::string text;
  float start = 0;
  float end = 0;
};

struct SubtitleLine {
  float start = 0;  // seconds of the edited video, in hundredths
  float end = 0;
  std::string text;
  friend bool operator==(const SubtitleLine&, const SubtitleLine&) = default;
};

// Whether the text holds a letter or digit of any script.
bool has_letter_or_digit(std::string_view text);

// Lines of bounded width and length in order of time, tidied so that each shows long
// enough and none overlaps the next or passes `edited_length`.
std::vector<SubtitleLine> subtitle_lines(std::span<const Heard> heard, const Timing& timing,
                                         float edited_length);

// The next segment that lands on the edited timeline, taken from the front of
// `remaining`; none when they are used up.
std::optional<TimedWord> next_word(std::span<const Heard>& remaining, const Timing& timing,
                                   float edited_length);
// Appends the group as one line and empties it; nothing for an empty group.
void flush_line(std::vector<TimedWord>& group, std::vector<SubtitleLine>& lines);

}  // namespace lumetto::transcribe
