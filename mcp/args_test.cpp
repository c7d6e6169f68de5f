/*
 * Checks decode_arguments from both sides: what it refuses, with which words, and what it accepts
 * and stores in the typed fields. Refusals go through one helper that reduces a call to its
 * message, so a table can pair inputs with expected texts. Accepted input is decoded directly and
 * the record's fields are read back. The texts are compared whole, so changing a word of a decoder
 * message, or the order in which it lists variants, fails here.
 */
#include "mcp/args.h"

#include <string>

#include <gtest/gtest.h>

namespace lumetto::tools {
namespace {

using nlohmann::json;

// Gives the refusal's message, or the word "decoded" when the arguments were accepted, so an
// unexpected success shows up as a text mismatch in the table. The checks on code and data run for
// each refused row.
template <class Args>
std::string refusal(json arguments) {
  auto decoded = decode_arguments<Args>(std::move(arguments));
  if (decoded) return "decoded";
  EXPECT_EQ(decoded.error().code, -32602);
  EXPECT_FALSE(decoded.error().data);
  return decoded.error().message;
}

TEST(DecodeArguments, RefusalsCarryTheDecoderMessage) {
  const std::string prefix = "failed to deserialize parameters: ";
  // 20.0 is refused for an integer field although its value is whole, and 4294967296 is one more
  // than a u32 holds. An array in place of the object is read by position, so "x" lands on
  // `limit`, the first field. The wordings for a list that is too short and one that is too long
  // differ: compare the `focus` and `clip` rows.
  const struct {
    std::string got;
    std::string message;
  } cases[] = {
      {refusal<ListPhotosArgs>({{"limit", 20.0}}),
       "invalid type: floating point `20.0`, expected u32"},
      {refusal<ListPhotosArgs>({{"limit", -1}}), "invalid value: integer `-1`, expected u32"},
      {refusal<ListPhotosArgs>({{"limit", "5"}}), "invalid type: string \"5\", expected u32"},
      {refusal<ListPhotosArgs>({{"limit", 4294967296}}),
       "invalid value: integer `4294967296`, expected u32"},
      {refusal<ListPhotosArgs>({{"kind", "photos"}}),
       "unknown variant `photos`, expected `photo` or `video`"},
      {refusal<ListPhotosArgs>({{"edited_only", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {refusal<ListPhotosArgs>(json::array({"x"})),
       "invalid type: string \"x\", expected u32"},
      {refusal<ListPhotosArgs>("all"),
       "invalid type: string \"all\", expected struct ListPhotosArgs"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "x"}, {"pad_color", {0, 0, 256}}}),
       "invalid value: integer `256`, expected u8"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "x"}, {"focus", {0.5}}}),
       "invalid length 1, expected an array of length 2"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "x"}, {"clip", {1, 2, 3}}}),
       "invalid length 3, expected 2 elements in sequence"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "x"}, {"placement", "wall"}}),
       "unknown variant `wall`, expected one of `feed`, `story`, `reel`, `short`"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "tiktok"}}),
       "unknown variant `tiktok`, expected one of `instagram`, `x`, `threads`, `youtube`"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}, {"platform", "x"}, {"aspect", "2:1"}}),
       "unknown variant `2:1`, expected one of `original`, `1:1`, `4:5`, `5:4`, `2:3`, `3:2`, "
       "`9:16`, `16:9`, `3:4`, `4:3`, `1.91:1`"},
      {refusal<DraftPostArgs>({{"asset_id", "a"}}), "missing field `platform`"},
      {refusal<EraseArgs>({{"asset_id", "a"}, {"note", "n"}}), "missing field `target`"},
      {refusal<EraseArgs>({{"asset_id", "a"}, {"note", "n"}, {"target", nullptr}}),
       "invalid type: null, expected internally tagged enum Target"},
      {refusal<ApplyEditsArgs>({{"asset_id", "a"}, {"note", "n"}, {"ops", nullptr}}),
       "invalid type: null, expected a sequence"},
      {refusal<ApplyEditsArgs>({{"asset_id", "a"}, {"note", "n"}, {"ops", {{{"op", 0}}}}}),
       "invalid type: integer `0`, expected variant identifier"},
      {refusal<CreateAlbumArgs>({{"name", nullptr}}), "invalid type: null, expected a string"},
      {refusal<SetSubtitlesArgs>({{"asset_id", "a"}, {"note", "n"}, {"lines", {{{"start", 1}}}}}),
       "missing field `end`"},
      {refusal<SetSubtitlesArgs>({{"asset_id", "a"}, {"note", "n"}, {"lines", json::array()},
                                  {"style", "neon"}}),
       "unknown variant `neon`, expected one of `plain`, `shadow`, `outline`, `box`"},
      {refusal<RevertArgs>({{"asset_id", "a"}, {"note", "n"}, {"version", 1.5}}),
       "invalid type: floating point `1.5`, expected u32"},
  };
  // EXPECT rather than ASSERT, so one run reports all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, prefix + c.message);
}

TEST(DecodeArguments, NullIsAbsentAndUnknownKeysAreIgnored) {
  auto photos = decode_arguments<ListPhotosArgs>(
      json{{"limit", 5}, {"kind", nullptr}, {"album", nullptr}, {"extra", {1, 2}}});
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->limit, 5u);
  EXPECT_FALSE(photos->kind);
  EXPECT_FALSE(photos->album);

  // Without arguments the record decodes as from {}, which works here because no field of
  // ListPhotosArgs is required.
  auto none = decode_arguments<ListPhotosArgs>(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->limit);

  // A null target is fine here because RedrawArgs holds it as optional; the same null for
  // EraseArgs is refused in the table above.
  auto redraw = decode_arguments<RedrawArgs>(
      json{{"asset_id", "a"}, {"prompt", "셔츠를 흰색으로"}, {"note", "n"}, {"target", nullptr},
           {"provider", "openai"}});
  ASSERT_TRUE(redraw);
  EXPECT_FALSE(redraw->target);
  EXPECT_EQ(redraw->provider, edit::Provider::Openai);
}

TEST(DecodeArguments, FullRecords) {
  // The placement is given as an object with a null value, {"reel": null}, which must decode like
  // the plain string "reel". `cover_at` and the first `clip` bound are JSON integers going into
  // float fields.
  auto draft = decode_arguments<DraftPostArgs>(json::parse(R"({
    "asset_id": "a", "platform": "threads", "placement": {"reel": null}, "aspect": "1.91:1",
    "fit": "pad", "focus": [0.2, 0.5], "pad_color": [0, 128, 255], "clip": [1, 4.5],
    "cover_at": 2, "caption": "c", "hashtags": ["sea", "sun"], "alt_text": "t"})"));
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(draft->platform, Platform::Threads);
  EXPECT_EQ(draft->placement, Placement::Reel);
  // 1.91:1 is the last of the eleven ratios in the refusal text above; counted from 0 it has index
  // 10, so reordering the enum breaks this line.
  EXPECT_EQ(draft->aspect, edit::AspectRatio(10));
  EXPECT_EQ(draft->fit, FitKind::Pad);
  EXPECT_EQ(draft->focus, (std::array<float, 2>{0.2f, 0.5f}));
  EXPECT_EQ(draft->pad_color, (std::array<std::uint8_t, 3>{0, 128, 255}));
  EXPECT_EQ(draft->hashtags, (std::vector<std::string>{"sea", "sun"}));

  auto edits = decode_arguments<ApplyEditsArgs>(json::parse(
      R"({"asset_id": "a", "note": "n", "ops": [{"op": "exposure", "ev": 0.5}], "strength": 60})"));
  ASSERT_TRUE(edits) << edits.error().message;
  EXPECT_EQ(edits->ops.size(), 1u);
  EXPECT_EQ(edits->strength, 60.0f);

  // With only a note, both lists come out empty instead of being refused as missing, although
  // neither is an optional in the record.
  auto batch = decode_arguments<BatchEditArgs>(json{{"note", "n"}});
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->ops.empty());
  EXPECT_TRUE(batch->asset_ids.empty());

  auto erase = decode_arguments<EraseArgs>(json::parse(
      R"({"asset_id": "a", "note": "n", "target": {"kind": "subjects", "items": [{"index": 2}]}})"));
  ASSERT_TRUE(erase) << erase.error().message;

  // A subtitle line may be an object or an array in field order: [2, 3, "b"] reads as start 2, end
  // 3, text "b".
  auto lines = decode_arguments<SetSubtitlesArgs>(json::parse(
      R"({"asset_id": "a", "note": "n", "lines": [{"start": 0, "end": 1.5, "text": "안녕"}, [2, 3, "b"]]})"));
  ASSERT_TRUE(lines) << lines.error().message;
  // Stops the test on a wrong count, since the next line indexes the second element.
  ASSERT_EQ(lines->lines.size(), 2u);
  EXPECT_EQ(lines->lines[1].text, "b");
}

}  // namespace
}  // namespace lumetto::tools
