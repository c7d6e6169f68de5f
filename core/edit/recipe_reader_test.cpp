/*
 * Checks how recipe text and buffered operation values are read, by comparing either the text
 * written back or the exact error message. Most cases go through read_text, which reads a whole
 * recipe and turns the outcome into one string; expect_texts compares that string as it stands,
 * while expect_ops wraps a single operation in a recipe and works out the error column itself. A
 * second route parses a body, looks up its tag and calls op_from_content directly, so that the
 * wordings of the stored, command and tool paths can be compared. The last test calls the name and
 * key matchers alone. The cases share no mutable state, but the expected messages repeat the
 * readers' name lists in order, so adding or moving a kind changes them.
 */
#include "core/edit/recipe_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "core/edit/recipe_writer.h"

namespace lumetto::recipe {
namespace {

using edit::EditOp;

// Both members are views and own nothing. Rows built inline by joining strings work because those
// temporaries last until the end of the full expression, which is the whole expect_ops or
// expect_texts call. A table of Case stored in a variable would need strings that outlive it.
struct Case {
  std::string_view input;
  std::string_view want;  // compact text of what is read, or the error text
};

// Folds success and failure into one string, so a case needs a single comparison. A recipe that
// reads well goes back through recipe_to_json, so the expected text shows defaults filled in,
// unset optional members left out and floats with a fraction: an ev of 0 comes back as 0.0. A
// change in the writer's format therefore breaks these cases as well.
std::string read_text(std::string_view text) {
  auto recipe = recipe_from_json(text);
  // The message ends with its line and column here because the recipe was read from text. Errors
  // taken straight from op_from_content, as in the wording test further down, have no such ending.
  if (!recipe) return recipe.error().text();
  return recipe_to_json(*recipe);
}

// One operation alone in a recipe. Values compare as the operation's compact text; errors
// found in an operation's fields are placed just past the closing "]" of the list.
void expect_ops(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // The wrapper puts 8 characters before the operation and 2 after it. The operation is the sole
    // element, so its field errors land at the end of the list and not after a comma.
    const std::string text = std::string(R"({"ops":[)") + std::string(c.input) + "]}";
    std::string want(c.want);
    // The expected text alone decides whether a row stands for success or failure: an operation is
    // written with its "op" key first, while error messages start with words such as "missing" or
    // "invalid". A success row must therefore begin with {"op" even when its input has the tag
    // later or uses the array form.
    if (want.starts_with(R"({"op")")) {
      want = R"({"ops":[)" + want + "]}";
    } else {
      // The last character is the closing brace, so size minus one is the column of the "]" before
      // it. For {"op":"exposure"}, 17 characters, the text is 8 + 17 + 2 = 27 long and the error
      // is expected at column 26. This suits field errors only; a bad tag of the outer operation
      // is reported where the tag stands and belongs in expect_texts. The size counts bytes, and
      // the failing rows are plain ASCII, so bytes and characters agree.
      want += " at line 1 column " + std::to_string(text.size() - 1);
    }
    // A whole table shares this one source line, so the input is printed to tell which row failed.
    // EXPECT_EQ does not stop the loop, and the remaining rows still run.
    EXPECT_EQ(read_text(text), want) << c.input;
  }
}

// Takes whole documents and compares them unchanged, so a row must spell out its own line and
// column. Use it where the position is the point of the case, or where the input is not one
// operation in a list.
void expect_texts(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(read_text(c.input), c.want) << c.input;
}

// The names stand in index order, from `exposure` at 0 to `mute` at 33. A new kind has to be added
// here at its index, and it also moves the bound of 34 that the nested tag cases expect and the
// index expected of `mute` if it goes before it.
constexpr std::string_view kAllTags =
    "expected one of `exposure`, `contrast`, `saturation`, `vibrance`, `temperature`, `tint`, "
    "`highlights`, `shadows`, `whites`, `blacks`, `tone_curve`, `hsl`, `vignette`, `sharpen`, "
    "`denoise`, `glow`, `skin_soften`, `fade`, `split_tone`, `grain`, `rotate`, `flip`, "
    "`straighten`, `crop`, `blur`, `background`, `depth_blur`, `retouch`, `erase`, `local`, "
    "`text`, `trim`, `speed`, `mute`";

// Covers the outer shapes of a document and the two ways an error gets its position. Faults in the
// syntax, the outer object and the tag are reported where reading stopped. Faults in an
// operation's fields are found once the operation has been passed, so they carry the place the
// reader has reached by then.
TEST(RecipeFromJson, DocumentShapesAndPositions) {
  // Column 24 is the closing quote of the tag: 8 characters open the list, and {"op":"Exposure"
  // takes 16 more. Tags are case sensitive, so the capital makes it unknown.
  const std::string unknown_tag =
      "unknown variant `Exposure`, " + std::string(kAllTags) + " at line 1 column 24";
  // In the array form the tag is the first element, so its closing quote is at 8 + 1 + 8 = 17. The
  // value after it plays no part in the message.
  const std::string unknown_tag_in_array =
      "unknown variant `bright`, " + std::string(kAllTags) + " at line 1 column 17";
  // Some columns worked through: three mute operations... no field error is placed before its
  // element's comma. In the list of five, the first two elements and their commas end at column 22
  // + 14 = 36, the bare exposure ends at 53 and its comma is 54, the column expected. With " , "
  // after the element, the space that follows the comma counts too, which gives 28. A wrong
  // container such as {"ops":{}} is reported at column 7, before its brace is taken, while null is
  // reported at column 11, after its four letters.
  expect_texts({
      {R"({"ops":[]})", R"({"ops":[]})"},
      {R"([[]])", R"({"ops":[]})"},
      {" \n\t{ \"ops\" : [ ] }\r\n", R"({"ops":[]})"},
      {R"({"version":2,"ops":[],"note":{"a":[1,2,{"b":null}]}})", R"({"ops":[]})"},
      {R"({})", "missing field `ops` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct Recipe with 1 element at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops` at line 1 column 15"},
      {R"([[],1])", "trailing characters at line 1 column 5"},
      {R"([[],])", "trailing comma at line 1 column 5"},
      {R"({"ops":[]} x)", "trailing characters at line 1 column 12"},
      {R"(5)", "invalid type: integer `5`, expected struct Recipe at line 1 column 1"},
      {R"("ops")", "invalid type: string \"ops\", expected struct Recipe at line 1 column 5"},
      {R"({"ops":{}})", "invalid type: map, expected a sequence at line 1 column 7"},
      {R"({"ops":null})", "invalid type: unit value, expected a sequence at line 1 column 11"},
      {R"({"ops":[1]})",
       "invalid type: integer `1`, expected internally tagged enum EditOp at line 1 column 9"},
      {R"({"ops":[x]})", "expected value at line 1 column 9"},
      {R"({"ops":[{"op":"mute"},]})", "trailing comma at line 1 column 23"},
      {R"({"ops":[{"op":"mute"})", "EOF while parsing a list at line 1 column 21"},
      // The tag: where it was read.
      {R"({"ops":[{"ev":1}]})", "missing field `op` at line 1 column 16"},
      {R"({"ops":[[]]})", "missing field `op` at line 1 column 10"},
      {R"({"ops":[{"op":"mute","op":"mute"}]})", "duplicate field `op` at line 1 column 25"},
      {R"({"ops":[{"op":0,"ev":1}]})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 15"},
      {R"({"ops":[[5]]})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"ops":[{"op":"Exposure","ev":1}]})", unknown_tag},
      {R"({"ops":[["bright",1]]})", unknown_tag_in_array},
      // Fields: past the comma and white space that follow the element, or past the "]".
      {R"({"ops":[{"op":"mute"},{"op":"mute"},{"op":"exposure"},{"op":"mute"},{"op":"mute"}]})",
       "missing field `ev` at line 1 column 54"},
      {R"({"ops":[{"op":"exposure"} , {"op":"mute"}]})", "missing field `ev` at line 1 column 28"},
      {"{\n \"ops\": [\n  {\"op\": \"exposure\"}\n ]\n}", "missing field `ev` at line 4 column 2"},
      {"{\"ops\":[\n{\"op\":\"rotate\",\"quarter_turns\":1},\n{\"op\":\"hsl\",\"band\":\"teal\"}]}",
       "unknown variant `teal`, expected one of `red`, `orange`, `yellow`, `green`, `aqua`, "
       "`blue`, `purple`, `magenta` at line 3 column 27"},
      // Keys and tags compare after their escapes are resolved.
      {R"({"\u006fps":[{"\u006fp":"m\u0075te","\u006fn":false}]})",
       R"({"ops":[{"op":"mute","on":false}]})"},
      // Numbers.
      {R"({"ops":[{"op":"contrast","amount":1e400}]})", "number out of range at line 1 column 39"},
  });
}

// Operations are neither sorted nor merged: two `exposure` entries with a `contrast` between them
// come back as three operations in the same order. The last entry has its tag after its field,
// which shows that fields met before the tag are kept until the kind is known.
TEST(RecipeFromJson, KeepsOrderAndRepeatedKinds) {
  expect_texts({
      {R"({"ops":[{"op":"exposure","ev":0.4},{"op":"contrast","amount":15},{"ev":-1,"op":"exposure"}]})",
       R"({"ops":[{"op":"exposure","ev":0.4},{"op":"contrast","amount":15.0},{"op":"exposure","ev":-1.0}]})"},
  });
}

// Pins the nesting limit from both sides. Level 127 still reads and level 128 fails, and the limit
// applies even to a member that the operation does not know and would otherwise skip.
TEST(RecipeFromJson, DepthLimit) {
  // The recipe is level 1, its list 2 and an operation 3: the 125th "[" of a member opens
  // level 128.
  auto nested = [](int levels) {
    // The brackets sit under the unknown key "x", so they have no effect on the result apart from
    // their depth. The text before the first bracket is 25 characters long.
    return R"({"ops":[{"op":"mute","x":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}]}";
  };
  // 124 brackets reach level 3 + 124 = 127, the deepest that is accepted. The skipped member
  // leaves no trace, and the absent `on` becomes true.
  EXPECT_EQ(read_text(nested(124)), R"({"ops":[{"op":"mute","on":true}]})");
  // The error stands at the bracket that goes too deep: 25 characters of prefix plus 125 brackets
  // give column 150.
  EXPECT_EQ(read_text(nested(125)), "recursion limit exceeded at line 1 column 150");
  // An unknown key of the recipe itself is skipped under a different rule from an unknown key of
  // an operation: 1000 levels pass here, far beyond the 128 that fails above. Reading then carries
  // on with `ops` after it.
  const std::string deep_unknown =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"ops":[]})";
  EXPECT_EQ(read_text(deep_unknown), R"({"ops":[]})");
}

// A number is first read at double precision and then narrowed. 1e39 fits a double but is beyond
// the largest f32, about 3.4e38, so it becomes infinity and the read succeeds. 1e400 does not even
// fit a double and is refused as out of range in the document test. Code that uses a recipe must
// therefore expect infinite amounts.
TEST(RecipeFromJson, NumbersBeyondF32BecomeInfinite) {
  auto recipe = recipe_from_json(R"({"ops":[{"op":"contrast","amount":1e39},["tint",-1e39]]})");
  // ASSERT stops the test on a failed read, since the lines below reach into the recipe and need
  // one to be there.
  ASSERT_TRUE(recipe) << recipe.error().text();
  // The values are taken from the operations themselves, not compared as text, because JSON has no
  // number that stands for infinity.
  const float contrast = recipe->ops[0].get_if<EditOp::Contrast>()->amount;
  const float tint = recipe->ops[1].get_if<EditOp::Tint>()->amount;
  // isinf is true for both signs, so the sign is checked separately: a large negative input must
  // not turn into a positive amount.
  EXPECT_TRUE(std::isinf(contrast) && contrast > 0);
  EXPECT_TRUE(std::isinf(tint) && tint < 0);
}

// Sets out the field rules on the simplest kinds. An operation is a map with its tag at any place
// or an array with its tag first. Unknown keys are skipped whatever they hold, and keys are case
// sensitive, so "EV" is skipped too. A known key may appear once. Null is not a way to ask for a
// default on a plain number, and integers are accepted for f32 while strings and booleans are not.
TEST(RecipeFromJson, ToneAndFieldRules) {
  // Lengths in array errors leave out the tag: ["exposure"] has length 0 and ["exposure",0.5,1]
  // has length 2. Too few elements name the struct variant and its field count; too many say how
  // many elements the sequence may have. The same absence in a map is a missing field, named by
  // its key.
  expect_ops({
      {R"({"ev":0.5,"op":"exposure"})", R"({"op":"exposure","ev":0.5})"},
      {R"(["exposure",0.5])", R"({"op":"exposure","ev":0.5})"},
      {R"({"op":"contrast","amount":15})", R"({"op":"contrast","amount":15.0})"},
      {R"({"op":"exposure","ev":0})", R"({"op":"exposure","ev":0.0})"},
      {R"({"op":"exposure"})", "missing field `ev`"},
      {R"(["exposure"])",
       "invalid length 0, expected struct variant EditOp::Exposure with 1 element"},
      {R"(["exposure",0.5,1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"op":"exposure","ev":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"op":"exposure","ev":null})", "invalid type: unit value, expected f32"},
      {R"({"op":"exposure","ev":true})", "invalid type: boolean `true`, expected f32"},
      {R"({"op":"exposure","ev":[1]})", "invalid type: sequence, expected f32"},
      {R"({"op":"exposure","ev":2,"ev":3})", "duplicate field `ev`"},
      {R"({"op":"exposure","ev":1,"strength":[1,{}]})", R"({"op":"exposure","ev":1.0})"},
      {R"({"op":"exposure","ev":1,"EV":"x"})", R"({"op":"exposure","ev":1.0})"},
      {R"({"op":"whites","amount":-7.25})", R"({"op":"whites","amount":-7.25})"},
  });
}

// Adds names, defaults and nested lists to the rules above. In an array, elements left off the end
// take their defaults, so ["vignette",-20] gets midpoint 50, but the required ones at the front
// must be there.
TEST(RecipeFromJson, ColourAndDetailOps) {
  // The names stand in the order of the band list. A new band has to be added here and in the
  // literal copies of this list in the document and matcher tests.
  const std::string_view bands =
      "expected one of `red`, `orange`, `yellow`, `green`, `aqua`, `blue`, `purple`, `magenta`";
  const std::string unknown_band = "unknown variant `Blue`, " + std::string(bands);
  // A band may be a plain name or a map whose single key is the name, with null or {} as its
  // value; no key or two keys are refused. The count in a length error covers the optional fields
  // as well: ["hsl"] is told 4 elements although `band` alone is required. A key "0" is not taken
  // as a position, so {"op":"grain","0":40} still lacks its amount. Points of a curve must be
  // pairs, and a flat list of numbers fails on its first number.
  expect_ops({
      {R"({"op":"hsl","band":"blue","luminance":-30})",
       R"({"op":"hsl","band":"blue","hue":0.0,"saturation":0.0,"luminance":-30.0})"},
      {R"({"op":"hsl","hue":10})", "missing field `band`"},
      {R"({"op":"hsl","band":"Blue"})", unknown_band},
      {R"({"op":"hsl","band":{"blue":null}})",
       R"({"op":"hsl","band":"blue","hue":0.0,"saturation":0.0,"luminance":0.0})"},
      {R"({"op":"hsl","band":{"blue":{}}})",
       R"({"op":"hsl","band":"blue","hue":0.0,"saturation":0.0,"luminance":0.0})"},
      {R"({"op":"hsl","band":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"op":"hsl","band":{"blue":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":"hsl","band":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"hsl","band":{"red":null,"blue":null}})",
       "invalid value: map, expected map with a single key"},
      {R"(["hsl","blue"])",
       R"({"op":"hsl","band":"blue","hue":0.0,"saturation":0.0,"luminance":0.0})"},
      {R"(["hsl"])", "invalid length 0, expected struct variant EditOp::Hsl with 4 elements"},
      {R"({"op":"vignette","amount":-20})", R"({"op":"vignette","amount":-20.0,"midpoint":50.0})"},
      {R"(["vignette",-20])", R"({"op":"vignette","amount":-20.0,"midpoint":50.0})"},
      {R"(["vignette"])",
       "invalid length 0, expected struct variant EditOp::Vignette with 2 elements"},
      {R"(["vignette",-20,50,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"vignette","amount":10,"midpoint":null})",
       "invalid type: unit value, expected f32"},
      {R"({"op":"vignette","amount":1,"midpoint":2,"midpoint":3})", "duplicate field `midpoint`"},
      {R"({"op":"sharpen","amount":30})", R"({"op":"sharpen","amount":30.0,"radius":1.0})"},
      {R"({"op":"grain","amount":15})", R"({"op":"grain","amount":15.0,"size":1.5})"},
      {R"({"op":"grain","0":40})", "missing field `amount`"},
      {R"({"op":"fade","amount":20,"strength":5})", R"({"op":"fade","amount":20.0})"},
      {R"(["skin_soften",12])", R"({"op":"skin_soften","amount":12.0})"},
      {R"(["denoise"])",
       "invalid length 0, expected struct variant EditOp::Denoise with 1 element"},
      {R"({"op":"glow"})", "missing field `amount`"},
      {R"({"op":"split_tone"})",
       R"({"op":"split_tone","highlight_hue":0.0,"highlight_amount":0.0,"shadow_hue":0.0,"shadow_amount":0.0,"balance":0.0})"},
      {R"({"op":"split_tone","highlight_hue":35,"shadow_hue":200,"highlight_amount":20,"shadow_amount":20})",
       R"({"op":"split_tone","highlight_hue":35.0,"highlight_amount":20.0,"shadow_hue":200.0,"shadow_amount":20.0,"balance":0.0})"},
      {R"(["split_tone",30,40])",
       R"({"op":"split_tone","highlight_hue":30.0,"highlight_amount":40.0,"shadow_hue":0.0,"shadow_amount":0.0,"balance":0.0})"},
      {R"(["split_tone",1,2,3,4,5,6])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"op":"split_tone","highlight_amount":1,"highlight_amount":2})",
       "duplicate field `highlight_amount`"},
      {R"({"op":"tone_curve","points":[]})", R"({"op":"tone_curve","points":[]})"},
      {R"({"op":"tone_curve","points":[[0,0],[0.25,0.2],[1,1]]})",
       R"({"op":"tone_curve","points":[[0.0,0.0],[0.25,0.2],[1.0,1.0]]})"},
      {R"({"op":"tone_curve","points":[0,0,1,1]})",
       "invalid type: integer `0`, expected an array of length 2"},
      {R"({"op":"tone_curve","points":[[0.5]]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"op":"tone_curve","points":[[0,0,1]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"tone_curve","points":[[0,"a"]]})", "invalid type: string \"a\", expected f32"},
      {R"({"op":"tone_curve","points":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"op":"tone_curve"})", "missing field `points`"},
  });
}

// Covers optional members and whole numbers. For `aspect` and `end`, null means the same as
// leaving the key out, and the written text then omits it. A null still counts as an appearance of
// the key, so "end":null followed by "end":3 is a duplicate.
TEST(RecipeFromJson, GeometryAndVideoOps) {
  const std::string unknown_aspect =
      "unknown variant `4x5`, expected one of `original`, `1:1`, `4:5`, `5:4`, `2:3`, `3:2`, "
      "`9:16`, `16:9`, `3:4`, `4:3`, `1.91:1`";
  // Keeps the list of names from the message above and changes just the rejected name. The cut
  // starts at the first comma, which works because the name `4x5` holds no comma itself; the
  // result reads "unknown variant `ORIGINAL`, expected one of" and so on.
  const std::string unknown_capitals =
      "unknown variant `ORIGINAL`" + unknown_aspect.substr(unknown_aspect.find(','));
  // quarter_turns must fit u8 and is not wrapped: 256 is an invalid value and does not turn into
  // 0. A negative integer is also an invalid value, but a number with a fraction or exponent is an
  // invalid type, even when it is whole. The message shows the number as read, so 1e0 is reported
  // as `1.0`. Booleans are just as strict, and 1 is not accepted for true.
  expect_ops({
      {R"({"op":"crop"})", R"({"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0})"},
      {R"({"op":"crop","aspect":"4:5"})",
       R"({"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0,"aspect":"4:5"})"},
      {R"({"op":"crop","aspect":null})",
       R"({"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0})"},
      {R"({"op":"crop","aspect":{"4:5":null}})",
       R"({"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0,"aspect":"4:5"})"},
      {R"({"op":"crop","aspect":"4x5"})", unknown_aspect},
      {R"({"op":"crop","aspect":"ORIGINAL"})", unknown_capitals},
      {R"({"op":"crop","aspect":4})", "invalid type: integer `4`, expected string or map"},
      {R"(["crop",0.1,0.2])", R"({"op":"crop","x":0.1,"y":0.2,"width":1.0,"height":1.0})"},
      {R"(["crop",0,0,1,1,"1:1",5])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"op":"crop","width":"half"})", "invalid type: string \"half\", expected f32"},
      {R"({"op":"crop","x":1,"x":2})", "duplicate field `x`"},
      {R"({"op":"rotate","quarter_turns":1})", R"({"op":"rotate","quarter_turns":1})"},
      {R"({"op":"rotate"})", "missing field `quarter_turns`"},
      {R"({"op":"rotate","quarter_turns":300})", "invalid value: integer `300`, expected u8"},
      {R"({"op":"rotate","quarter_turns":256})", "invalid value: integer `256`, expected u8"},
      {R"({"op":"rotate","quarter_turns":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"op":"rotate","quarter_turns":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"op":"rotate","quarter_turns":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"op":"rotate","quarter_turns":1e0})", "invalid type: floating point `1.0`, expected u8"},
      {R"(["rotate"])", "invalid length 0, expected struct variant EditOp::Rotate with 1 element"},
      {R"({"op":"flip"})", R"({"op":"flip","horizontal":false,"vertical":false})"},
      {R"({"op":"flip","vertical":true})", R"({"op":"flip","horizontal":false,"vertical":true})"},
      {R"({"op":"flip","horizontal":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["flip"])", R"({"op":"flip","horizontal":false,"vertical":false})"},
      {R"({"op":"straighten","degrees":-2.5})", R"({"op":"straighten","degrees":-2.5})"},
      {R"({"op":"straighten"})", "missing field `degrees`"},
      {R"(["straighten"])",
       "invalid length 0, expected struct variant EditOp::Straighten with 1 element"},
      {R"({"op":"mute"})", R"({"op":"mute","on":true})"},
      {R"({"op":"mute","on":false})", R"({"op":"mute","on":false})"},
      {R"({"op":"mute","on":null})", "invalid type: unit value, expected a boolean"},
      {R"(["mute"])", R"({"op":"mute","on":true})"},
      {R"({"op":"trim","end":null})", R"({"op":"trim","start":0.0})"},
      {R"({"op":"trim","start":1.5,"end":4})", R"({"op":"trim","start":1.5,"end":4.0})"},
      {R"({"op":"trim","end":null,"end":3})", "duplicate field `end`"},
      {R"(["trim"])", R"({"op":"trim","start":0.0})"},
      {R"({"op":"speed","factor":2})", R"({"op":"speed","factor":2.0})"},
      {R"({"op":"speed","factor":2.0,"pitch":"x"})", R"({"op":"speed","factor":2.0})"},
      {R"({"op":"speed","factor":"2"})", "invalid type: string \"2\", expected f32"},
      {R"(["speed"])", "invalid length 0, expected struct variant EditOp::Speed with 1 element"},
  });
}

// Reads the items of a text operation, where `text` is the one required member. Items follow the
// same map and array rules as operations, without a tag, so here a length counts from the first
// element.
TEST(RecipeFromJson, TextItems) {
  // A fragment with no braces and no comma at either end, to be joined after the `text` member.
  // `start` and `end` are missing from it because they have no default value and are not written
  // when unset. The members must stay in the order the writer uses, since the comparison is by
  // text.
  const std::string_view item_defaults =
      R"("x":0.5,"y":0.5,"anchor":"center","size":0.06,"color":"#FFFFFF","style":"shadow","weight":"bold")";
  const std::string only_text =
      R"({"op":"text","items":[{"text":"hi",)" + std::string(item_defaults) + "}]}";
  // The array form follows the declared order of ten members, `text` first and `end` last, so an
  // eleventh element is refused. Colours come back in the letter case they were given, as
  // "#ff0000" shows. `text` and `color` are plain strings and reject null, unlike `start` and
  // `end`. With just two names to choose from, the message says "expected `regular` or `bold`" and
  // drops "one of".
  expect_ops({
      {R"({"op":"text","items":[{"text":"hi"}]})", only_text},
      {R"({"op":"text","items":[["hi"]]})", only_text},
      {R"(["text",[{"text":"hi","Text":"no"}]])", only_text},
      {R"({"op":"text","items":[]})", R"({"op":"text","items":[]})"},
      {R"({"op":"text","items":[{"text":"제목","x":0,"y":1,"anchor":"bottom_right","size":0.1,"color":"#ff0000","style":{"box":{}},"weight":"regular","start":1,"end":2.5}]})",
       R"({"op":"text","items":[{"text":"제목","x":0.0,"y":1.0,"anchor":"bottom_right","size":0.1,"color":"#ff0000","style":"box","weight":"regular","start":1.0,"end":2.5}]})"},
      {R"({"op":"text","items":[{"text":"a","start":null,"end":null}]})",
       R"({"op":"text","items":[{"text":"a",)" + std::string(item_defaults) + "}]}"},
      {R"({"op":"text","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"op":"text","items":[5]})", "invalid type: integer `5`, expected struct TextItem"},
      {R"({"op":"text","items":[{"x":0.5}]})", "missing field `text`"},
      {R"({"op":"text","items":[{"text":"a","x":1,"x":2}]})", "duplicate field `x`"},
      {R"({"op":"text","items":[[]]})",
       "invalid length 0, expected struct TextItem with 10 elements"},
      {R"({"op":"text","items":[["a",0.5,0.5,"center",0.06,"#FFFFFF","shadow","bold",null,null,1]]})",
       "invalid length 11, expected 10 elements in sequence"},
      {R"({"op":"text","items":[{"text":null}]})", "invalid type: unit value, expected a string"},
      {R"({"op":"text","items":[{"text":"a","color":null}]})",
       "invalid type: unit value, expected a string"},
      {R"({"op":"text","items":[{"text":"a","anchor":"middle"}]})",
       "unknown variant `middle`, expected one of `top_left`, `top`, `top_right`, `left`, "
       "`center`, `right`, `bottom_left`, `bottom`, `bottom_right`"},
      {R"({"op":"text","items":[{"text":"a","weight":"heavy"}]})",
       "unknown variant `heavy`, expected `regular` or `bold`"},
      {R"({"op":"text","items":[{"text":"a","style":"neon"}]})",
       "unknown variant `neon`, expected one of `plain`, `shadow`, `outline`, `box`"},
      {R"({"op":"text","items":[{"text":"a","style":["box"]}]})",
       "invalid type: sequence, expected string or map"},
      {R"(["text"])", "invalid length 0, expected struct variant EditOp::Text with 1 element"},
  });
}

// Covers targets, operations nested in a local operation, and retouch. These are read from
// buffered values, so a fault deep inside still gets the position just past the outer list, the
// same one expect_ops works out for a simple field.
TEST(RecipeFromJson, TargetsPartEditsAndRetouch) {
  // The order gives the index of a kind, so "kind":5 means `area` and 7 is the first index out of
  // range.
  const std::string kinds =
      "expected one of `subjects`, `background`, `people`, `faces`, `skin`, `area`, `brush`";
  // Builds the input with an empty `ops` and no `feather`, so that the target is the one thing
  // that differs between the rows.
  auto local = [](std::string_view target) {
    return R"({"op":"local","target":)" + std::string(target) + R"(,"ops":[]})";
  };
  // The expected text for a target that reads well. It ends with the default feather of 30.0,
  // which the input built above leaves out, so a change of that default shows up in these rows.
  auto local_read = [](std::string_view target) {
    return R"({"op":"local","target":)" + std::string(target) + R"(,"ops":[],"feather":30.0})";
  };
  // The table owns its strings because the two lambdas return temporaries, which would be gone by
  // the time the loop runs if the rows held views. On the rules themselves: a kind without members
  // ignores extra keys in a map, yet refuses extra elements in an array. An empty array has no tag
  // and reports a missing `kind`, not a length. 4294967296 is one more than the largest u32 and is
  // refused as a value, while 1.0 is refused as a type.
  const std::string cases[][2] = {
      {local(R"({"kind":"background","items":[{"index":1}]})"),
       local_read(R"({"kind":"background"})")},
      {local(R"(["background"])"), local_read(R"({"kind":"background"})")},
      {local(R"(["background",1])"), "invalid length 1, expected 0 elements in sequence"},
      {local(R"({"kind":5,"points":[[0.5,0.5,1]]})"),
       local_read(R"({"kind":"area","points":[[0.5,0.5,1.0]]})")},
      {local(R"({"points":[[0.5,0.5,1]],"kind":"area","lasso":null})"),
       local_read(R"({"kind":"area","points":[[0.5,0.5,1.0]]})")},
      {local(R"(["area",[[0.5,0.5,1]],[[0.1,0.1],[0.9,0.1],[0.5,0.9]]])"),
       local_read(
           R"({"kind":"area","points":[[0.5,0.5,1.0]],"lasso":[[0.1,0.1],[0.9,0.1],[0.5,0.9]]})")},
      {local(R"({"kind":7})"), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {local(R"({"kind":"Area"})"), "unknown variant `Area`, " + kinds},
      {local(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {local(R"({"kind":1.5})"), "invalid type: floating point `1.5`, expected variant identifier"},
      {local(R"({"kind":null})"), "invalid type: unit value, expected variant identifier"},
      {local(R"({"kind":"faces","kind":"faces"})"), "duplicate field `kind`"},
      {local(R"({"items":[]})"), "missing field `kind`"},
      {local(R"([])"), "missing field `kind`"},
      {local(R"(5)"), "invalid type: integer `5`, expected internally tagged enum Target"},
      {local(R"(["subjects",[[2]]])"), local_read(R"({"kind":"subjects","items":[{"index":2}]})")},
      {local(
           R"({"kind":"subjects","items":[{"index":1,"bbox":[0.1,0.2,0.3,0.4],"name":"개"},[2,null,"dog"]]})"),
       local_read(
           R"({"kind":"subjects","items":[{"index":1,"bbox":[0.1,0.2,0.3,0.4],"name":"개"},{"index":2,"name":"dog"}]})")},
      {local(R"(["subjects"])"),
       "invalid length 0, expected struct variant Target::Subjects with 1 element"},
      {local(R"({"kind":"subjects"})"), "missing field `items`"},
      {local(R"({"kind":"subjects","items":[{"index":1.0}]})"),
       "invalid type: floating point `1.0`, expected u32"},
      {local(R"({"kind":"subjects","items":[{"index":-1}]})"),
       "invalid value: integer `-1`, expected u32"},
      {local(R"({"kind":"subjects","items":[{"index":4294967296}]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {local(R"({"kind":"subjects","items":[[]]})"),
       "invalid length 0, expected struct SubjectRef with 3 elements"},
      {local(R"({"kind":"subjects","items":[[1,null,"a",4]]})"),
       "invalid length 4, expected 3 elements in sequence"},
      {local(R"({"kind":"subjects","items":["x"]})"),
       "invalid type: string \"x\", expected struct SubjectRef"},
      {local(R"({"kind":"subjects","items":[{"index":1,"bbox":[0,0,1]}]})"),
       "invalid length 3, expected an array of length 4"},
      {local(R"({"kind":"subjects","items":[{"index":1,"name":null,"name":"a"}]})"),
       "duplicate field `name`"},
      {local(R"({"kind":"brush","strokes":[[[0.1,0.1]]]})"), "missing field `radius`"},
      {local(R"({"kind":"brush"})"), "missing field `strokes`"},
      {local(R"(["brush"])"),
       "invalid length 0, expected struct variant Target::Brush with 2 elements"},
      {local(R"(["brush",[]])"),
       "invalid length 1, expected struct variant Target::Brush with 2 elements"},
      {local(R"(["brush",[[[0.1,0.2],[0.3,0.4]]],0.01])"),
       local_read(R"({"kind":"brush","strokes":[[[0.1,0.2],[0.3,0.4]]],"radius":0.01})")},
      {local(R"(["area"])"),
       "invalid length 0, expected struct variant Target::Area with 2 elements"},
      {local(R"({"kind":"area","points":[[0.5,0.5]]})"),
       "invalid length 2, expected an array of length 3"},
      {local(R"({"kind":"area","points":[[0.5,0.5,1,1]]})"),
       "invalid length 4, expected 3 elements in sequence"},
      {local(R"({"kind":"area","points":[],"lasso":[[0.5]]})"),
       "invalid length 1, expected an array of length 2"},
      {local(R"({"kind":"area","points":[],"points":[]})"), "duplicate field `points`"},
  };
  // Passes one row per call, so each input is read as the sole operation of its own recipe.
  for (const auto& [input, want] : cases) expect_ops({{input, want}});

  // Nested operations accept an index as their tag, which the outer list refuses: [1,5] is a
  // contrast of 5 and [33] is a mute. When several members are missing, the first in declared
  // order is named, so an operation with neither `target` nor `ops` reports `target`. For `faces`,
  // null reads as absent and is not written, whereas [] is kept and written, so code that uses the
  // recipe can tell the two apart.
  expect_ops({
      {R"({"op":"local","ops":[]})", "missing field `target`"},
      {R"({"op":"local"})", "missing field `target`"},
      {R"({"op":"local","target":{"kind":"faces"}})", "missing field `ops`"},
      {R"(["local"])", "invalid length 0, expected struct variant EditOp::Local with 3 elements"},
      {R"(["local",{"kind":"faces"}])",
       "invalid length 1, expected struct variant EditOp::Local with 3 elements"},
      {R"(["local",["skin"],[],12])",
       R"({"op":"local","target":{"kind":"skin"},"ops":[],"feather":12.0})"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[],"feather":1,"feather":2})",
       "duplicate field `feather`"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":{}})",
       "invalid type: map, expected a sequence"},
      // Nested operations: tags may be indices, and a local may hold a local.
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":0,"ev":1},[1,5],["tint",2],{"op":"local","target":["people"],"ops":[[33]]}]})",
       R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":"exposure","ev":1.0},{"op":"contrast","amount":5.0},{"op":"tint","amount":2.0},{"op":"local","target":{"kind":"people"},"ops":[{"op":"mute","on":true}],"feather":30.0}],"feather":30.0})"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":34}]})",
       "invalid value: integer `34`, expected variant index 0 <= i < 34"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":-1}]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":1.0}]})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":"Exposure"}]})",
       "unknown variant `Exposure`, " + std::string(kAllTags)},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[5]})",
       "invalid type: integer `5`, expected internally tagged enum EditOp"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"ev":1}]})", "missing field `op`"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[[]]})", "missing field `op`"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":"mute","op":"mute"}]})",
       "duplicate field `op`"},
      {R"({"op":"local","target":{"kind":"faces"},"ops":[{"op":"exposure","ev":"x"}]})",
       "invalid type: string \"x\", expected f32"},
      // Retouch: every member optional, an empty faces list is not an absent one.
      {R"({"op":"retouch"})",
       R"({"op":"retouch","smooth":0.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0})"},
      {R"(["retouch"])",
       R"({"op":"retouch","smooth":0.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0})"},
      {R"({"op":"retouch","faces":null})",
       R"({"op":"retouch","smooth":0.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0})"},
      {R"({"op":"retouch","faces":[]})",
       R"({"op":"retouch","smooth":0.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0,"faces":[]})"},
      {R"(["retouch",10,20,30,40,[{"index":2}]])",
       R"({"op":"retouch","smooth":10.0,"brighten":20.0,"even_tone":30.0,"eyes":40.0,"faces":[{"index":2}]})"},
      {R"(["retouch",1,2,3,4,null,6])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"op":"retouch","eyes":1,"eyes":2})", "duplicate field `eyes`"},
  });
}

// Shows how defaults and required members mix within one type. A blur region has a default for its
// first member but requires the next four, while a background has no required member at all.
TEST(RecipeFromJson, BlurBackgroundAndDepthBlur) {
  // The tail of a written region when neither style nor strength is given. It has no closing
  // brace, and `start` and `end` are absent because unset times are not written.
  const std::string_view region_defaults = R"("style":"blur","strength":60.0)";
  // The length in a too-short error is the position of the first required element that is missing,
  // not the number of elements given. An empty region therefore reports length 1: `shape` at
  // position 0 falls back to `rect`, and `x` at position 1 has nothing to fall back on. In a
  // background, "keep":null means no target, but "keep":{} is a target without its `kind` and
  // fails.
  expect_ops({
      {R"({"op":"blur","regions":[]})", R"({"op":"blur","regions":[]})"},
      {R"({"op":"blur","regions":null})", "invalid type: unit value, expected a sequence"},
      {R"({"op":"blur"})", "missing field `regions`"},
      {R"(["blur"])", "invalid length 0, expected struct variant EditOp::Blur with 1 element"},
      {R"({"op":"blur","regions":[{"x":0.1,"y":0.2,"width":0.3,"height":0.4}]})",
       R"({"op":"blur","regions":[{"shape":"rect","x":0.1,"y":0.2,"width":0.3,"height":0.4,)" +
           std::string(region_defaults) + "}]}"},
      {R"({"op":"blur","regions":[["ellipse",0.1,0.2,0.3,0.4]]})",
       R"({"op":"blur","regions":[{"shape":"ellipse","x":0.1,"y":0.2,"width":0.3,"height":0.4,)" +
           std::string(region_defaults) + "}]}"},
      {R"({"op":"blur","regions":[{"x":0,"y":0,"width":1,"height":1,"style":"pixelate","strength":0,"start":null,"end":2}]})",
       R"({"op":"blur","regions":[{"shape":"rect","x":0.0,"y":0.0,"width":1.0,"height":1.0,"style":"pixelate","strength":0.0,"end":2.0}]})"},
      {R"({"op":"blur","regions":[{"y":0,"width":0.1,"height":0.1}]})", "missing field `x`"},
      {R"({"op":"blur","regions":[{"x":0,"y":0}]})", "missing field `width`"},
      {R"({"op":"blur","regions":[[]]})",
       "invalid length 1, expected struct BlurRegion with 9 elements"},
      {R"({"op":"blur","regions":[["rect",0.1]]})",
       "invalid length 2, expected struct BlurRegion with 9 elements"},
      {R"({"op":"blur","regions":[["rect",0.1,0.1,0.1]]})",
       "invalid length 4, expected struct BlurRegion with 9 elements"},
      {R"({"op":"blur","regions":[["rect",0,0,1,1,"blur",60,null,null,1]]})",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"op":"blur","regions":[1]})", "invalid type: integer `1`, expected struct BlurRegion"},
      {R"({"op":"blur","regions":[{"shape":"circle","x":0,"y":0,"width":1,"height":1}]})",
       "unknown variant `circle`, expected `rect` or `ellipse`"},
      {R"({"op":"blur","regions":[{"style":"mosaic","x":0,"y":0,"width":1,"height":1}]})",
       "unknown variant `mosaic`, expected `blur` or `pixelate`"},
      {R"({"op":"blur","regions":[{"shape":null,"x":0,"y":0,"width":1,"height":1}]})",
       "invalid type: unit value, expected string or map"},
      {R"({"op":"background"})",
       R"({"op":"background","style":"color","color":"#FFFFFF","amount":60.0,"edge":0.0})"},
      {R"(["background"])",
       R"({"op":"background","style":"color","color":"#FFFFFF","amount":60.0,"edge":0.0})"},
      {R"({"op":"background","keep":null})",
       R"({"op":"background","style":"color","color":"#FFFFFF","amount":60.0,"edge":0.0})"},
      {R"({"op":"background","style":"blur","amount":40,"keep":{"kind":"people"},"edge":10})",
       R"({"op":"background","style":"blur","color":"#FFFFFF","amount":40.0,"keep":{"kind":"people"},"edge":10.0})"},
      {R"({"op":"background","style":"gradient"})",
       "unknown variant `gradient`, expected one of `color`, `blur`, `original`"},
      {R"({"op":"background","color":7})", "invalid type: integer `7`, expected a string"},
      {R"({"op":"background","keep":5})",
       "invalid type: integer `5`, expected internally tagged enum Target"},
      {R"({"op":"background","keep":{}})", "missing field `kind`"},
      {R"({"op":"depth_blur"})", "missing field `amount`"},
      {R"(["depth_blur"])",
       "invalid length 0, expected struct variant EditOp::DepthBlur with 3 elements"},
      {R"({"op":"depth_blur","amount":50,"focus":null})",
       R"({"op":"depth_blur","amount":50.0,"edge":0.0})"},
      {R"(["depth_blur",50,["subjects",[{"index":1}]],5])",
       R"({"op":"depth_blur","amount":50.0,"focus":{"kind":"subjects","items":[{"index":1}]},"edge":5.0})"},
  });
}

// Reads erase patches, which need a file name and a rectangle and may carry a `redrawn` record.
// That record is optional as a whole, but once present it must have its three members, in a map or
// an array.
TEST(RecipeFromJson, ErasePatches) {
  // A smallest valid patch, also used to show how integers in `rect` are written back as floats.
  const std::string_view patch = R"({"file":"a.png","rect":[0,0,1,1]})";
  // Takes the patches as raw text, so a row can pass none, one valid patch or a malformed one. The
  // rows at the end of the table that test `patches` itself write out the whole operation.
  auto erase = [](std::string_view patches) {
    return R"({"op":"erase","patches":[)" + std::string(patches) + "]}";
  };
  // A rectangle is exactly four numbers, and the two ways to miss that have different messages:
  // three give "expected an array of length 4", five give "expected 4 elements in sequence". In
  // the array form, null in third place means no `redrawn`. An empty map for it is not the same as
  // null and fails on `prompt`, the first member in declared order.
  const std::string cases[][2] = {
      {erase(""), R"({"op":"erase","patches":[]})"},
      {erase(patch), R"({"op":"erase","patches":[{"file":"a.png","rect":[0.0,0.0,1.0,1.0]}]})"},
      {erase(R"(["a.png",[0,0,1,1],null])"),
       R"({"op":"erase","patches":[{"file":"a.png","rect":[0.0,0.0,1.0,1.0]}]})"},
      {erase(
           R"({"file":"a.png","rect":[0,0,0.5,0.5],"redrawn":{"prompt":"하늘","provider":"openai","model":"gpt-image-1"}})"),
       R"({"op":"erase","patches":[{"file":"a.png","rect":[0.0,0.0,0.5,0.5],"redrawn":{"prompt":"하늘","provider":"openai","model":"gpt-image-1"}}]})"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":["p",{"gemini":null},"m"]})"),
       R"({"op":"erase","patches":[{"file":"a.png","rect":[0.0,0.0,1.0,1.0],"redrawn":{"prompt":"p","provider":"gemini","model":"m"}}]})"},
      {erase(R"({})"), "missing field `file`"},
      {erase(R"({"file":"a.png"})"), "missing field `rect`"},
      {erase(R"([])"), "invalid length 0, expected struct ErasePatch with 3 elements"},
      {erase(R"(["a.png"])"), "invalid length 1, expected struct ErasePatch with 3 elements"},
      {erase(R"(["a.png",[0,0,1,1],null,4])"), "invalid length 4, expected 3 elements in sequence"},
      {erase(R"(3)"), "invalid type: integer `3`, expected struct ErasePatch"},
      {erase(R"({"file":"a.png","rect":[0,0,1]})"),
       "invalid length 3, expected an array of length 4"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1,1]})"),
       "invalid length 5, expected 4 elements in sequence"},
      {erase(R"({"file":5,"rect":[0,0,1,1]})"), "invalid type: integer `5`, expected a string"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":{"prompt":"p","provider":"gemini"}})"),
       "missing field `model`"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":{}})"), "missing field `prompt`"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":[]})"),
       "invalid length 0, expected struct Redrawn with 3 elements"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":["p"]})"),
       "invalid length 1, expected struct Redrawn with 3 elements"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":["p","gemini"]})"),
       "invalid length 2, expected struct Redrawn with 3 elements"},
      {erase(R"({"file":"a.png","rect":[0,0,1,1],"redrawn":5})"),
       "invalid type: integer `5`, expected struct Redrawn"},
      {erase(
           R"({"file":"a.png","rect":[0,0,1,1],"redrawn":{"prompt":"p","provider":"claude","model":"m"}})"),
       "unknown variant `claude`, expected `gemini` or `openai`"},
      {R"({"op":"erase"})", "missing field `patches`"},
      {R"(["erase"])", "invalid length 0, expected struct variant EditOp::Erase with 1 element"},
      {R"({"op":"erase","patches":null})", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& [input, want] : cases) expect_ops({{input, want}});
}

// The same readers serve command and tool arguments with their own wording.
TEST(OpFromContent, WordingOfEachPath) {
  // Follows the path of operations that do not come from recipe text: the tag and the body arrive
  // apart, and the body is buffered before its kind is applied. Both lookups are dereferenced
  // below, so callers must pass valid JSON and a known tag. The lambda returns a string, which
  // rules out the ASSERT macros, as they need a void function.
  auto read = [](std::string_view tag, std::string_view body, const json::Wording& wording) {
    auto value = json::parse(body);
    EXPECT_TRUE(value) << body;
    auto kind = op_tag_from_str(tag);
    EXPECT_TRUE(kind) << tag;
    // The body is moved because op_from_content takes it as an rvalue; value is not used again
    // after this.
    auto op = op_from_content(*kind, std::move(*value), wording);
    if (!op) return op.error().text();
    std::string out;
    // Writes the operation alone, without the recipe around it, so expected texts here start at
    // {"op" and have no `ops` list.
    write_op(out, *op);
    return out;
  };
  // Null has two names in messages: the stored path says "unit value", and the command and tool
  // paths say "null". The same body and the same rule give all three errors, so the difference
  // comes from the Wording argument alone.
  EXPECT_EQ(read("mute", R"({"on":null})", json::kStoredRecipe),
            "invalid type: unit value, expected a boolean");
  EXPECT_EQ(read("mute", R"({"on":null})", json::kCommand),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read("mute", R"({"on":null})", json::kTool), "invalid type: null, expected a boolean");
  const std::string red =
      R"({"op":"hsl","band":"red","hue":10.0,"saturation":0.0,"luminance":0.0})";
  // The wording decides more than words. An empty map as the value of a named variant is accepted
  // on the stored and tool paths.
  EXPECT_EQ(read("hsl", R"({"band":{"red":{}},"hue":10})", json::kStoredRecipe), red);
  EXPECT_EQ(read("hsl", R"({"band":{"red":{}},"hue":10})", json::kTool), red);
  // The command path refuses the empty map that the other two accept, and takes null in its place,
  // as the next check shows. Code that builds command arguments must therefore use null or the
  // plain name.
  EXPECT_EQ(read("hsl", R"({"band":{"red":{}},"hue":10})", json::kCommand),
            "invalid type: map, expected unit");
  EXPECT_EQ(read("hsl", R"({"band":{"red":null},"hue":10})", json::kCommand), red);
  // A body that is neither a map nor a sequence is reported against the variant, since the kind is
  // already known here. In a stored recipe a bare 5 fails earlier, as something that is not an
  // operation at all.
  EXPECT_EQ(read("crop", R"(5)", json::kCommand),
            "invalid type: integer `5`, expected struct variant EditOp::Crop");
  // The fault lies in an operation nested in a local one and is still worded with "null", which
  // shows that the caller's wording is handed down to the nested readers.
  EXPECT_EQ(read("local", R"({"target":{"kind":"faces"},"ops":[{"op":"exposure","ev":null}]})",
                 json::kTool),
            "invalid type: null, expected f32");
}

// Calls the matchers without a reader around them. Name matchers fail on an unknown name and list
// the valid ones; key matchers do not fail, because an unknown key is something to skip.
TEST(NameMatchers, IndicesAndUnknownVariants) {
  // The first and last index together pin the range 0..33.
  EXPECT_EQ(*op_tag_from_str("exposure"), 0u);
  EXPECT_EQ(*op_tag_from_str("mute"), 33u);
  // Names are compared exactly, with no trimming: one trailing space makes the tag unknown, and
  // the message keeps that space.
  EXPECT_EQ(op_tag_from_str("exposure ").error().text(),
            "unknown variant `exposure `, " + std::string(kAllTags));
  EXPECT_EQ(*edit::aspect_ratio_from_name("1.91:1"), edit::AspectRatio::R191x100);
  EXPECT_EQ(edit::aspect_ratio_from_name("16:10").error().text(),
            "unknown variant `16:10`, expected one of `original`, `1:1`, `4:5`, `5:4`, `2:3`, "
            "`3:2`, `9:16`, `16:9`, `3:4`, `4:3`, `1.91:1`");
  EXPECT_EQ(*hsl::band_from_str("magenta"), edit::HslBand::Magenta);
  EXPECT_EQ(hsl::band_from_str("Red").error().text(),
            "unknown variant `Red`, expected one of `red`, `orange`, `yellow`, `green`, `aqua`, "
            "`blue`, `purple`, `magenta`");
  EXPECT_EQ(*local::target_kind_from_str("brush"), 6u);
  EXPECT_EQ(local::target_kind_from_str("Skin").error().text(),
            "unknown variant `Skin`, expected one of `subjects`, `background`, `people`, `faces`, "
            "`skin`, `area`, `brush`");
  EXPECT_EQ(*text::anchor_from_str("bottom_left"), edit::Anchor::BottomLeft);
  EXPECT_EQ(*text::text_style_from_str("outline"), edit::TextStyle::Outline);
  EXPECT_FALSE(text::text_style_from_str("Box"));

  // One row per lookup. The key matchers share a signature, so a plain function pointer can hold
  // whichever one the row is about.
  struct KeyCase {
    std::size_t (*match)(std::string_view);
    std::string_view key;
    // For a known key this is its place in declared order, which is also its place in the array
    // form. For an unknown key it is the field count, one past the last valid index.
    std::size_t index;
  };
  // The unknown keys fix the field counts: 4 for hsl, 5 for split tone, crop, retouch and
  // background, 10 for a text item, 9 for a blur region and 3 for a redrawn record. Near misses
  // are included on purpose, such as "Band", "face" and the empty key. "file" is a member of the
  // patch around a redrawn record and so is unknown inside it. Adding a field shifts these
  // numbers.
  const KeyCase keys[] = {
      {hsl_op_field_from_str, "band", 0},
      {hsl_op_field_from_str, "luminance", 3},
      {hsl_op_field_from_str, "Band", 4},
      {split_tone_op_field_from_str, "balance", 4},
      {split_tone_op_field_from_str, "hue", 5},
      {crop_op_field_from_str, "aspect", 4},
      {crop_op_field_from_str, "w", 5},
      {retouch_op_field_from_str, "even_tone", 2},
      {retouch_op_field_from_str, "faces", 4},
      {retouch_op_field_from_str, "face", 5},
      {background_op_field_from_str, "edge", 4},
      {background_op_field_from_str, "blur", 5},
      {text::text_item_field_from_str, "text", 0},
      {text::text_item_field_from_str, "end", 9},
      {text::text_item_field_from_str, "Text", 10},
      {overlay::blur_region_field_from_str, "end", 8},
      {overlay::blur_region_field_from_str, "x", 1},
      {overlay::blur_region_field_from_str, "", 9},
      {patch::redrawn_field_from_str, "model", 2},
      {patch::redrawn_field_from_str, "file", 3},
  };
  // Prints the key to identify a failing row. The matcher is not named, so a key used in several
  // rows, such as "end", has to be told apart by its index.
  for (const KeyCase& c : keys) EXPECT_EQ(c.match(c.key), c.index) << c.key;
}

}  // namespace
}  // namespace lumetto::recipe
