/*
 * Pins what clients are told about the tools: the full listing against a golden file, and then
 * separately the text lengths, quoted sentences, required fields, schema shapes and hints, so that
 * a failure points at the tool concerned. Most tests work on a copy of the process-wide router,
 * whose entries still point at the same schema objects; several checks rely on that by comparing
 * pointers. The last two tests cover the schema check that runs before publishing and the server's
 * instruction text, which has to name the tools. The golden file is found by a relative path, so
 * the working directory matters.
 */
#include "mcp/catalogue.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mcp/args.h"
#include "mcp/identity.h"

namespace lumetto::tools {
namespace {

using nlohmann::json;

// One row for each described argument. The size is in UTF-8 bytes, not characters, and has to
// change with the text.
struct FieldText {
  const char* tool;
  const char* field;
  std::size_t bytes;
};
// Bytes of a whole description. For reset_edits the first sentence has 66, the space 1 and the
// second sentence 37, which gives 104.
struct DescriptionText {
  const char* tool;
  std::size_t bytes;
};

// tool, field, description bytes
const FieldText kFieldTexts[] = {
    {"list_photos", "limit", 50},
    {"list_photos", "offset", 51},
    {"list_photos", "edited_only", 53},
    {"list_photos", "camera_only", 159},
    {"list_photos", "album", 71},
    {"list_photos", "kind", 67},
    {"create_album", "name", 68},
    {"add_to_album", "album", 42},
    {"add_to_album", "asset_ids", 27},
    {"get_photo", "asset_id", 26},
    {"get_photo", "include_image", 81},
    {"get_photo", "grid", 250},
    {"find_subjects", "asset_id", 26},
    {"erase", "asset_id", 26},
    {"erase", "target", 140},
    {"erase", "spread", 121},
    {"erase", "note", 41},
    {"redraw", "asset_id", 26},
    {"redraw", "prompt", 84},
    {"redraw", "target", 153},
    {"redraw", "provider", 69},
    {"redraw", "note", 68},
    {"get_video", "asset_id", 41},
    {"get_video", "frames", 87},
    {"get_video_frame", "asset_id", 41},
    {"get_video_frame", "at", 186},
    {"apply_edits", "asset_id", 35},
    {"apply_edits", "ops", 89},
    {"apply_edits", "preset", 161},
    {"apply_edits", "strength", 86},
    {"apply_edits", "note", 148},
    {"apply_edits_batch", "asset_ids", 81},
    {"apply_edits_batch", "album", 67},
    {"apply_edits_batch", "ops", 90},
    {"apply_edits_batch", "preset", 65},
    {"apply_edits_batch", "strength", 57},
    {"apply_edits_batch", "note", 137},
    {"transcribe_video", "asset_id", 10},
    {"transcribe_video", "language", 79},
    {"set_subtitles", "asset_id", 10},
    {"set_subtitles", "lines", 240},
    {"set_subtitles", "style", 81},
    {"set_subtitles", "note", 61},
    {"copy_edits", "from_asset_id", 86},
    {"copy_edits", "to_asset_ids", 55},
    {"copy_edits", "note", 75},
    {"draft_post", "asset_id", 35},
    {"draft_post", "platform", 24},
    {"draft_post", "placement", 161},
    {"draft_post", "aspect", 166},
    {"draft_post", "fit", 348},
    {"draft_post", "focus", 168},
    {"draft_post", "pad_color", 79},
    {"draft_post", "clip", 235},
    {"draft_post", "cover_at", 159},
    {"draft_post", "caption", 115},
    {"draft_post", "hashtags", 67},
    {"draft_post", "alt_text", 118},
    {"list_post_drafts", "asset_id", 57},
    {"reset_edits", "asset_id", 35},
    {"revert_to_version", "asset_id", 35},
    {"revert_to_version", "version", 79},
    {"revert_to_version", "note", 123},
    {"export_video", "asset_id", 41},
    {"export_video", "full_size", 76},
    {"export_photo", "asset_id", 26},
    {"export_photo", "quality", 35},
    {"export_photo", "cutout", 137},
    {"export_photo", "upscale", 251},
};
// tools whose descriptions are quoted whole, and their bytes
const DescriptionText kDescriptions[] = {
    {"list_photos", 185},
    {"get_selection", 267},
    {"list_albums", 145},
    {"create_album", 157},
    {"add_to_album", 166},
    {"remove_from_album", 95},
    {"get_photo", 208},
    {"erase", 373},
    {"redraw", 406},
    {"get_video", 235},
    {"get_video_frame", 229},
    {"list_presets", 242},
    {"apply_edits_batch", 370},
    {"set_subtitles", 385},
    {"get_publish_specs", 308},
    {"list_post_drafts", 231},
    {"reset_edits", 104},
    {"analyze_photo", 453},
    {"get_edit_history", 206},
    {"revert_to_version", 263},
    {"export_video", 286},
    {"export_photo", 351},
};

// Returns a copy, so tests can index it with the non-const operator[], which inserts missing keys,
// without changing the shared schema. An unknown tool gives a null value.
json listed_schema(const ToolRouter& router, const char* tool) {
  const ToolEntry* entry = router.find(tool);
  return entry ? *entry->input_schema : json();
}

// Compares the printed text and not the parsed JSON, so indentation and the final newline count
// too. Tools come in name order and keys are sorted, which keeps the output the same from run to
// run.
TEST(Catalogue, ListingMatchesGoldenFile) {
  ToolRouter router = tool_router();
  json tools = json::array();
  for (const ToolEntry* entry : router.listing()) tools.push_back(tool_definition(*entry));
  const std::string printed = json{{"tools", tools}}.dump(2) + "\n";
  const std::string path = "testdata/tools_list.json";
  // With the variable set, the file is rewritten first and then compared with what was just
  // written, so the run updates the golden file. The stream is a temporary: it is closed at the
  // end of this statement, before the file is opened for reading.
  if (std::getenv("LUMETTO_UPDATE_GOLDEN")) std::ofstream(path) << printed;
  std::ifstream in(path);
  // Ends the test with the path when the file cannot be opened, which usually means a wrong
  // working directory.
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(printed, golden.str());
}

// Checks in both directions for the fields: each row must match a field in the schema, and each
// field of a tool that has rows must have a row of its own.
TEST(Catalogue, TextsHaveTheirLengths) {
  ToolRouter router = tool_router();
  for (const DescriptionText& d : kDescriptions) {
    // ASSERT leaves the test here, so the next line never dereferences a null entry.
    ASSERT_NE(router.find(d.tool), nullptr) << d.tool;
    EXPECT_EQ(router.find(d.tool)->description.size(), d.bytes) << d.tool;
  }
  std::set<std::pair<std::string, std::string>> listed;
  for (const FieldText& f : kFieldTexts) {
    // The element is copied out before the temporary schema is destroyed. A misspelled or missing
    // field comes out as null, and reading its description as a string then throws, which fails
    // the test.
    json property = listed_schema(router, f.tool)["properties"][f.field];
    EXPECT_EQ(property["description"].get<std::string>().size(), f.bytes)
        << f.tool << "." << f.field;
    listed.emplace(f.tool, f.field);
  }
  // No field beyond those.
  for (const auto& [tool, field] : listed) {
    // Kept in a named variable because items() only refers to the object it walks; called on the
    // temporary, it would outlive it.
    const json properties = listed_schema(router, tool.c_str())["properties"];
    for (const auto& [key, value] : properties.items()) {
      // A new argument on one of these tools fails here until kFieldTexts gets a row for it.
      EXPECT_TRUE(listed.contains({tool, key})) << tool << "." << key;
    }
  }
}

// Covers the five tools that have no row in kDescriptions, so their wording may change outside the
// quoted sentences without failing here. The golden file still sees such a change.
TEST(Catalogue, ToldDescriptionsKeepTheirQuotedSentences) {
  ToolRouter router = tool_router();
  const std::pair<const char*, const char*> quoted[] = {
      {"find_subjects",
       "Returns the faces by number and box, and the subjects numbered from the biggest "
       "(number, kind person/animal/object, an English label and a Korean name, and where each "
       "is as [x, y, width, height] fractions of the unedited photo) and the photo as currently "
       "edited with each one outlined and labeled with its number."},
      {"find_subjects", "Photos only."},
      {"apply_edits", "Adjust a photo."},
      {"apply_edits",
       "Edits are non-destructive and cumulative: values replace the current value of the same "
       "adjustment, and 0 removes it."},
      {"apply_edits", "and for videos only trim, speed and mute."},
      {"apply_edits",
       "Pass preset (from list_presets) with an optional strength to apply a ready-made look "
       "instead of, or together with, ops."},
      {"transcribe_video",
       "Write down what is said in a video, on the user's Mac (nothing is sent anywhere), and "
       "lay it out as subtitle lines in seconds of the edited video, ready for set_subtitles."},
      {"transcribe_video", "Only the part kept by the trim is heard."},
      {"copy_edits",
       "Straighten, crop, trim, speed and mute are not copied, so each keeps its own framing "
       "and timing."},
      {"copy_edits",
       "To make something look like an unedited photo, compare them and adjust directly with "
       "apply_edits."},
      {"copy_edits", "Returns per-item results and one image of the first four."},
      {"draft_post",
       "Get a photo or video ready to post on one platform: fit it to the platform's shape and "
       "attach a caption, hashtags and alt text; for a video also the part to post (clip) and "
       "the cover. Creates the draft for that photo or video and platform, or updates it; "
       "fields you leave out keep their current value."},
  };
  for (const auto& [tool, sentence] : quoted) {
    // A plain substring search, so the quoted text must match to the byte, punctuation and spaces
    // included.
    EXPECT_NE(router.find(tool)->description.find(sentence), std::string_view::npos)
        << tool << ": " << sentence;
  }
}

// Of the 27 tools, 20 have a row. Four others take no arguments, and the remaining three,
// remove_from_album, analyze_photo and get_edit_history, use argument types that a row here
// already covers.
TEST(Catalogue, RequiredListsAndDefinitions) {
  const struct {
    const char* tool;
    json required;  // null: no `required` key
    std::set<std::string> defs;
  } cases[] = {
      {"list_photos", nullptr, {"Kind"}},
      {"create_album", {"name"}, {}},
      {"add_to_album", {"album", "asset_ids"}, {}},
      {"get_photo", {"asset_id"}, {}},
      {"find_subjects", {"asset_id"}, {}},
      {"erase", {"asset_id", "target", "note"}, {"SubjectRef", "Target"}},
      {"redraw", {"asset_id", "prompt", "note"}, {"Provider", "SubjectRef", "Target"}},
      {"get_video", {"asset_id"}, {}},
      {"get_video_frame", {"asset_id", "at"}, {}},
      {"apply_edits", {"asset_id", "note"}, {}},  // EditOp and its parts: checked below
      {"apply_edits_batch", {"note"}, {}},
      {"transcribe_video", {"asset_id"}, {}},
      {"set_subtitles", {"asset_id", "lines", "note"}, {"SubtitleLine", "TextStyle"}},
      {"copy_edits", {"from_asset_id", "to_asset_ids", "note"}, {}},
      {"draft_post", {"asset_id", "platform"}, {"AspectRatio", "FitKind", "Placement", "Platform"}},
      {"list_post_drafts", nullptr, {}},
      {"reset_edits", {"asset_id"}, {}},
      {"revert_to_version", {"asset_id", "version", "note"}, {}},
      {"export_video", {"asset_id"}, {}},
      {"export_photo", {"asset_id"}, {}},
  };
  ToolRouter router = tool_router();
  for (const auto& c : cases) {
    json schema = listed_schema(router, c.tool);
    // A schema without the key yields null, which equals the nullptr rows. JSON arrays compare in
    // order, so the names must stand in the order in which the schema lists them.
    EXPECT_EQ(schema.value("required", json()), c.required) << c.tool;
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema") << c.tool;
    // Title and description are dropped at the root only; the last line of this test shows that
    // the generated schema does have a title.
    EXPECT_FALSE(schema.contains("title")) << c.tool;
    EXPECT_FALSE(schema.contains("description")) << c.tool;
    std::set<std::string> defs;
    // Schemas that refer to no other type have no $defs, and the empty object then gives an empty
    // set to compare.
    const json definitions = schema.value("$defs", json::object());
    for (const auto& [name, definition] : definitions.items()) {
      defs.insert(name);
    }
    // Matches apply_edits and apply_edits_batch. Their empty sets in the table are not compared;
    // only the two main definitions are looked for.
    if (std::string_view(c.tool).starts_with("apply_edits")) {
      EXPECT_TRUE(defs.contains("EditOp") && defs.contains("Target")) << c.tool;
    } else {
      // An exact match, so a definition that is no longer used, or a new one, fails as well.
      EXPECT_EQ(defs, c.defs) << c.tool;
    }
  }
  // The schema as generated, before it is prepared for publishing, still carries the type's name
  // as its title.
  EXPECT_EQ(generated_schema<ListPhotosArgs>()["title"], "ListPhotosArgs");
}

TEST(Catalogue, SchemaForms) {
  ToolRouter router = tool_router();
  for (const char* tool : {"get_selection", "list_albums", "list_presets", "get_publish_specs"}) {
    EXPECT_EQ(router.find(tool)->input_schema->dump(), R"({"properties":{},"type":"object"})");
    // Compares shared pointers, so all four tools must hold the very same object and not just
    // equal text.
    EXPECT_EQ(router.find(tool)->input_schema, no_arguments_schema());
  }
  // One complete schema as text, to fix the form of the simplest case: a single required string.
  // Keys appear sorted, so $schema comes first and type last.
  EXPECT_EQ(listed_schema(router, "create_album").dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"name":)"
            R"({"description":"Name for the new album, in the user's language, up to 60 )"
            R"(characters.","type":"string"}},"required":["name"],"type":"object"})");
  // Again pointers: two tools with the same argument type must share one schema object.
  EXPECT_EQ(router.find("add_to_album")->input_schema,
            router.find("remove_from_album")->input_schema);
  EXPECT_EQ(router.find("reset_edits")->input_schema, router.find("analyze_photo")->input_schema);
  // Built once per process, shared by every router.
  EXPECT_EQ(tool_router().find("erase")->input_schema, router.find("erase")->input_schema);

  json photos = listed_schema(router, "list_photos")["properties"];
  // An optional argument of a named type becomes a choice between a reference to it and null.
  EXPECT_EQ(photos["kind"]["anyOf"], json::parse(R"([{"$ref":"#/$defs/Kind"},{"type":"null"}])"));
  // An optional number instead lists null beside its type. The minimum of 0 goes with the unsigned
  // format; the range 1-100 stands in the description.
  EXPECT_EQ(photos["limit"].dump(),
            R"({"description":"How many photos to return (1-100). Defaults to 20.",)"
            R"("format":"uint32","minimum":0,"type":["integer","null"]})");
  json erase = listed_schema(router, "erase")["properties"];
  EXPECT_EQ(erase["target"]["$ref"], "#/$defs/Target");
  EXPECT_EQ(erase["spread"]["type"], json({"number", "null"}));
  json edits = listed_schema(router, "apply_edits")["properties"];
  // A list that may be left out publishes an empty array as its default, and apply_edits does not
  // name it among its required fields.
  EXPECT_EQ(edits["ops"]["default"], json::array());
  EXPECT_EQ(edits["ops"]["type"], "array");
  json draft = listed_schema(router, "draft_post");
  EXPECT_EQ(draft["properties"]["platform"]["$ref"], "#/$defs/Platform");
  EXPECT_EQ(draft["properties"]["pad_color"]["items"]["maximum"], 255);
  EXPECT_EQ(draft["properties"]["focus"]["minItems"], 2);
  // Object keys are sorted, but the enum values are an array and keep their own order, so
  // reordering them fails here.
  EXPECT_EQ(draft["$defs"]["Platform"].dump(),
            R"({"enum":["instagram","x","threads","youtube"],"type":"string"})");
  EXPECT_EQ(draft["$defs"]["FitKind"].dump(), R"({"enum":["crop","pad","blur"],"type":"string"})");
  // Placement is published as four alternatives under oneOf, unlike the plain enum lists of
  // Platform and FitKind.
  EXPECT_EQ(draft["$defs"]["Placement"]["oneOf"].size(), 4u);
  EXPECT_EQ(draft["$defs"]["Placement"]["description"], "Where on the platform the photo goes.");
  EXPECT_EQ(listed_schema(router, "list_photos")["$defs"]["Kind"].dump(),
            R"({"description":"What an asset is.","enum":["photo","video"],"type":"string"})");
}

// One tool for each of the four hint sets in use. An unset hint must be missing from the object,
// not written as null or false.
TEST(Catalogue, AnnotationsHoldOnlyTheHintsSet) {
  ToolRouter router = tool_router();
  EXPECT_EQ(tool_definition(*router.find("list_photos"))["annotations"].dump(),
            R"({"readOnlyHint":true})");
  EXPECT_EQ(tool_definition(*router.find("add_to_album"))["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":true})");
  EXPECT_EQ(tool_definition(*router.find("redraw"))["annotations"].dump(),
            R"({"destructiveHint":false,"openWorldHint":true})");
  EXPECT_EQ(tool_definition(*router.find("export_photo"))["annotations"].dump(),
            R"({"destructiveHint":false})");
}

TEST(Catalogue, LookupIsExact) {
  ToolRouter router = tool_router();
  // Also catches two registrations under one name, since the later would replace the earlier and
  // leave 26.
  EXPECT_EQ(router.size(), 27u);
  EXPECT_NE(router.find("get_video"), nullptr);
  EXPECT_EQ(router.find("Get_video"), nullptr);
  // A name cut short by one letter must not find get_video: lookup does no prefix matching.
  EXPECT_EQ(router.find("get_vide"), nullptr);
}

// Fixes the exact refusal texts for a schema whose root has no type, has another type, has a type
// that is not a string, or is not an object at all; then one schema that passes.
TEST(Catalogue, InputCheckTexts) {
  const std::pair<json, std::string> cases[] = {
      {json{{"properties", json::object()}},
       "Schema is missing 'type' field. MCP specification requires inputSchema to have root "
       "type 'object'."},
      {json{{"type", "array"}},
       "MCP specification requires tool inputSchema to have root type 'object', but found "
       "'array'."},
      {json{{"type", json::array({"object"})}},
       "Schema 'type' field has unexpected format: [\"object\"]. Expected \"object\"."},
      {json(true),
       "Schema serialization produced non-object value: expected JSON object but got true"},
  };
  for (const auto& [schema, text] : cases) {
    auto checked = publish_input_schema(schema);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), text);
  }
  auto published = publish_input_schema(
      {{"type", "object"}, {"title", "T"}, {"description", "d"}, {"$defs", {{"A", {{"title", "A"}}}}}});
  ASSERT_TRUE(published);
  // Title and description are gone from the root, while the title inside $defs stays.
  EXPECT_EQ(published->dump(), R"({"$defs":{"A":{"title":"A"}},"type":"object"})");
}

TEST(Instructions, FortyNineLinesWithTheirWords) {
  const std::string_view text = server::instructions();
  // With 48 line breaks and none at the end, which the next check ensures, the text has 49 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with(
      "Lumetto is a photo app for people who take photos but do not know how to edit them. You "
      "do the editing for them through these tools; the app shows your result instantly.\n\n"));
  EXPECT_TRUE(text.ends_with(
      "Originals are never modified. reset_edits returns a photo to its original look. "
      "export_photo saves the edited photo as a new JPEG; only do that when the user asks."));
  // Searched as bytes, so these words must be encoded in this source exactly as in the
  // instructions.
  for (const char* word : {"뽀샤시", "직접 편집", "지우기", "최근 삭제", "90°"}) {
    EXPECT_NE(text.find(word), std::string_view::npos) << word;
  }
  ToolRouter router = tool_router();
  for (const ToolEntry* entry : router.listing()) {
    const bool named = text.find(entry->name) != std::string_view::npos;
    // Every tool name has to appear in the instructions except remove_from_album, which must not.
    // A newly registered tool therefore fails here until the instructions mention it.
    EXPECT_EQ(named, entry->name != "remove_from_album") << entry->name;
  }
}

}  // namespace
}  // namespace lumetto::tools
