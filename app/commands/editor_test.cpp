// The editor's commands on a real library: small JPEG photos, lavfi clips that change colour
// every second, and the events the window would receive.
#include "app/commands/editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <cstdlib>
#include <thread>

#include "app/commands/testing.h"
#include "app/encode.h"
#include "core/edit/recipe_writer.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/video/test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The colour lavfi paints during second n of a clip (n = floor(t + 0.5), so whole seconds
// sit in the middle of a colour).
std::array<int, 3> band_colour(int n) { return {40 + 60 * (n % 4), 40 + 45 * ((n / 4) % 5), 128}; }

// Made once per program in /tmp itself: each test's world points TMPDIR into its own folder.
struct ClipFolder {
  // Removed with everything in it when the program ends, since the folders are static objects.
  fs::path path;
  ClipFolder() {
    char name[] = "/tmp/lumetto-clips-XXXXXX";
    // mkdtemp replaces the X's in name itself, which is why name is a writable array and is copied
    // into path afterwards.
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~ClipFolder() { fs::remove_all(path); }
};

// Makes a clip once for each length and hands later callers the same file, so tests must not
// change it.
fs::path colour_clip(int seconds) {
  static const ClipFolder folder;
  const fs::path path = folder.path / ("bands" + std::to_string(seconds) + ".mp4");
  if (!fs::exists(path)) {
    // The geq expressions repeat band_colour and must change together with it. Red steps each
    // second and green every fourth, so the 20 pairs of red and green tell seconds 0 to 19 apart;
    // band 20 would look like band 0 again.
    video::test::make_clip({"-f", "lavfi", "-i",
                            "color=c=black:s=160x90:r=10:d=" + std::to_string(seconds), "-vf",
                            "format=gbrp,geq=r='40+60*mod(floor(T+0.5),4)':g='40+45*mod(floor((T+"
                            "0.5)/4),5)':b=128",
                            "-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()});
  }
  return path;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // The mean colour of the pixels in [x0, x1) x [y0, y1).
  std::array<int, 3> mean(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) const {
    // The rectangle must not be empty and must lie inside the picture: n is a divisor and the
    // indexes are not checked.
    std::array<double, 3> sum{};
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(std::size_t{y} * width + x) * 3 + c];
    const double n = double(x1 - x0) * (y1 - y0);
    return {int(std::lround(sum[0] / n)), int(std::lround(sum[1] / n)), int(std::lround(sum[2] / n))};
  }
};

// Turns a reply's image bytes back into pixels. It returns a value, so it cannot use the ASSERT
// macros; a failure is recorded and an empty picture comes back.
Decoded decoded(const Answer& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  if (!answer) return {};
  // A reply body can hold other kinds than bytes; a null pointer here means the command answered
  // with one of those.
  const auto* bytes = std::get_if<Reply::Bytes>(&answer->body);
  EXPECT_NE(bytes, nullptr);
  if (bytes == nullptr) return {};
  auto raster = image_io::decode_bytes(bytes->bytes);
  EXPECT_TRUE(raster);
  if (!raster) return {};
  return {raster->width, raster->height, std::move(raster->data)};
}

void expect_colour(std::array<int, 3> got, int band, const std::string& where) {
  const auto want = band_colour(band);
  // The slack absorbs losses from yuv420p, H.264 and JPEG. It stays below 45, the smallest step
  // between two bands' channel values, so a frame of a neighbouring band still fails.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 25) << where << " channel " << c;
}

// Gives each test a fresh library and harness. Helpers put assets straight into the library's
// table, and the commands then find them because both sides share one library object.
struct Editor : ::testing::Test {
  vision::testing::World world;
  testing::Harness harness;
  video::test::ScopedEnv ffmpeg{"LUMETTO_FFMPEG_DIR", "/usr/bin"};

  // Without this the harness would run the commands on a library other than the one the helpers
  // fill.
  Editor() { harness.state->library = world.library; }

  // A photo whose original is a JPEG painted by `paint(x, y, pixel)`.
  template <class Paint>
  std::string photo(const std::string& id, std::uint32_t width, std::uint32_t height, Paint paint) {
    // paint receives a pointer to the pixel's three RGB bytes and must set them all.
    render::RgbImage picture(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) paint(x, y, picture.row(y) + x * 3);
    const fs::path path = world.file(id + ".jpg");
    auto jpeg = library::encode_jpeg(picture, 95);
    // The file is written before its row is inserted, so the asset's path already leads to a real
    // JPEG.
    EXPECT_TRUE(jpeg && library::write_file_replacing(path, *jpeg));
    // No import takes place: the test picks the id, and the recorded size is the painted one.
    library::testing::insert_asset(*world.library,
                                   {.id = id, .path = path.string(), .width = width, .height = height});
    return id;
  }
  std::string gray_photo(const std::string& id, std::uint32_t width = 64, std::uint32_t height = 48,
                         std::uint8_t level = 128) {
    // Equal channels make a picture with no colour, and a single level makes one with no contrast.
    return photo(id, width, height, [level](auto, auto, std::uint8_t* p) { std::fill_n(p, 3, level); });
  }
  std::string clip(const std::string& id, int seconds) {
    // Width and height must match what colour_clip asks ffmpeg for; the duration is in
    // milliseconds, so 20 seconds is stored as 20000.
    library::testing::insert_asset(*world.library,
                                   {.id = id, .kind = "video", .path = colour_clip(seconds).string(),
                                    .width = 160, .height = 90, .duration_ms = seconds * 1000});
    return id;
  }

  // Calls a command by name, as the window would, and returns the raw answer, success or error,
  // for the helpers below to unpack.
  Answer run(std::string_view name, json args) {
    return harness.run(register_editor, name, std::move(args));
  }
  json ok(std::string_view name, json args) { return testing::json_of(run(name, std::move(args))); }
  // Expects the command to fail. If it succeeds, the empty string returned also makes the caller's
  // comparison with a message fail.
  std::string error(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    return answer ? std::string() : answer.error();
  }
  // A running total for the whole test, so callers compare it with an earlier count.
  std::size_t events() const { return harness.app->events().size(); }
  // Reads the recipe back through a command, so the tests see what a client would see and not the
  // table itself.
  json stored(const std::string& id) { return ok("current_recipe", {{"id", id}}); }
};

// The ops in the order of their texts, for comparing lists whose order is not fixed.
json sorted(json ops) {
  // The dumped text gives a total order over ops of different shapes, so two lists with the same
  // ops sort alike.
  std::sort(ops.begin(), ops.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return ops;
}

const json kExposure = {{"op", "exposure"}, {"ev", 0.5}};
const json kContrast = {{"op", "contrast"}, {"amount", 10}};

TEST_F(Editor, PresetsAnsweredInline) {
  const json presets = ok("list_presets", json::object());
  ASSERT_FALSE(presets.empty());
  const std::string first = std::get<std::string>(run("list_presets", json::object())->body);
  // rfind with position 0 is a prefix test. The raw text is checked because nlohmann::json sorts
  // keys when it parses, which would hide the order in which they were sent.
  EXPECT_EQ(first.rfind("[{\"id\":", 0), 0u);
  const std::string id = presets[0]["id"];
  // The two ends of the range: strength 0 leaves no ops at all, and 100 gives the preset's own
  // list unchanged.
  EXPECT_EQ(ok("preset_ops", {{"id", id}, {"strength", 0}}), json::array());
  EXPECT_EQ(ok("preset_ops", {{"id", id}, {"strength", 100}}), presets[0]["ops"]);
  EXPECT_EQ(error("preset_ops", {{"id", id}, {"strength", 100.5}}),
            "invalid edit: strength must be between 0 and 100, got 100.5");
  // The message goes on to list the presets, the first one leading. The comma after it means at
  // least one more must follow.
  EXPECT_EQ(error("preset_ops", {{"id", "nope"}, {"strength", 50}}).rfind(
                "invalid edit: there is no preset named nope; available: " + id + ", ", 0),
            0u);
}

TEST_F(Editor, SaveDraftStoresOnlyWhatDiffers) {
  const std::string id = gray_photo("p1");
  // A photo never edited answers with an empty recipe, not an error, and has no history.
  EXPECT_EQ(stored(id), json::parse(R"({"ops":[]})"));
  EXPECT_EQ(ok("edit_history", {{"id", id}}), json::array());

  struct Row {
    const char* what;
    json ops;
    bool stored;
    json recipe;  // the current recipe after the call
  };
  const json both = json::array({kExposure, kContrast});
  // The rows build on each other: each draft is compared with the recipe the rows before it left,
  // so their order matters.
  const Row rows[] = {
      {"first draft", both, true, both},
      {"same ops reordered", json::array({kContrast, kExposure}), false, both},
      {"an extra exposure of 0 is dropped",
       json::array({kContrast, kExposure, {{"op", "vibrance"}, {"amount", 0}}}), false, both},
      {"the later of two exposures", json::array({{{"op", "exposure"}, {"ev", 0.2}}, kExposure, kContrast,
                                                  {{"op", "exposure"}, {"ev", -0.25}}}),
       true, json::array({{{"op", "exposure"}, {"ev", -0.25}}, kContrast})},
  };
  std::uint32_t version = 0;
  for (const Row& row : rows) {
    // Taken before the call, so the check below sees whether exactly one event or none was added
    // by this draft.
    const std::size_t before = events();
    EXPECT_EQ(ok("save_draft", {{"id", id}, {"recipe", {{"ops", row.ops}}}, {"note", "메모"}}),
              json(row.stored))
        << row.what;
    // Order is ignored here because a draft that only reorders the ops is not stored, so the
    // stored order may differ from the draft's.
    EXPECT_EQ(sorted(stored(id)["ops"]), sorted(row.recipe)) << row.what;
    ASSERT_EQ(events(), before + (row.stored ? 1 : 0)) << row.what;
    if (row.stored) {
      // Only stored drafts use up a number: the first and last rows become versions 1 and 2, and
      // the two between them leave no gap.
      ++version;
      const auto event = harness.app->events().back();
      EXPECT_EQ(event.name, "asset-changed");
      // Comparing the texts is stricter than comparing values: 1 and 1.0 are equal as json but
      // differ once dumped.
      EXPECT_EQ(event.payload.dump(), json({{"asset_id", id}, {"version", version}}).dump());
    }
  }
  // The last stored version keeps its note, which also shows that Korean text comes back
  // unchanged.
  EXPECT_EQ(ok("edit_history", {{"id", id}}).back()["note"], "메모");

  // The bare list form, a refused op, an unknown and a trashed asset.
  EXPECT_EQ(error("save_draft", {{"id", id}, {"recipe", {{"ops", {{{"op", "trim"}, {"start", 1}}}}}},
                                 {"note", ""}}),
            "invalid edit: trim is for videos; this is a photo");
  // A deletion time is what marks the asset as trashed; the command then answers as if it did not
  // exist.
  library::testing::insert_asset(*world.library, {.id = "gone", .deleted_at = "2024-06-01 10:00:00"});
  EXPECT_EQ(error("save_draft", {{"id", "gone"}, {"recipe", json::array({both})}, {"note", ""}}),
            "photo not found: gone");
  // A recipe of the wrong type is refused while the arguments are decoded, with a message that
  // names the argument. Only its start is compared, since the rest depends on the decoder.
  EXPECT_EQ(error("save_draft", {{"id", id}, {"recipe", 3}, {"note", ""}}).rfind(
                "invalid args `recipe` for command `save_draft`: ", 0),
            0u);
  // Still the two events of the stored drafts: none of the refused calls sent one.
  EXPECT_EQ(events(), 2u);

  // One more exposure of ev 0 beside a recipe without one changes nothing.
  const std::string other = gray_photo("p1b");
  ASSERT_EQ(ok("save_draft", {{"id", other}, {"recipe", {{"ops", {kContrast}}}}, {"note", ""}}), json(true));
  EXPECT_EQ(ok("save_draft", {{"id", other}, {"recipe", {{"ops", {kContrast, {{"op", "exposure"}, {"ev", 0}}}}}},
                              {"note", ""}}),
            json(false));
  // The second photo's first draft adds the third event and its no-op draft adds none.
  EXPECT_EQ(events(), 3u);
}

// Two writers change one photo at the same time. Either may come first, so the test checks that
// both left a version and does not check the final recipe, which depends on the order.
TEST_F(Editor, SaveDraftAndUpdateTextAtOnceKeepBoth) {
  const std::string id = gray_photo("p2");
  const json text = {{"op", "text"}, {"items", {{{"text", "처음"}}}}};
  ASSERT_EQ(ok("save_draft", {{"id", id}, {"recipe", {{"ops", {text}}}}, {"note", ""}}), json(true));
  // The draft still carries the old text, as an editor opened before the other change would send
  // it. It adds an exposure, so it differs from the stored recipe whichever call runs first.
  const json draft = {{"ops", {text, kExposure}}};
  std::optional<Answer> saved, updated;
  std::thread a([&] { saved = run("save_draft", {{"id", id}, {"recipe", draft}, {"note", ""}}); });
  std::thread b([&] { updated = run("update_text", {{"id", id}, {"index", 0}, {"text", "둘째"}}); });
  // Both threads must be joined before the answers are read, since nothing else orders those
  // writes and reads.
  a.join();
  b.join();
  ASSERT_TRUE(*saved) << saved->error();
  ASSERT_TRUE(*updated) << updated->error();
  const json history = ok("edit_history", {{"id", id}});
  ASSERT_EQ(history.size(), 3u);
  // The two later entries can come in either order, so their notes are gathered in a set.
  std::set<std::string> notes{history[1]["note"], history[2]["note"]};
  EXPECT_TRUE(notes.count("글자를 \"둘째\"(으)로 고쳤어요.")) << history;
  std::set<int> versions;
  for (const auto& event : harness.app->events()) versions.insert(event.payload["version"].get<int>());
  // Three distinct numbers without a gap: had both writers built on version 1 and taken the same
  // next number, the set would hold only two.
  EXPECT_EQ(versions, (std::set<int>{1, 2, 3}));
}

TEST_F(Editor, UpdateTextTrimsAndRefuses) {
  const std::string id = gray_photo("p3");
  // Indexes count from 0, and a photo without any text has not even that one. The message repeats
  // the index as it was given.
  EXPECT_EQ(error("update_text", {{"id", id}, {"index", 0}, {"text", "a"}}),
            "invalid edit: there is no text number 0 on this picture");
  const json items = {{{"text", "하나"}, {"x", 0.25}}, {{"text", "둘"}}};
  ASSERT_EQ(ok("save_draft", {{"id", id}, {"recipe", {{"ops", {{{"op", "text"}, {"items", items}}}}}},
                              {"note", ""}}),
            json(true));
  // With two items the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(error("update_text", {{"id", id}, {"index", 2}, {"text", "a"}}),
            "invalid edit: there is no text number 2 on this picture");
  // A negative index never reaches the edit: it is refused as an argument, hence the different
  // message.
  EXPECT_EQ(error("update_text", {{"id", id}, {"index", -1}, {"text", "a"}}).rfind(
                "invalid args `index` for command `update_text`: ", 0),
            0u);
  // The trim covers more than ASCII: the ideographic space U+3000 goes too, while the space inside
  // the text stays.
  ASSERT_EQ(ok("update_text", {{"id", id}, {"index", 1}, {"text", " \t새 글자\u3000\n"}}), json(nullptr));
  const json now = ok("text_items", {{"id", id}});
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["text"], "하나");
  // Changing one item must leave its neighbours whole, position included.
  EXPECT_EQ(now[0]["x"], 0.25);
  EXPECT_EQ(now[1]["text"], "새 글자");
  const json history = ok("edit_history", {{"id", id}});
  // The note quotes the trimmed text, not the text as it was sent.
  EXPECT_EQ(history.back()["note"], "글자를 \"새 글자\"(으)로 고쳤어요.");
  const auto event = harness.app->events().back();
  EXPECT_EQ(event.payload, json({{"asset_id", id}, {"version", 2}}));

  // Nothing but spaces is empty after trimming and is refused; the history length below shows that
  // no version was added.
  EXPECT_EQ(error("update_text", {{"id", id}, {"index", 0}, {"text", "  "}}).rfind("invalid edit: ", 0), 0u);
  EXPECT_EQ(ok("edit_history", {{"id", id}}).size(), 2u);
}

// Reverting never rewinds or drops history: it appends a version holding the older recipe, even
// when that recipe equals the current one.
TEST_F(Editor, RevertAlwaysAddsAVersion) {
  const std::string id = gray_photo("p4");
  ASSERT_EQ(ok("save_draft", {{"id", id}, {"recipe", {{"ops", {kExposure}}}}, {"note", ""}}), json(true));
  ASSERT_EQ(ok("save_draft", {{"id", id}, {"recipe", {{"ops", {kExposure, kContrast}}}}, {"note", ""}}),
            json(true));
  struct Row {
    std::uint32_t version;
    std::string note;
    json set, removed, recipe;
  };
  // Starting from two versions, the rows add 3, 4 and 5. Version 0 stands for the untouched
  // original. The second row goes back to version 3, which the first row has just made, so nothing
  // is set or removed and a version is still added.
  const Row rows[] = {
      {0, "원본으로 되돌렸어요.", json::array(), json::array({kExposure, kContrast}), json::array()},
      {3, "3번째 편집으로 되돌렸어요.", json::array(), json::array(), json::array()},
      {1, "1번째 편집으로 되돌렸어요.", json::array({kExposure}), json::array(), json::array({kExposure})},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(ok("revert_to_version", {{"id", id}, {"version", row.version}}), json(nullptr));
    const json history = ok("edit_history", {{"id", id}});
    const json& last = history.back();
    EXPECT_EQ(last["note"], row.note);
    // Set and removed describe the step from the version just before, not from the original: going
    // back to 1 from an empty recipe sets the exposure again.
    EXPECT_EQ(last["set"], row.set) << row.note;
    EXPECT_EQ(last["removed"], row.removed) << row.note;
    EXPECT_EQ(last["current"], true);
    // Only the new entry may be current; the one before it must have given up the mark.
    EXPECT_EQ(history[history.size() - 2]["current"], false);
    EXPECT_EQ(stored(id)["ops"], row.recipe);
    // Versions count from 1 without gaps, so the newest number equals the length of the history.
    EXPECT_EQ(harness.app->events().back().payload["version"], history.size());
  }
  // Only versions 1 to 5 exist by now, so 9 is refused instead of being taken as the latest.
  EXPECT_EQ(error("revert_to_version", {{"id", id}, {"version", 9}}),
            "invalid edit: this photo has no version 9; see its edit history");
}

TEST_F(Editor, RenderDraftSizes) {
  // The source is wider than the largest size allowed, so the 2048 below comes from the limit and
  // not from the photo's own width.
  const std::string id = photo("big", 2400, 1200, [](std::uint32_t x, auto, std::uint8_t* p) {
    std::fill_n(p, 3, static_cast<std::uint8_t>(x * 255 / 2400));
  });
  const json recipe = {{"ops", {kExposure}}};
  struct Row {
    std::uint32_t size, width, height;
  };
  // The size is the longer side and is held between 64 and 2048: 0 gives 64x32 and 4096 gives
  // 2048x1024, both keeping the photo's 2:1 shape.
  for (const Row row : {Row{0, 64, 32}, Row{160, 160, 80}, Row{4096, 2048, 1024}}) {
    const Decoded jpeg = decoded(run("render_draft", {{"id", id}, {"recipe", recipe}, {"size", row.size}}));
    EXPECT_EQ(jpeg.width, row.width) << row.size;
    EXPECT_EQ(jpeg.height, row.height) << row.size;
  }
  // A draft render checks the recipe against the kind of asset, with the same message as
  // save_draft.
  EXPECT_EQ(error("render_draft", {{"id", id}, {"recipe", {{"ops", {{{"op", "trim"}, {"start", 1}}}}}},
                                   {"size", 160}}),
            "invalid edit: trim is for videos; this is a photo");
  // Commands meant for videos refuse a photo outright instead of treating it as a single frame.
  EXPECT_EQ(error("render_draft_frame", {{"id", id}, {"recipe", recipe}, {"at", 0}, {"size", 160}}),
            "invalid edit: this is a photo, not a video");
  EXPECT_EQ(error("video_strip", {{"id", id}, {"count", 4}, {"height", 56}}),
            "invalid edit: this is a photo, not a video");
}

// Builds a whole recipe with a single trim op; start and end are seconds of the source clip.
json trim(double start, double end) {
  return {{"ops", {{{"op", "trim"}, {"start", start}, {"end", end}}}}};
}

TEST_F(Editor, VideoStillsAndFrames) {
  const std::string id = clip("v20", 20);
  struct Still {
    json recipe;
    int band;
  };
  // The expected bands fit a still taken a tenth of the way into the kept range: 2 s of 20, 5 + 1
  // = 6 s, and 1 + 1.4 = 2.4 s, which still shows band 2.
  for (const Still& row : {Still{json{{"ops", json::array()}}, 2}, Still{trim(5, 15), 6},
                           Still{trim(1, 15), 2}}) {
    const Decoded still = decoded(run("render_draft", {{"id", id}, {"recipe", row.recipe}, {"size", 160}}));
    // This must be ASSERT: after a failed render the picture is empty, and mean would read outside
    // it.
    ASSERT_EQ(still.width, 160u);
    // Only the middle of the frame is averaged, away from edge effects of scaling and compression.
    expect_colour(still.mean(40, 120, 20, 70), row.band, row.recipe.dump());
  }
  struct Frame {
    float at;
    int band;
  };
  // The time counts from the start of the trim and is held inside it: -3 shows second 5, 4 shows 5
  // + 4 = 9, and 100 shows the end. Band 15 begins at 14.5 s, so the last frames before the cut
  // already have its colour.
  for (const Frame& row : {Frame{-3, 5}, Frame{4, 9}, Frame{100, 15}}) {
    const Decoded frame = decoded(
        run("render_draft_frame", {{"id", id}, {"recipe", trim(5, 15)}, {"at", row.at}, {"size", 100}}));
    EXPECT_EQ(frame.width, 100u);
    expect_colour(frame.mean(20, 80, 10, 46), row.band, "at " + std::to_string(row.at));
  }
  // The size is clamped like a still's.
  const Decoded smallest =
      decoded(run("render_draft_frame", {{"id", id}, {"recipe", trim(5, 15)}, {"at", 4}, {"size", 0}}));
  EXPECT_EQ(smallest.width, 64u);
}

TEST_F(Editor, VideoStripTilesTheWholeSource) {
  const std::string id = clip("v10", 10);
  const Decoded strip = decoded(run("video_strip", {{"id", id}, {"count", 4}, {"height", 56}}));
  // A 56-pixel-high tile of a 160x90 clip is 99.6 wide, rounded to 100, so four tiles make 400.
  ASSERT_EQ(strip.width, 400u);
  ASSERT_EQ(strip.height, 56u);
  // Each of the four tiles stands for 2.5 s and shows the middle of its share. Adding 0.5 and
  // rounding down gives the band, as in 3.75 to 4.
  const int bands[] = {1, 4, 6, 9};  // 1.25, 3.75, 6.25 and 8.75 s
  for (std::uint32_t i = 0; i < 4; ++i) {
    // The 20-pixel margin keeps the neighbouring tiles out of the average.
    expect_colour(strip.mean(i * 100 + 20, i * 100 + 80, 10, 46), bands[i], "tile " + std::to_string(i));
  }
  struct Clamp {
    std::uint32_t count, height, width, strip_height;
  };
  // The count is held between 2 and 24 and the height between 24 and 240. At 16:9 a tile 24 high
  // is 42.67 wide, rounded to 43, and one 240 high is 426.67 wide, rounded to 427.
  for (const Clamp row : {Clamp{1, 10, 2 * 43, 24}, Clamp{100, 1000, 24 * 427, 240}}) {
    const Decoded out = decoded(run("video_strip", {{"id", id}, {"count", row.count}, {"height", row.height}}));
    EXPECT_EQ(out.width, row.width) << row.count;
    EXPECT_EQ(out.height, row.strip_height) << row.count;
  }
}

TEST_F(Editor, VideoStripTilesOfAStreamFarWiderThanHighStayBounded) {
  static const ClipFolder folder;
  const fs::path path = folder.path / "sliver.mp4";
  // 1280x16 is 80 times as wide as high, so an unlimited tile 24 high would be 1920 wide.
  video::test::make_clip({"-f", "lavfi", "-i", "color=c=gray:s=1280x16:r=5:d=1", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", path.string()});
  library::testing::insert_asset(*world.library, {.id = "sliver", .kind = "video", .path = path.string(),
                                                  .width = 1280, .height = 16, .duration_ms = 1000});
  const Decoded strip = decoded(run("video_strip", {{"id", "sliver"}, {"count", 3}, {"height", 24}}));
  // A tile is at most four times as wide as it is high: 4 * 24 = 96, so three of them make 288.
  EXPECT_EQ(strip.width, 3u * 4 * 24);
  EXPECT_EQ(strip.height, 24u);
}

// Builds an analysis from the four main measures. The clipping and colour cast fields keep their
// defaults, which by themselves lead to no proposal, as the balanced row shows.
analyze::PhotoAnalysis measured(float mean, float dark, float bright, float saturation) {
  analyze::PhotoAnalysis a;
  a.mean_brightness = mean;
  a.dark_point = dark;
  a.bright_point = bright;
  a.mean_saturation = saturation;
  return a;
}

TEST(AutoAdjustments, ProposalsFollowTheMeasures) {
  struct Row {
    const char* what;
    analyze::PhotoAnalysis analysis;
    std::string ops;
  };
  // Takes the analysis by value, so each row alters its own copy and balanced stays as it is for
  // the others.
  auto with = [](analyze::PhotoAnalysis a, auto change) {
    change(a);
    return a;
  };
  const auto base = measured(22.5f, 10, 90, 30);
  // The neutral starting point: it proposes nothing, so any op in a row built from it comes from
  // the one measure that row changes.
  const auto balanced = measured(45, 10, 90, 30);
  // The exposures fit 0.8 EV for each halving or doubling away from a mean of 45, with 1.2 as the
  // most seen here. A mean of 42 is close enough to be left alone, while 40 gets 0.15. The cast
  // rows fit -2.5 times the measure, so 5 gives -12.5 and rounds to -13, and 20 stops at -30.
  const Row rows[] = {
      {"dark", base, R"([{"op":"exposure","ev":0.8}])"},
      {"bright", measured(90, 10, 90, 30), R"([{"op":"exposure","ev":-0.8}])"},
      {"black", measured(1, 3, 90, 30), R"([{"op":"exposure","ev":1.2},{"op":"shadows","amount":25.0}])"},
      {"nearly right", measured(42, 10, 90, 30), "[]"},
      {"just enough", measured(40, 10, 90, 30), R"([{"op":"exposure","ev":0.15}])"},
      {"highlights 1.2", with(balanced, [](auto& a) { a.clipped_highlights_pct = 1.2f; }),
       R"([{"op":"highlights","amount":-15.0}])"},
      {"highlights 5", with(balanced, [](auto& a) { a.clipped_highlights_pct = 5; }),
       R"([{"op":"highlights","amount":-30.0}])"},
      {"highlights 10", with(balanced, [](auto& a) { a.clipped_highlights_pct = 10; }),
       R"([{"op":"highlights","amount":-50.0}])"},
      {"clipped shadows", with(balanced, [](auto& a) { a.clipped_shadows_pct = 2.5f; }),
       R"([{"op":"shadows","amount":25.0}])"},
      {"whites", measured(45, 10, 80, 30), R"([{"op":"whites","amount":10.0}])"},
      {"blacks", measured(45, 20, 90, 30), R"([{"op":"blacks","amount":-20.0}])"},
      {"warm", with(balanced, [](auto& a) { a.color_cast = analyze::PhotoAnalysis::ColorCast{20, 2}; }),
       R"([{"op":"temperature","amount":-30.0}])"},
      {"green", with(balanced, [](auto& a) { a.color_cast = analyze::PhotoAnalysis::ColorCast{1, -6}; }),
       R"([{"op":"tint","amount":15.0}])"},
      {"halves away from zero", with(balanced, [](auto& a) { a.color_cast = analyze::PhotoAnalysis::ColorCast{5, -5}; }),
       R"([{"op":"temperature","amount":-13.0},{"op":"tint","amount":13.0}])"},
      {"dull", measured(45, 10, 90, 10), R"([{"op":"vibrance","amount":15.0}])"},
      {"balanced", balanced, "[]"},
  };
  for (const Row& row : rows) {
    // Comparing the written text pins the order of the ops and the number format as well as the
    // values.
    EXPECT_EQ(app_encode::edit_ops_to_json_string(proposed_adjustments(row.analysis)), row.ops) << row.what;
  }
}

TEST_F(Editor, AutoAdjustmentsOfRealPhotos) {
  // Level 40 of 255 is about 16 percent brightness, so the exposure reaches its limit. A flat gray
  // also has neither bright highlights nor colour, which brings in whites and vibrance.
  const std::string dark = gray_photo("dark", 320, 240, 40);
  EXPECT_EQ(ok("auto_adjustments", {{"id", dark}}),
            json::parse(R"([{"op":"exposure","ev":1.2},{"op":"whites","amount":30.0},)"
                        R"({"op":"blacks","amount":-10.0},{"op":"vibrance","amount":15.0}])"));
  // A green ramp from near black to near white: mid-bright, wide, colourful, nothing neutral.
  const std::string balanced = photo("ramp", 320, 240, [](std::uint32_t x, auto, std::uint8_t* p) {
    // Runs from 8 at the left edge to 8 + 319 * 247 / 319 = 255 at the right, so the cast to one
    // byte loses nothing.
    const auto v = static_cast<std::uint8_t>(8 + x * 247 / 319);
    // Red and blue at seven tenths of green keep the saturation high enough that no vibrance is
    // proposed.
    p[0] = p[2] = static_cast<std::uint8_t>(v * 7 / 10);
    p[1] = v;
  });
  EXPECT_EQ(ok("auto_adjustments", {{"id", balanced}}), json::array());
  // An id that was never inserted gets the same message as a trashed asset.
  EXPECT_EQ(error("auto_adjustments", {{"id", "none"}}), "photo not found: none");
}

}  // namespace
}  // namespace lumetto::commands
