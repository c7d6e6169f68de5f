/*
 * Checks the edit schemas at three levels: exact printed JSON for single variants and part types,
 * the whole published document against a golden file, and real operations run through an external
 * validator. Most tests build a fresh Generator, call a schema builder and compare the result. The
 * validator tests read the golden file from disk instead, so after a schema change that file has
 * to be renewed before their verdict applies to the new schema. Paths are relative, so the tests
 * must run from the directory that holds `testdata` and `schema_check.mjs`.
 */
#include "core/edit/schema.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/edit/edit_schemas.h"
#include "core/edit/op_value.h"
#include "core/edit/presets.h"

namespace lumetto {
namespace {

using schema::Contract;
using schema::Generator;
using schema::Json;

// The document the tool server publishes for a list of operations.
Json published_document() {
  // Uses the default Reading contract, so the golden file describes what is accepted and fields
  // with defaults are not required in it.
  Generator generator;
  // The reference has to be made before `document` is called, because that call copies whatever is
  // registered at that moment.
  Json root = schema::array_schema(generator.reference("EditOp", recipe::edit_op_schema));
  return generator.document(std::move(root));
}

// Finds a variant by the "const" of its "op" property. The result points into `edit_op`, so the
// caller must keep that value alive; an unknown tag throws and fails the test.
const Json& variant(const Json& edit_op, std::string_view tag) {
  for (const Json& v : edit_op["oneOf"]) {
    if (v["properties"]["op"]["const"] == tag) return v;
  }
  throw std::runtime_error("no variant " + std::string(tag));
}

TEST(EditOpSchema, PublishedDocumentMatchesGoldenFile) {
  const std::string path = "testdata/edit_ops_schema.json";
  const std::string printed = published_document().dump(2) + "\n";
  // With the variable set, the test rewrites the golden file and then compares against what it
  // just wrote. The temporary stream closes at the end of its statement, so the text is on disk
  // before the file is read again.
  if (std::getenv("LUMETTO_UPDATE_GOLDEN")) {
    std::ofstream(path) << printed;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(printed, golden.str());
}

TEST(EditOpSchema, ExposureVariantPrintsAsPublished) {
  Generator generator;
  const Json edit_op = recipe::edit_op_schema(generator);
  // Compares the whole string, so the order counts: object keys print alphabetically ("ev" before
  // "op"), while the "required" array keeps the tag first. The description must match the exposure
  // text word for word, line feed included.
  EXPECT_EQ(
      variant(edit_op, "exposure").dump(),
      R"({"description":"Overall brightness in stops. +1 doubles the light. Range -3..3. )"
      R"(Moves everything,\nso bright skies clip quickly; prefer shadows/highlights when )"
      R"(only one end is off.","properties":{"ev":{"format":"float","type":"number"},)"
      R"("op":{"const":"exposure","type":"string"}},"required":["op","ev"],"type":"object"})");
}

TEST(EditOpSchema, UnionHoldsTheKindsInOrderAndRefersToItselfInLocal) {
  const Json doc = published_document();
  EXPECT_EQ(doc["items"], Json({{"$ref", "#/$defs/EditOp"}}));
  const Json& edit_op = doc["$defs"]["EditOp"];
  // Adding or removing a kind changes this count, and index 33 below must stay the last one.
  ASSERT_EQ(edit_op["oneOf"].size(), 34u);
  EXPECT_EQ(edit_op.size(), 2u);  // oneOf and description, no type
  EXPECT_EQ(edit_op["oneOf"][0]["properties"]["op"]["const"], "exposure");
  EXPECT_EQ(edit_op["oneOf"][33]["properties"]["op"]["const"], "mute");
  EXPECT_EQ(variant(edit_op, "local")["properties"]["ops"],
            Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/EditOp"}})"));
  const std::string text = edit_op["description"];
  // Both searches return the same position when the first line break is also the start of the
  // empty line. The next check starts one character later and must find no second empty line.
  EXPECT_EQ(text.find("\n\n"), text.find('\n'));  // one empty line, after the first
  EXPECT_EQ(text.find("\n\n", text.find("\n\n") + 1), std::string::npos);
  for (const char* name : {"HslBand", "AspectRatio", "BlurRegion", "Shape", "BlurStyle",
                           "BackgroundStyle", "Target", "SubjectRef", "ErasePatch", "Redrawn",
                           "Provider", "TextItem", "Anchor", "TextStyle", "Weight"}) {
    EXPECT_TRUE(doc["$defs"].contains(name)) << name;
  }
  // The fifteen names above plus EditOp itself.
  EXPECT_EQ(doc["$defs"].size(), 16u);
  // Unknown keys are accepted because no schema closes its objects; the validator test relies on
  // this with its "extra" key.
  EXPECT_EQ(doc.dump().find("additionalProperties"), std::string::npos);
}

// The direct call does not mark EditOp as being built, so the reference inside the "local" variant
// builds and registers it. That inner build meets its own name and stops there, and both results
// must be equal.
TEST(EditOpSchema, BuiltDirectlyTheUnionIsReturnedAndRegisteredOnceThroughLocal) {
  Generator generator;
  const Json edit_op = recipe::edit_op_schema(generator);
  EXPECT_EQ(edit_op["oneOf"].size(), 34u);
  ASSERT_TRUE(generator.definitions().contains("EditOp"));
  EXPECT_EQ(generator.definitions()["EditOp"], edit_op);
}

TEST(EditOpSchema, RequiredKeysFollowTheContract) {
  struct Case {
    const char* tag;
    Json reading;
    Json writing;
  };
  // Each row gives the tag, then the required keys for reading and for writing. Crop has defaults
  // for its four numbers, so reading asks for "op" alone and writing for all five keys, whereas
  // "aspect" is optional and appears in neither. Rotate has no defaulted field, so both lists are
  // the same.
  const Case cases[] = {
      {"split_tone",
       {"op"},
       {"op", "highlight_hue", "highlight_amount", "shadow_hue", "shadow_amount", "balance"}},
      {"crop", {"op"}, {"op", "x", "y", "width", "height"}},
      {"background", {"op"}, {"op", "style", "color", "amount", "edge"}},
      {"depth_blur", {"op", "amount"}, {"op", "amount", "edge"}},
      {"local", {"op", "target", "ops"}, {"op", "target", "ops", "feather"}},
      {"hsl", {"op", "band"}, {"op", "band", "hue", "saturation", "luminance"}},
      {"trim", {"op"}, {"op", "start"}},
      {"mute", {"op"}, {"op", "on"}},
      {"rotate", {"op", "quarter_turns"}, {"op", "quarter_turns"}},
  };
  Generator reading(Contract::Reading);
  Generator writing(Contract::Writing);
  const Json read_schema = recipe::edit_op_schema(reading);
  const Json write_schema = recipe::edit_op_schema(writing);
  for (const Case& c : cases) {
    EXPECT_EQ(variant(read_schema, c.tag)["required"], c.reading) << c.tag;
    EXPECT_EQ(variant(write_schema, c.tag)["required"], c.writing) << c.tag;
  }
}

TEST(EditOpSchema, FieldFormsOfDefaultsOptionalsAndReferences) {
  Generator generator;
  const Json ops = recipe::edit_op_schema(generator);
  auto property = [&](const char* tag, const char* key) {
    return variant(ops, tag)["properties"][key].dump();
  };
  // A reference cannot carry a widened "type", so it is wrapped in "anyOf"; the array and the
  // number below have a plain "type" and get "null" added to it.
  EXPECT_EQ(property("crop", "aspect"),
            R"({"anyOf":[{"$ref":"#/$defs/AspectRatio"},{"type":"null"}]})");
  EXPECT_EQ(property("retouch", "faces"),
            R"({"items":{"$ref":"#/$defs/SubjectRef"},"type":["array","null"]})");
  EXPECT_EQ(property("trim", "end"), R"({"format":"float","type":["number","null"]})");
  // A default sits directly beside the "$ref", without any wrapping, since a defaulted field does
  // not admit null.
  EXPECT_EQ(property("background", "style"),
            R"({"$ref":"#/$defs/BackgroundStyle","default":"color"})");
  EXPECT_EQ(property("background", "amount"),
            R"({"default":60.0,"format":"float","type":"number"})");
  EXPECT_EQ(property("mute", "on"), R"({"default":true,"type":"boolean"})");
  EXPECT_EQ(property("rotate", "quarter_turns"),
            R"({"format":"uint8","maximum":255,"minimum":0,"type":"integer"})");
  EXPECT_EQ(property("tone_curve", "points"),
            R"({"items":{"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,)"
            R"("type":"array"},"type":"array"})");
}

TEST(PartSchemas, TextItemRegistersItsEnumsOnceAndDiffersByContract) {
  Generator generator;
  const Json first = generator.reference("TextItem", text::text_item_schema);
  const Json second = generator.reference("TextItem", text::text_item_schema);
  // The second call finds the name registered and returns the reference without building again.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, Json({{"$ref", "#/$defs/TextItem"}}));
  EXPECT_EQ(generator.definitions().size(), 4u);  // TextItem, Anchor, TextStyle, Weight
  const Json& item = generator.definitions()["TextItem"];
  EXPECT_EQ(item["properties"]["anchor"].dump(), R"({"$ref":"#/$defs/Anchor","default":"center"})");
  // The default is a 32-bit float widened to double, so 0.06 prints with the float's rounding
  // error; 0.5 has an exact binary form and prints short.
  EXPECT_EQ(item["properties"]["size"]["default"].dump(), "0.05999999865889549");
  EXPECT_EQ(item["properties"]["x"]["default"].dump(), "0.5");
  EXPECT_EQ(item["required"], Json({"text"}));

  Generator writing(Contract::Writing);
  EXPECT_EQ(text::text_item_schema(writing)["required"],
            Json({"text", "x", "y", "anchor", "size", "color", "style", "weight"}));
  // These three types require the same keys under both contracts, so a defaulted field added to
  // one of them would make this fail.
  for (auto build : {local::subject_ref_schema, patch::erase_patch_schema, patch::redrawn_schema}) {
    Generator r(Contract::Reading);
    Generator w(Contract::Writing);
    EXPECT_EQ(build(r)["required"], build(w)["required"]);
  }
}

TEST(PartSchemas, EnumerationForms) {
  Generator g;
  EXPECT_FALSE(text::weight_schema(g).contains("description"));
  // No value has a description, so the result is a simple enum without "oneOf".
  EXPECT_EQ(text::weight_schema(g).dump(), R"({"enum":["regular","bold"],"type":"string"})");
  EXPECT_EQ(providers::provider_schema(g).dump(),
            R"({"description":"An image service.","enum":["gemini","openai"],"type":"string"})");
  // Only "ellipse" is described, so "rect" stays in the enum that comes first.
  EXPECT_EQ(
      overlay::shape_schema(g).dump(),
      R"({"description":"The outline of a region.","oneOf":[{"enum":["rect"],"type":"string"},)"
      R"({"const":"ellipse","description":"The oval inside the rectangle; suits faces.",)"
      R"("type":"string"}]})");
  const Json aspect = geometry::aspect_ratio_schema(g);
  // The nine plain ratios share the first alternative, which leaves the two described values at
  // index 1 and 2 whatever their place among the others.
  EXPECT_EQ(aspect["oneOf"][0]["enum"],
            Json({"1:1", "4:5", "5:4", "2:3", "3:2", "9:16", "16:9", "3:4", "4:3"}));
  EXPECT_EQ(aspect["oneOf"][1]["const"], "original");
  EXPECT_EQ(aspect["oneOf"][2]["const"], "1.91:1");
  EXPECT_EQ(text::text_style_schema(g)["oneOf"].size(), 4u);
  EXPECT_EQ(overlay::blur_region_schema(g)["properties"]["strength"]["default"].dump(), "60.0");
}

TEST(PartSchemas, TargetVariantsAndOptionalReferenceCarryTheirForms) {
  Generator g;
  const Json target = local::target_schema(g);
  ASSERT_EQ(target["oneOf"].size(), 7u);
  // A variant without fields: the tag is its one property and its one required key.
  EXPECT_EQ(target["oneOf"][3].dump(),
            R"({"description":"Every face, whole (found on this Mac).","properties":{"kind":)"
            R"({"const":"faces","type":"string"}},"required":["kind"],"type":"object"})");
  EXPECT_EQ(target["oneOf"][5]["properties"]["lasso"]["type"], Json({"array", "null"}));
  EXPECT_EQ(target["oneOf"][6]["required"], Json({"kind", "strokes", "radius"}));
  const Json patch_schema = patch::erase_patch_schema(g);
  const Json& redrawn = patch_schema["properties"]["redrawn"];
  EXPECT_EQ(redrawn["anyOf"][0], Json({{"$ref", "#/$defs/Redrawn"}}));
  // The description belongs beside "anyOf", where it also covers the null alternative.
  EXPECT_TRUE(redrawn.contains("description"));
}

TEST(SchemaGenerator, OptionalFormsAdmitNull) {
  struct Case {
    const char* inner;
    const char* optional;
  };
  // Each row is an input and its expected print, with keys in alphabetical order. Inputs that
  // already admit null come back unchanged, a "const" is replaced by an enum, and keywords such as
  // "$ref" and "oneOf" are wrapped whole.
  const Case cases[] = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":"string","const":"a"})", R"({"enum":["a",null],"type":["string","null"]})"},
      {R"({"type":"string","enum":["a"]})", R"({"enum":["a",null],"type":["string","null"]})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"oneOf":[{"type":"string"}]})",
       R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema::optional_schema(Json::parse(c.inner)).dump(), c.optional) << c.inner;
  }
}

// The path serves twice, as the prefix of the references and as the place of the definitions, so
// both have to follow a custom value.
TEST(SchemaGenerator, DefinitionsPathIsAPointer) {
  Generator generator(Contract::Reading, "/definitions");
  const Json root = generator.reference("Weight", text::weight_schema);
  EXPECT_EQ(root, Json({{"$ref", "#/definitions/Weight"}}));
  EXPECT_TRUE(generator.document(root)["definitions"].contains("Weight"));
}

// Runs the npm JSON Schema validator (draft 2020-12) over the golden document:
// every op of `valid` must pass and every op of `invalid` must fail.
void expect_schema_check(const Json& valid, const Json& invalid) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // cases.
  const auto cases = std::filesystem::temp_directory_path() /
                     ("edit_schema_cases_" + std::to_string(getpid()) + ".json");
  std::ofstream(cases) << Json{{"valid", valid}, {"invalid", invalid}}.dump();
  // Error output is merged into the pipe, so it ends up in the failure message below.
  const std::string command =
      "node schema_check.mjs testdata/edit_ops_schema.json '" + cases.string() + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed ASSERT returns from this helper and not from the calling test.
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The status is zero when the command exits normally with code 0. The case file is removed
  // before the check, so a failing run leaves nothing behind.
  const int status = pclose(pipe);
  std::filesystem::remove(cases);
  EXPECT_EQ(status, 0) << output;
}

TEST(EditOpSchemaCheck, ValidatorAcceptsEdgeCaseOpsAndRejectsWrongOnes) {
  // The schema checks shape and leaves most ranges to the descriptions: 255 quarter turns pass
  // because the field is an unsigned byte, and a strength of 0 or an empty list is fine. Optional
  // fields may be null or left out, and a bare op such as "crop" or "trim" is enough where
  // everything else has a default.
  const Json valid = Json::parse(R"([
    {"op":"exposure","ev":0.4},
    {"op":"contrast","amount":15},
    {"op":"exposure","ev":0,"extra":"unknown keys are allowed"},
    {"op":"tone_curve","points":[]},
    {"op":"tone_curve","points":[[0,0],[0.25,0.2],[0.75,0.8],[1,1]]},
    {"op":"hsl","band":"blue","luminance":-30},
    {"op":"split_tone"},
    {"op":"rotate","quarter_turns":255},
    {"op":"flip"},
    {"op":"crop"},
    {"op":"crop","aspect":"4:5"},
    {"op":"crop","aspect":"original"},
    {"op":"crop","x":0.1,"aspect":null},
    {"op":"blur","regions":[]},
    {"op":"blur","regions":[{"shape":"ellipse","x":0,"y":0,"width":1,"height":1,
      "style":"pixelate","strength":0,"start":null,"end":3}]},
    {"op":"background"},
    {"op":"background","style":"blur","keep":null},
    {"op":"background","keep":{"kind":"area","points":[[0.5,0.5,1]],"lasso":null}},
    {"op":"depth_blur","amount":40,"focus":{"kind":"faces"}},
    {"op":"retouch"},
    {"op":"retouch","faces":null},
    {"op":"retouch","faces":[{"index":1,"bbox":[0,0,0.5,0.5],"name":"사람"}]},
    {"op":"erase","patches":[]},
    {"op":"erase","patches":[{"file":"a.png","rect":[0,0,1,1],
      "redrawn":{"prompt":"sky","provider":"openai","model":"m"}}]},
    {"op":"local","target":{"kind":"subjects","items":[{"index":1}]},
      "ops":[{"op":"exposure","ev":0.4}]},
    {"op":"local","target":{"kind":"brush","strokes":[[[0.1,0.1]]],"radius":0.01},"ops":[]},
    {"op":"text","items":[{"text":"Hi"}]},
    {"op":"text","items":[{"text":"Hi","x":0,"y":1,"anchor":"bottom_right","size":0.2,
      "color":"#000000","style":"box","weight":"regular","start":0,"end":null}]},
    {"op":"trim"},
    {"op":"trim","start":1.5,"end":null},
    {"op":"speed","factor":2},
    {"op":"mute","on":false}
  ])");
  // Most rows break one rule: a misspelled or wrongly capitalised tag, a missing required key, a
  // point of three numbers where two are expected, or a fraction for an integer. "mute" with a
  // null "on" fails because a defaulted field may be left out but not null. The exposure without
  // "ev" inside "local" is caught through the recursive reference.
  const Json invalid = Json::parse(R"([
    {"op":"Exposure","ev":0.4},
    {"op":"exposur","ev":0.4},
    {"ev":0.4},
    {"op":"exposure"},
    {"op":"contrast"},
    {"op":"tone_curve"},
    {"op":"tone_curve","points":[[0,0,1]]},
    {"op":"hsl","hue":10},
    {"op":"hsl","band":"Blue"},
    {"op":"vignette","midpoint":50},
    {"op":"rotate"},
    {"op":"rotate","quarter_turns":1.5},
    {"op":"straighten"},
    {"op":"crop","aspect":"4x5"},
    {"op":"blur"},
    {"op":"blur","regions":[{"x":0,"y":0,"width":1}]},
    {"op":"depth_blur"},
    {"op":"erase"},
    {"op":"erase","patches":[{"file":"a.png"}]},
    {"op":"local","ops":[]},
    {"op":"local","target":{"kind":"people"}},
    {"op":"local","target":{"items":[]},"ops":[]},
    {"op":"local","target":{"kind":"people"},"ops":[{"op":"exposure"}]},
    {"op":"retouch","faces":[{"name":"x"}]},
    {"op":"text"},
    {"op":"text","items":[{"x":0.5}]},
    {"op":"speed"},
    {"op":"mute","on":null},
    "exposure"
  ])");
  expect_schema_check(valid, invalid);
}

// Runs what the serializer really writes through the reading schema, so the two cannot drift apart
// unnoticed. The count of 180 changes with the presets, and the invalid list is empty because only
// acceptance is tested here.
TEST(EditOpSchemaCheck, ValidatorAcceptsEveryPresetOp) {
  Json ops = Json::array();
  for (const auto& preset : presets::builtin_presets()) {
    for (const auto& op : preset.ops) ops.push_back(recipe::op_to_json_value(op));
  }
  EXPECT_EQ(ops.size(), 180u);
  expect_schema_check(ops, Json::array());
}

}  // namespace
}  // namespace lumetto
