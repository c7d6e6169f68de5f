/*
 * Pins the exact bytes of the recipe writer and the keys derived from targets. Values are built
 * directly or read from JSON, then compared as whole strings, so a change in member order,
 * defaults or number format fails here. The last test covers the separate route into nlohmann
 * values, where floats are widened to double and members come out sorted by name.
 */
#include "core/edit/recipe_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/write.h"
#include "core/edit/op_value.h"
#include "core/edit/recipe_reader.h"

namespace lumetto::recipe {
namespace {

using edit::EditOp;
using edit::Target;

std::string op_text(const EditOp& op) {
  std::string out;
  write_op(out, op);
  return out;
}

// Goes through the reader, which takes both the object form and the shorter array form used below,
// so one target can be given in several spellings.
Target read_target(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto target = local::target_from_content(std::move(*value), json::kStoredRecipe);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(target) << target.error().text();
  return *target;
}

TEST(WriteOp, CompactTextInDeclaredOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  edit::TextItem item;
  item.text = "a\"b\\c\nd\te\x1b\x7f한글";
  // Only start is set, so the expected text has "start" but no "end"; the blur region below does
  // the reverse.
  item.start = 1;
  edit::ErasePatch patch{
      "0f3a.png", {0.9f, 0.1f, 0.2f, 0.2f}, edit::Redrawn{"sky", edit::Provider::Openai, "m1"}};
  edit::BlurRegion region;
  region.x = 0.25f;
  region.width = 0.5f;
  region.height = 0.125f;
  region.end = 3;
  struct Case {
    EditOp op;
    std::string_view text;
  };
  // Floats print as the shortest text that reads back to the same float, with ".0" for whole
  // numbers, while the integer quarter_turns stays 1. NaN and infinity become null, and -0.0 keeps
  // its sign. Trim shows the difference between an absent end, which is left out, and an infinite
  // one, which is present as null. Ops built with {} still write their default members, as Mute{}
  // does with "on":true. Values are not clamped: 1e13 is written as it stands.
  const Case cases[] = {
      {EditOp::Exposure{0.5f}, R"({"op":"exposure","ev":0.5})"},
      {EditOp::Exposure{nan}, R"({"op":"exposure","ev":null})"},
      {EditOp::Contrast{-0.0f}, R"({"op":"contrast","amount":-0.0})"},
      {EditOp::Saturation{1e-7f}, R"({"op":"saturation","amount":1e-7})"},
      {EditOp::Vibrance{1e13f}, R"({"op":"vibrance","amount":1e+13})"},
      {EditOp::Tint{std::numeric_limits<float>::max()}, R"({"op":"tint","amount":3.4028235e+38})"},
      {EditOp::Vignette{20, 50}, R"({"op":"vignette","amount":20.0,"midpoint":50.0})"},
      {EditOp::Hsl{edit::HslBand::Aqua, 1, 2, 0.06f},
       R"({"op":"hsl","band":"aqua","hue":1.0,"saturation":2.0,"luminance":0.06})"},
      {EditOp::ToneCurve{{{0, 0}, {0.25f, 0.2f}}},
       R"({"op":"tone_curve","points":[[0.0,0.0],[0.25,0.2]]})"},
      {EditOp::Rotate{1}, R"({"op":"rotate","quarter_turns":1})"},
      {EditOp::Flip{true, false}, R"({"op":"flip","horizontal":true,"vertical":false})"},
      {EditOp::Crop{}, R"({"op":"crop","x":0.0,"y":0.0,"width":1.0,"height":1.0})"},
      {EditOp::Crop{0.1f, 0.2f, 0.5f, 0.5f, edit::AspectRatio::R191x100},
       R"({"op":"crop","x":0.1,"y":0.2,"width":0.5,"height":0.5,"aspect":"1.91:1"})"},
      {EditOp::Trim{1.5f, {}}, R"({"op":"trim","start":1.5})"},
      {EditOp::Trim{1.5f, 4}, R"({"op":"trim","start":1.5,"end":4.0})"},
      {EditOp::Trim{0, inf}, R"({"op":"trim","start":0.0,"end":null})"},
      {EditOp::Mute{}, R"({"op":"mute","on":true})"},
      {EditOp::Text{{item}},
       "{\"op\":\"text\",\"items\":[{\"text\":\"a\\\"b\\\\c\\nd\\te\\u001b\x7f한글\",\"x\":0.5,"
       "\"y\":0.5,\"anchor\":\"center\",\"size\":0.06,\"color\":\"#FFFFFF\",\"style\":\"shadow\","
       "\"weight\":\"bold\",\"start\":1.0}]}"},
      {EditOp::Retouch{},
       R"({"op":"retouch","smooth":0.0,"brighten":0.0,"even_tone":0.0,"eyes":0.0})"},
      {EditOp::Retouch{1, 2, 3, 4, std::vector<edit::SubjectRef>{{12, {}, {}}}},
       R"({"op":"retouch","smooth":1.0,"brighten":2.0,"even_tone":3.0,"eyes":4.0,"faces":[{"index":12}]})"},
      {EditOp::Background{},
       R"({"op":"background","style":"color","color":"#FFFFFF","amount":60.0,"edge":0.0})"},
      {EditOp::DepthBlur{40, Target{Target::Skin{}}, 2},
       R"({"op":"depth_blur","amount":40.0,"focus":{"kind":"skin"},"edge":2.0})"},
      {EditOp::Blur{{region}},
       R"({"op":"blur","regions":[{"shape":"rect","x":0.25,"y":0.0,"width":0.5,"height":0.125,"style":"blur","strength":60.0,"end":3.0}]})"},
      {EditOp::Erase{{patch}},
       R"({"op":"erase","patches":[{"file":"0f3a.png","rect":[0.9,0.1,0.2,0.2],"redrawn":{"prompt":"sky","provider":"openai","model":"m1"}}]})"},
      {EditOp::Local{Target{Target::Subjects{{{3, edit::Rect{0, 0, 0.5f, 1}, "사람"}}}},
                     {EditOp::Exposure{1}, EditOp::Mute{false}},
                     30},
       R"({"op":"local","target":{"kind":"subjects","items":[{"index":3,"bbox":[0.0,0.0,0.5,1.0],"name":"사람"}]},"ops":[{"op":"exposure","ev":1.0},{"op":"mute","on":false}],"feather":30.0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(op_text(c.op), c.text);
    // Writes the same value twice into separate strings, to check that the output depends on the
    // value alone.
    EXPECT_EQ(op_text(c.op), op_text(c.op));
  }
}

TEST(WriteRecipe, ObjectMembersAndTargets) {
  EXPECT_EQ(recipe_to_json(edit::Recipe{}), R"({"ops":[]})");
  // Repeated operations are kept in order, not merged.
  EXPECT_EQ(recipe_to_json(edit::Recipe{{EditOp::Exposure{0.5f}, EditOp::Exposure{0.5f}}}),
            R"({"ops":[{"op":"exposure","ev":0.5},{"op":"exposure","ev":0.5}]})");

  // The object is left open on purpose: the writer sees the final 1 and adds the comma, and the
  // expected text has no closing brace either.
  std::string out = R"({"asset":1)";
  write_ops_field(out, {EditOp::Mute{}});
  EXPECT_EQ(out, R"({"asset":1,"ops":[{"op":"mute","on":true}])");

  out = "{";
  // The first call finds `{` and adds no comma; the second finds the end of `null` and does. The
  // absent target still takes up its key.
  write_optional_target_field(out, "target", std::nullopt);
  write_optional_target_field(out, "keep", Target{Target::People{}});
  EXPECT_EQ(out, R"({"target":null,"keep":{"kind":"people"})");

  out.clear();
  geometry::write_aspect_ratio_json(out, edit::AspectRatio::R9x16);
  EXPECT_EQ(out, R"("9:16")");

  out.clear();
  // The first reference lacks a box and the second lacks both box and name, so each object holds
  // just the members that are set.
  local::write_subject_refs_json(out, {{1, {}, "a"}, {2, {}, {}}});
  EXPECT_EQ(out, R"([{"index":1,"name":"a"},{"index":2}])");

  out.clear();
  // The input has "kind" last and a bare 1; the output puts the tag first and prints 1.0, whatever
  // the input looked like.
  local::write_target_json(out, read_target(R"({"points":[[0.5,0.5,1]],"kind":"area"})"));
  EXPECT_EQ(out, R"({"kind":"area","points":[[0.5,0.5,1.0]]})");
}

// The expected digests were computed outside the code: printf '%s' TEXT | sha256sum.
TEST(TargetKey, KindWordsSubjectNumbersAndDigests) {
  EXPECT_EQ(local::target_key(Target{Target::Background{}}), "background");
  EXPECT_EQ(local::target_key(Target{Target::People{}}), "people");
  EXPECT_EQ(local::target_key(Target{Target::Faces{}}), "faces");
  EXPECT_EQ(local::target_key(Target{Target::Skin{}}), "skin");
  // Numbers 3,1,3 are sorted and reduced to 1,3. The next case adds a box and names and must give
  // the same key.
  EXPECT_EQ(local::target_key(read_target(R"(["subjects",[[3],[1],[3]]])")), "subjects:1,3");
  EXPECT_EQ(local::target_key(read_target(R"(["subjects",[[1,[0,0,1,1],"a"],[3,null,"b"]]])")),
            "subjects:1,3");
  // The colon is written before the numbers, so an empty list still keeps it.
  EXPECT_EQ(local::target_key(Target{Target::Subjects{}}), "subjects:");

  // {"kind":"area","points":[[0.5,0.5,1.0]]}
  EXPECT_EQ(local::target_key(read_target(R"({"points":[[0.5,0.5,1]],"kind":"area"})")),
            "area:9fda539945d0");
  // 0.50 and 5e-1 parse to the same float as 0.5, so the rewritten text and its digest match the
  // case above.
  EXPECT_EQ(local::target_key(read_target(R"({"kind":"area","points":[[0.50,5e-1,1.0]]})")),
            "area:9fda539945d0");
  // {"kind":"area","points":[[0.2,0.2,2.0],[0.8,0.8,3.0]],"lasso":[[0.1,0.1],[0.9,0.1],[0.5,0.9]]}
  EXPECT_EQ(local::target_key(read_target(
                R"(["area",[[0.2,0.2,2],[0.8,0.8,3]],[[0.1,0.1],[0.9,0.1],[0.5,0.9]]])")),
            "area:9c86ac75ef08");
  // {"kind":"brush","strokes":[[[0.1,0.2],[0.3,0.4]]],"radius":0.01}
  EXPECT_EQ(local::target_key(read_target(R"(["brush",[[[0.1,0.2],[0.3,0.4]]],0.01])")),
            "brush:3732f2222b30");
}

// Checks the value form of an operation against the text form: the same members are present or
// left out, but numbers and member order differ.
TEST(OpToJsonValue, WidenedNumbersAndOmittedMembers) {
  const nlohmann::json exposure = op_to_json_value(EditOp::Exposure{0.06f});
  EXPECT_EQ(exposure["op"], "exposure");
  // This is the exact double value of 0.06f. Widening keeps the float's rounding error, so the
  // text below shows 0.05999999865889549 where write_op would print 0.06.
  EXPECT_EQ(exposure["ev"].get<double>(), 0.0599999986588954925537109375);
  EXPECT_EQ(json::to_text(exposure), R"({"ev":0.05999999865889549,"op":"exposure"})");
  // nlohmann objects sort their keys, so "op" comes last here instead of first.
  EXPECT_EQ(json::to_text(op_to_json_value(EditOp::Vignette{20, 50})),
            R"({"amount":20.0,"midpoint":50.0,"op":"vignette"})");
  EXPECT_EQ(json::to_text(op_to_json_value(EditOp::Rotate{3})),
            R"({"op":"rotate","quarter_turns":3})");
  // NaN turns into null, while the absent end is left out, as in the written text.
  EXPECT_EQ(
      json::to_text(op_to_json_value(EditOp::Trim{std::numeric_limits<float>::quiet_NaN(), {}})),
      R"({"op":"trim","start":null})");

  // The empty second member of Area is its absent lasso, so the target's text below has only
  // "kind" and "points".
  const nlohmann::json local = op_to_json_value(EditOp::Local{
      Target{Target::Area{{{0.5f, 0.5f, 1}}, {}}}, {EditOp::Exposure{1}, EditOp::Flip{}}, 30});
  EXPECT_EQ(local["op"], "local");
  // An assertion rather than an expectation, so the test stops before indexing something that is
  // not an array.
  ASSERT_TRUE(local["ops"].is_array());
  EXPECT_EQ(local["ops"][0]["op"], "exposure");
  EXPECT_EQ(local["ops"][1]["op"], "flip");
  EXPECT_EQ(json::to_text(local["target"]), R"({"kind":"area","points":[[0.5,0.5,1.0]]})");
  EXPECT_EQ(json::to_text(local::subject_refs_to_json_value({{7, {}, {}}})), R"([{"index":7}])");
  EXPECT_EQ(geometry::aspect_ratio_to_value(edit::AspectRatio::R4x5), "4:5");

  nlohmann::json points = nlohmann::json::array();
  // Appends one triple as a nested array to the array passed in, which is why the result has two
  // levels of brackets.
  json_value::f32_triple(points, {0.25f, 0.75f, 2});
  EXPECT_EQ(json::to_text(points), "[[0.25,0.75,2.0]]");
}

}  // namespace
}  // namespace lumetto::recipe
