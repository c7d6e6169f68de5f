/*
 * Holds the decoders to exact texts: a success is written back as compact JSON, a failure gives
 * its message, and the one string is compared. Op lists and targets are run through both the
 * command path and the tool path of mcp_decode, which agree except where a case names a second
 * text. Recipes and the command_arg wrapper are checked on the command path alone. A last test
 * feeds both paths a value nested far too deep.
 */
#include "app/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/encode.h"
#include "core/edit/recipe_writer.h"
#include "mcp/decode.h"

namespace lumetto::app_decode {
namespace {

// The same argument value read by both paths: compact text of the ops, or the message.
struct Case {
  std::string_view ops;
  // Success and failure share this field, so a case says which one it means only by its text.
  std::string_view command;
  std::string_view tool;  // empty: as on the command path
};

// Takes the result by value because the writer consumes the op list.
template <class R>
std::string shown(R decoded) {
  if (!decoded) return decoded.error().message;
  // The ops are written back in full, so a member left out of the input shows up with its default:
  // ["vignette",20] comes back with "midpoint":50.0.
  return app_encode::edit_ops_to_json_string(std::move(*decoded));
}

// The order is part of the message and also gives the indices of the tool path: exposure is 0, and
// the 34 names match the range "0 <= i < 34" expected below.
constexpr std::string_view kAllTags =
    "expected one of `exposure`, `contrast`, `saturation`, `vibrance`, `temperature`, `tint`, "
    "`highlights`, `shadows`, `whites`, `blacks`, `tone_curve`, `hsl`, `vignette`, `sharpen`, "
    "`denoise`, `glow`, `skin_soften`, `fade`, `split_tone`, `grain`, `rotate`, `flip`, "
    "`straighten`, `crop`, `blur`, `background`, `depth_blur`, `retouch`, `erase`, `local`, "
    "`text`, `trim`, `speed`, `mute`";

// The messages tell a wrong type from a wrong value: for a u8, 1.0 is an invalid type because it
// is a floating point number, while 256 and -1 are integers out of range and so invalid values.
// Null depends on the member: as the end of a trim it counts as left out, as the on of a mute it
// is an error.
TEST(EditOpsFromValue, EachPathInItsOwnWords) {
  const std::string bright = "unknown variant `bright`, " + std::string(kAllTags);
  // Right word, wrong case: tags are matched exactly, so this is as unknown as bright.
  const std::string upper = "unknown variant `Exposure`, " + std::string(kAllTags);
  // In the array form the tag comes first and is not counted. ["exposure",0.5,1] has two values
  // for one member and reports length 2, and ["crop",0,0,1,1,"1:1",5] has six for five. Too few
  // are measured against the full member count, so ["vignette"] asks for 2 elements although
  // midpoint has a default, which ["vignette",20] then uses.
  const Case cases[] = {
      {R"([])", "[]", ""},
      {R"(null)", "invalid type: null, expected a sequence", ""},
      {R"({"op":"mute"})", "invalid type: map, expected a sequence", ""},
      {R"(["mute"])", "invalid type: string \"mute\", expected internally tagged enum EditOp", ""},
      {R"([1.5])", "invalid type: floating point `1.5`, expected internally tagged enum EditOp",
       ""},
      {R"([[]])", "missing field `op`", ""},
      {R"([{"ev":1}])", "missing field `op`", ""},
      {R"([{"op":null}])", "invalid type: null, expected variant identifier", ""},
      {R"([{"op":0,"ev":1}])", "invalid type: integer `0`, expected variant identifier", ""},
      {R"([[0,0.5]])", "invalid type: integer `0`, expected variant identifier", ""},
      {R"([{"op":"bright"}])", bright, ""},
      {R"([{"op":"Exposure","ev":1}])", upper, ""},
      // Object and array forms, defaults, unknown members skipped unread.
      {R"([["exposure",0.5]])", R"([{"op":"exposure","ev":0.5}])", ""},
      {R"([{"op":"exposure","ev":2,"amount":"x"}])", R"([{"op":"exposure","ev":2.0}])", ""},
      {R"([["vignette",20]])", R"([{"op":"vignette","amount":20.0,"midpoint":50.0}])", ""},
      {R"([["exposure"]])",
       "invalid length 0, expected struct variant EditOp::Exposure with 1 element", ""},
      {R"([["exposure",0.5,1]])", "invalid length 2, expected 1 element in sequence", ""},
      {R"([["vignette"]])",
       "invalid length 0, expected struct variant EditOp::Vignette with 2 elements", ""},
      {R"([{"op":"vignette"}])", "missing field `amount`", ""},
      // Keys come in byte order, so `amount` is read before `midpoint`.
      {R"([{"op":"vignette","midpoint":"m","amount":"a"}])",
       "invalid type: string \"a\", expected f32", ""},
      {R"([{"op":"mute","on":null}])", "invalid type: null, expected a boolean", ""},
      {R"([{"op":"mute","on":1}])", "invalid type: integer `1`, expected a boolean", ""},
      {R"([{"op":"rotate","quarter_turns":1.0}])",
       "invalid type: floating point `1.0`, expected u8", ""},
      {R"([{"op":"rotate","quarter_turns":256}])", "invalid value: integer `256`, expected u8", ""},
      {R"([{"op":"rotate","quarter_turns":-1}])", "invalid value: integer `-1`, expected u8", ""},
      {R"([{"op":"trim","end":null}])", R"([{"op":"trim","start":0.0}])", ""},
      {R"([{"op":"crop","aspect":{"4:5":null}}])",
       R"([{"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0,"aspect":"4:5"}])", ""},
      {R"([["crop",0,0,1,1,"1:1",5]])", "invalid length 6, expected 5 elements in sequence", ""},
      {R"([{"op":"hsl","band":"Red","hue":10}])",
       "unknown variant `Red`, expected one of `red`, `orange`, `yellow`, `green`, `aqua`, "
       "`blue`, `purple`, `magenta`",
       ""},
      // An empty map as an enumeration payload: refused by commands, taken by tools.
      {R"([{"op":"hsl","band":{"red":{}}}])", "invalid type: map, expected unit",
       R"([{"op":"hsl","band":"red","hue":0.0,"saturation":0.0,"luminance":0.0}])"},
      // Nested tags: indices only on the tool path.
      {R"([{"op":"local","target":{"kind":"faces"},"ops":[[0,0.5]]}])",
       "invalid type: integer `0`, expected variant identifier",
       R"([{"op":"local","target":{"kind":"faces"},"ops":[{"op":"exposure","ev":0.5}],"feather":30.0}])"},
      {R"([{"op":"local","target":{"kind":"faces"},"ops":[{"op":34}]}])",
       "invalid type: integer `34`, expected variant identifier",
       "invalid value: integer `34`, expected variant index 0 <= i < 34"},
      {R"([{"op":"local","target":{"kind":5,"points":[[0.5,0.5,1]]},"ops":[]}])",
       "invalid type: integer `5`, expected variant identifier",
       R"([{"op":"local","target":{"kind":"area","points":[[0.5,0.5,1.0]]},"ops":[],"feather":30.0}])"},
      {R"([{"op":"local","target":{"kind":7},"ops":[]}])",
       "invalid type: integer `7`, expected variant identifier",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"([{"op":"local","ops":[]}])", "missing field `target`", ""},
      // The first bad op is the error; the ones before it are dropped.
      {R"([{"op":"mute"},{"op":"flip"},{"op":"exposure"}])", "missing field `ev`", ""},
  };
  for (const Case& c : cases) {
    // The second text is filled in where only the tool path takes an index or an empty map. Inside
    // a local op, [0,0.5] is exposure at 0.5 and kind 5 is area, the sixth target kind; 34 and 7
    // are one past the last index. An index as the outermost op tag is refused by both paths.
    const std::string_view tool = c.tool.empty() ? c.command : c.tool;
    // Each path gets its own parse, because the decoders move from their input.
    EXPECT_EQ(shown(edit_ops_from_value(nlohmann::json::parse(c.ops))), c.command) << c.ops;
    EXPECT_EQ(shown(mcp_decode::edit_ops_from_value(nlohmann::json::parse(c.ops))), tool) << c.ops;
  }
}

// An unknown member such as preset is skipped, while an extra array element is an error. [5,[]] is
// wrong twice and must report the 5, since the list is read before the length is judged.
TEST(RecipeFromValue, Shapes) {
  const struct {
    std::string_view value, want;
  } cases[] = {
      {R"({"ops":[]})", R"({"ops":[]})"},
      {R"({"preset":7,"ops":[{"op":"mute"}]})", R"({"ops":[{"op":"mute","on":true}]})"},
      {R"([[{"op":"mute"}]])", R"({"ops":[{"op":"mute","on":true}]})"},
      {R"({})", "missing field `ops`"},
      {R"([])", "invalid length 0, expected struct Recipe with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"([5,[]])", "invalid type: integer `5`, expected a sequence"},
      {R"("ops")", "invalid type: string \"ops\", expected struct Recipe"},
      {R"(null)", "invalid type: null, expected struct Recipe"},
      {R"({"ops":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto recipe = recipe_from_value(nlohmann::json::parse(c.value));
    // A success is compared in its stored form, so a bare mute comes back with "on":true.
    EXPECT_EQ(recipe ? recipe::recipe_to_json(*recipe) : recipe.error().message, c.want) << c.value;
  }
}

TEST(CommandArg, WrapsEveryFailure) {
  // Two arguments are taken from one call, so taking recipe must leave target in place.
  CallBody call = nlohmann::json::parse(R"({"recipe":{"ops":[]},"target":{"kind":"skin"}})");
  EXPECT_TRUE(recipe_command_arg("save_draft", "recipe", call).has_value());
  EXPECT_TRUE(target_command_arg("erase_patch", "target", call).has_value());

  // The key is there but its value is incomplete: the reason comes from the decoder.
  CallBody no_ops = nlohmann::json::parse(R"({"recipe":{}})");
  EXPECT_EQ(recipe_command_arg("save_draft", "recipe", no_ops).error(),
            "invalid args `recipe` for command `save_draft`: missing field `ops`");
  // A null argument counts as given, so it is the list reader that refuses it and not the key
  // lookup.
  CallBody null_arg = nlohmann::json::parse(R"({"camera":null})");
  EXPECT_EQ(edit_ops_command_arg("manual_camera_capture", "camera", null_arg).error(),
            "invalid args `camera` for command `manual_camera_capture`: invalid type: null, "
            "expected a sequence");
  // The command is named twice, once by the wrapper and once by the message of take_arg.
  CallBody missing = nlohmann::json::parse(R"({"recipe":{"ops":[]}})");
  EXPECT_EQ(target_command_arg("redraw_patch", "target", missing).error(),
            "invalid args `target` for command `redraw_patch`: command redraw_patch missing "
            "required key target");
  // Valid JSON that is no object gives the same text as an object without the key.
  CallBody not_object = nlohmann::json::parse("[1]");
  EXPECT_EQ(recipe_command_arg("render_draft", "recipe", not_object).error(),
            "invalid args `recipe` for command `render_draft`: command render_draft missing "
            "required key recipe");
  // The other alternative of CallBody: there is no JSON to search, so the message speaks of the
  // payload and not of a missing key.
  CallBody bytes = RawBytes{{1, 2, 3}};
  EXPECT_EQ(recipe_command_arg("save_draft", "recipe", bytes).error(),
            "invalid args `recipe` for command `save_draft`: command save_draft expected a value "
            "for key recipe but the IPC call used a bytes payload");
}

// Targets follow the rules of the ops: unknown members such as extra are skipped, and the tag is
// left out of the length, so ["faces",1] reports 1 for a kind that has no members.
TEST(TargetFromValue, Kinds) {
  const struct {
    std::string_view value, want;
  } cases[] = {
      {R"({"kind":"people","extra":1})", R"({"kind":"people"})"},
      {R"(["faces"])", R"({"kind":"faces"})"},
      {R"(["faces",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"subjects","items":[{"index":2}]})",
       R"({"kind":"subjects","items":[{"index":2}]})"},
      {R"({"kind":"subjects","items":[{"index":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"brush","strokes":[[[0,0]]]})", "missing field `radius`"},
      {R"({"kind":"area","points":[[0.5,0.5]]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"kind":"Skin"})",
       "unknown variant `Skin`, expected one of `subjects`, `background`, `people`, `faces`, "
       "`skin`, `area`, `brush`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({})", "missing field `kind`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Target"},
  };
  for (const auto& c : cases) {
    // The two decoders share one signature, so the braces make a list of function pointers and one
    // expected text serves both. That includes {"kind":3}: unlike a kind nested in a local op, an
    // outermost one may not be an index on either path.
    for (auto decode : {target_from_value, mcp_decode::target_from_value}) {
      auto target = decode(nlohmann::json::parse(c.value));
      // Declared inside the loop so that each decoder starts from an empty text.
      std::string got;
      if (target) {
        local::write_target_json(got, *target);
      } else {
        got = target.error().message;
      }
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
}

TEST(EditOpsFromValue, DeepNestingIsRefused) {
  // Well inside the request size limit, far beyond what a recursive reader may take.
  const std::string text =
      R"([["exposure",)" + std::string(200000, '[') + std::string(200000, ']') + "]]";
  // nlohmann's parser keeps its open arrays on a stack of its own, so the 200000 levels do reach
  // the decoders. The text is parsed twice because each decoder consumes its value.
  auto ops = nlohmann::json::parse(text);
  auto copy = nlohmann::json::parse(text);
  // The brackets stand where ev belongs; the expected text is the depth error, not the type error
  // that an array in that place would otherwise give.
  EXPECT_EQ(shown(edit_ops_from_value(std::move(ops))), "recursion limit exceeded");
  EXPECT_EQ(shown(mcp_decode::edit_ops_from_value(std::move(copy))), "recursion limit exceeded");
}

}  // namespace
}  // namespace lumetto::app_decode
