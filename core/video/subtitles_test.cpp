/*
 * Checks the subtitle lines in three ways: a table of made-up segments with exact expected lines,
 * direct calls of next_word and flush_line, and one run on synthesized speech. The table pins each
 * rule on its own, while the speech test can only check what must hold for any recognition result.
 * That last test needs espeak-ng, ffmpeg and the built lumetto-transcribe helper.
 */
#include "core/video/subtitles.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "core/video/test_support.h"
#include "core/video/tools.h"

namespace lumetto::transcribe {

// GoogleTest finds this by argument-dependent lookup and uses it to print lines in failed
// comparisons. It therefore has to stay in the namespace of SubtitleLine, outside the unnamed one.
void PrintTo(const SubtitleLine& line, std::ostream* out) {
  *out << "{" << line.start << ", " << line.end << ", \"" << line.text << "\"}";
}

namespace {

TEST(SubtitleLines, Table) {
  // Sized for the width limit. 15 letters are 7.5 wide, the space 0.5 and 16 letters 8, together
  // exactly 16, which still fits; 40 letters are 20 wide, over the limit for a single word.
  const std::string a15(15, 'a'), b16(16, 'b'), x40(40, 'x');
  // Segment lengths and texts are matched so that only the named rule acts. Short words last 0.5
  // s, under their 0.25 s estimate plus 0.35, and so start where they were heard. The 24 letters
  // in the speed case take 1.68 s, enough to keep their 2 s segment whole: 7 to 9 with trim 5 and
  // speed 2 gives (7 - 5) / 2 = 1 to (9 - 5) / 2 = 2.
  struct Case {
    std::string name;
    // On the original timeline, while the expected lines are on the edited one.
    std::vector<Heard> heard;
    Timing timing;
    // Passed on as edited_length as it stands. It is not worked out from the timing, so a case
    // that changes the trim or speed has to set it to suit.
    float length;
    std::vector<SubtitleLine> lines;
  } cases[] = {
      {"nothing heard", {}, {}, 10, {}},
      {"all before the trim", {{"early", 1, 2}}, {.trim_start = 3}, 10, {}},
      {"after the trim end", {{"late", 6, 7}}, {.trim_end = 5.0f}, 10, {}},
      {"few words in a long stretch come at its end", {{"가나다라마", 10.0f, 14.0f}}, {}, 100,
       {{13.15f, 14.0f, "가나다라마"}}},
      {"many words keep their start", {{"abcdefghijklmnopqrst", 2.0f, 2.5f}}, {}, 100,
       {{2.0f, 2.8f, "abcdefghijklmnopqrst"}}},
      {"trim and speed", {{"abcdefghijklmnopqrstuvwx", 7.0f, 9.0f}}, {.trim_start = 5, .speed = 2},
       10, {{1.0f, 2.0f, "abcdefghijklmnopqrstuvwx"}}},
      {"a pause of 0.5 s starts a line", {{"one", 1.0f, 1.5f}, {"two", 2.0f, 2.5f}}, {}, 10,
       {{1.0f, 1.8f, "one"}, {2.0f, 2.8f, "two"}}},
      {"a pause of 0.3 s does not", {{"one", 1.0f, 1.5f}, {"two", 1.8f, 2.3f}}, {}, 10,
       {{1.0f, 2.3f, "one two"}}},
      {"a question ends its line", {{"why?", 1.0f, 1.5f}, {"yes", 1.5f, 2.0f}}, {}, 10,
       {{1.0f, 1.5f, "why?"}, {1.5f, 2.3f, "yes"}}},
      {"so does one with spaces after it", {{"why?  ", 1.0f, 1.5f}, {"yes", 1.5f, 2.0f}}, {}, 10,
       {{1.0f, 1.5f, "why?  "}, {1.5f, 2.3f, "yes"}}},
      {"and a full stop of CJK text", {{"はい。", 1.0f, 1.6f}, {"次", 1.6f, 2.1f}}, {}, 10,
       {{1.0f, 1.6f, "はい。"}, {1.6f, 2.4f, "次"}}},
      {"blank words end no sentence", {{" ", 1.0f, 1.5f}, {"yes", 1.5f, 2.0f}}, {}, 10,
       {{1.0f, 2.0f, "  yes"}}},
      {"a width of exactly 16 fits, more starts a line",
       {{a15, 0.0f, 1.0f}, {b16, 1.0f, 2.0f}, {"c", 2.0f, 2.5f}}, {}, 10,
       {{0.0f, 2.0f, a15 + " " + b16}, {2.0f, 2.8f, "c"}}},
      {"a word wider than 16 stands alone", {{x40, 0.0f, 3.0f}, {"y", 3.0f, 3.5f}}, {}, 10,
       {{0.0f, 3.0f, x40}, {3.0f, 3.8f, "y"}}},
      {"a line lasts at most 3.5 s",
       {{"a", 0.0f, 0.5f}, {"b", 0.5f, 1.0f}, {"c", 1.0f, 1.5f}, {"d", 1.5f, 2.0f},
        {"e", 2.0f, 2.5f}, {"f", 2.5f, 3.0f}, {"g", 3.0f, 3.5f}, {"h", 3.5f, 4.0f}},
       {}, 10, {{0.0f, 3.5f, "a b c d e f g"}, {3.5f, 4.3f, "h"}}},
      {"a short line grows up to the next start", {{"ok?", 3.0f, 3.2f}, {"next", 3.5f, 4.0f}}, {},
       10, {{3.0f, 3.5f, "ok?"}, {3.5f, 4.3f, "next"}}},
      {"a short line grows to 0.8 s", {{"ok?", 3.0f, 3.2f}, {"next", 5.0f, 5.5f}}, {}, 10,
       {{3.0f, 3.8f, "ok?"}, {5.0f, 5.8f, "next"}}},
      {"a small gap closes", {{"first sentence.", 3.8f, 4.9f}, {"then", 5.0f, 5.5f}}, {}, 10,
       {{3.8f, 5.0f, "first sentence."}, {5.0f, 5.8f, "then"}}},
      {"the last line stops at the end", {{"abcdefghijklmn", 9.5f, 10.5f}}, {}, 10,
       {{9.5f, 10.0f, "abcdefghijklmn"}}},
      {"the last line reaches the end", {{"abcdefghijklmn", 9.0f, 9.9f}}, {}, 10,
       {{9.0f, 10.0f, "abcdefghijklmn"}}},
      {"a line rounding to nothing goes", {{"a?", 2.001f, 2.004f}, {"b", 2.004f, 2.5f}}, {}, 10,
       {{2.0f, 2.8f, "b"}}},
  };
  for (const Case& c : cases) {
    // Times are compared exactly. That works because a whole number divided by 100 gives the same
    // float as the literal in the table, so expected times need to be written in hundredths.
    EXPECT_EQ(subtitle_lines(c.heard, c.timing, c.length), c.lines) << c.name;
  }
}

TEST(SubtitleLines, NextWordAndFlushLine) {
  std::vector<Heard> heard{{"skipped", 0, 1}, {"kept", 3, 4}};
  std::span<const Heard> remaining = heard;
  auto word = next_word(remaining, {.trim_start = 2}, 10);
  ASSERT_TRUE(word);
  // The first segment ends at 1, before the trim start at 2, so one call passes over it and
  // returns the second.
  EXPECT_EQ(word->text, "kept");
  // Four letters take 0.28 s, so the word is placed at 4 - 0.28 = 3.72, less the trim of 2.
  EXPECT_FLOAT_EQ(word->start, 1.72f);  // few words in a second of sound: said at its end
  // Skipped segments are taken off the span too, so a later call does not see them again.
  EXPECT_TRUE(remaining.empty());
  EXPECT_FALSE(next_word(remaining, {}, 10));

  std::vector<TimedWord> group;
  std::vector<SubtitleLine> lines;
  flush_line(group, lines);
  EXPECT_TRUE(lines.empty());
  group = {{"a", 1, 2}, {"b", 2, 3}};
  flush_line(group, lines);
  EXPECT_TRUE(group.empty());
  // The line runs from the first word's start to the last word's end.
  EXPECT_EQ(lines, (std::vector<SubtitleLine>{{1, 3, "a b"}}));
}

}  // namespace
}  // namespace lumetto::transcribe

// Speech by espeak-ng in a clip, its sound taken out by ffmpeg and written down by the
// real lumetto-transcribe, then placed on a trimmed, doubled-speed timeline.
namespace lumetto::transcribe {
namespace {

TEST(SubtitleLines, FromRealSpeech) {
  video::test::TempDir dir;
  const auto speech = dir.path() / "speech.wav";
  auto spoken = process::run({.program = "/usr/bin/espeak-ng",
                              .args = {"-w", speech.string(), "the quick brown fox jumps over the lazy dog"}});
  ASSERT_TRUE(spoken && spoken->status.success());
  const auto clip = dir.path() / "clip.mp4";
  // adelay puts 1000 ms of silence before the speech. apad then adds silence without end, so
  // -shortest cuts the clip at the 6 s of video, however long the speech is.
  video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=5:duration=6", "-i",
                          speech.string(), "-filter_complex", "[1:a]adelay=1000:all=1,apad[a]",
                          "-map", "0:v", "-map", "[a]", "-shortest", "-c:v", "libx264", "-preset",
                          "ultrafast", "-c:a", "aac", clip.string()});
  const auto wav = dir.path() / "sound.wav";
  // Leaves out the picture and writes one channel of 16-bit samples at 16 kHz as the helper's
  // input.
  auto extracted = video::run_ffmpeg("/usr/bin/ffmpeg",
                                     {"-v", "error", "-i", clip.string(), "-vn", "-ac", "1", "-ar",
                                      "16000", "-c:a", "pcm_s16le", "-f", "wav", wav.string()});
  ASSERT_TRUE(extracted) << error::debug_text(extracted.error());

  auto heard_lines = process::run({.program = lumetto::checkout::binary_dir() + "/helpers/transcribe/lumetto-transcribe",
                                   .args = {"--locale", "en-US", wav.string()}});
  ASSERT_TRUE(heard_lines);
  ASSERT_TRUE(heard_lines->status.success()) << heard_lines->output;
  std::vector<Heard> heard;
  std::istringstream lines(heard_lines->output);
  // The helper prints one JSON object per line. Those without a text are passed over; a line that
  // is not JSON makes parse throw and fails the test.
  for (std::string line; std::getline(lines, line);) {
    auto parsed = nlohmann::json::parse(line);
    if (!parsed.contains("text")) continue;
    heard.push_back({parsed["text"], parsed["start"], parsed["end"]});
  }
  // Stops here if recognition gave almost nothing, as the checks on the lines would then prove
  // little.
  ASSERT_GE(heard.size(), 3u) << heard_lines->output;

  // The 5 s between the trim points last 2.5 s at double speed. This has to agree with the timing
  // given in the next call.
  const float edited_length = (5.5f - 0.5f) / 2;
  auto result = subtitle_lines(heard, {.trim_start = 0.5f, .trim_end = 5.5f, .speed = 2}, edited_length);
  ASSERT_FALSE(result.empty());
  // The exact words and times depend on the recogniser, so only the promises of subtitle_lines are
  // checked: lines with some length and text, inside the edited video and in order.
  for (std::size_t i = 0; i < result.size(); ++i) {
    EXPECT_LT(result[i].start, result[i].end);
    EXPECT_GE(result[i].start, 0);
    EXPECT_LE(result[i].end, edited_length);
    EXPECT_FALSE(result[i].text.empty());
    if (i + 1 < result.size()) {
      // Equal times are allowed, because closing a small gap makes two lines touch.
      EXPECT_LE(result[i].end, result[i + 1].start);
    }
  }
  // The speech starts one second in: half a second after the trim, at double speed.
  EXPECT_GE(result.front().start, 0.2f);
}

}  // namespace
}  // namespace lumetto::transcribe
