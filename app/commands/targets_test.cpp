// The picking commands on a real library with the real lumetto-vision (or a script in its
// place where a test needs a fixed answer), and erasing with a telea package installed from a
// fake model hub on 127.0.0.1.
#include "app/commands/targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <cstdlib>
#include <set>

#include "app/commands/testing.h"
#include "app/decode.h"
#include "base/testing/checkout.h"
#include "core/edit/render/geometry.h"
#include "core/http/testing/fake_server.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/library/test_support.h"
#include "core/vision/answer.h"
#include "core/vision/erase.h"
#include "core/vision/models.h"
#include "core/vision/proxy.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Sample photos are read from the source checkout, so these tests need it at run time.
const fs::path kTestdata = fs::path(lumetto::checkout::source_dir()) / "helpers/vision/testdata";

// Runs the commands against a library that the test can also reach directly. The world supplies
// the library, its files and the vision helper; the harness calls a registered command by name, as
// `run` below does.
struct Targets : ::testing::Test {
  vision::testing::World world;
  testing::Harness harness;

  Targets() {
    // Replaces the harness's own library, so that assets inserted through the world are the ones
    // the commands find.
    harness.state->library = world.library;
    ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
  }

  // A gray photo with a black square of side 9 at its centre.
  std::string photo(const std::string& id, std::uint32_t width = 400, std::uint32_t height = 300) {
    render::RgbImage picture(width, height);
    std::fill(picture.pixels.begin(), picture.pixels.end(), 128);
    // Covers 9 rows and 27 bytes, which is 9 pixels of three channels. In the default 400 x 300
    // picture the square spans columns 196 to 204 and rows 146 to 154. Both sides must be at least
    // 9, or the square would not fit.
    for (std::uint32_t y = height / 2 - 4; y <= height / 2 + 4; ++y)
      std::fill_n(picture.row(y) + (width / 2 - 4) * 3, 27, 0);
    const fs::path path = world.file(id + ".jpg");
    auto jpeg = library::encode_jpeg(picture, 95);
    // An EXPECT and not an ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(jpeg && library::write_file_replacing(path, *jpeg));
    library::testing::insert_asset(*world.library,
                                   {.id = id, .path = path.string(), .width = width, .height = height});
    return id;
  }
  std::string copy_of(const std::string& id, const std::string& name, std::uint32_t width,
                      std::uint32_t height) {
    // Despite the name, nothing is copied: the row points straight at the file in the checkout.
    // The caller must pass the picture's size, as it is not read from the file here.
    library::testing::insert_asset(
        *world.library, {.id = id, .path = (kTestdata / name).string(), .width = width, .height = height});
    return id;
  }
  std::string video(const std::string& id) {
    // Adds only the library row and writes no clip. The tests use it to see that photo commands
    // refuse a video.
    library::testing::insert_asset(*world.library,
                                   {.id = id, .kind = "video", .duration_ms = 3000});
    return id;
  }

  Answer run(std::string_view name, json args) {
    return harness.run(register_targets, name, std::move(args));
  }
  json ok(std::string_view name, json args) { return testing::json_of(run(name, std::move(args))); }
  // Returns the failure's text. An unexpected success is reported under the command's name and
  // gives an empty string, so the caller's comparison fails as well.
  std::string error(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    EXPECT_FALSE(answer) << name;
    return answer ? std::string() : answer.error();
  }
  // The raw JSON text of a reply, for the exact number forms.
  std::string text(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return {};
    // A reply of bytes turns into a marker text, so a command that answers in the wrong form shows
    // up as a failed comparison and throws nothing.
    const auto* body = std::get_if<std::string>(&answer->body);
    return body ? *body : std::string("(bytes)");
  }
};

const json kNoOps = {{"ops", json::array()}};
// The innermost pairs form one object, and the braces around them make it an array of one, since
// the json library reads a list of pairs that begin with a string as an object.
const json kQuarterTurn = {{"ops", {{{"op", "rotate"}, {"quarter_turns", 1}}}}};

// No asset `a` exists here, so a command that went on to its job would answer that the photo is
// not found. Getting the argument error instead shows that the arguments are checked first.
TEST_F(Targets, BadArgumentsAnswerBeforeAnyJob) {
  struct Row {
    std::string_view command;
    json args;
    std::string error;
  };
  const Row rows[] = {
      {"area_target", {{"recipe", kNoOps}, {"points", json::array()}},
       "invalid args `id` for command `area_target`: command area_target missing required key id"},
      {"area_target", {{"id", "a"}, {"recipe", kNoOps}, {"points", {{0.5, 0.5}}}},
       "invalid args `points` for command `area_target`: invalid length 2, expected an array of length 3"},
      {"area_target", {{"id", "a"}, {"recipe", kNoOps}, {"points", 5}},
       "invalid args `points` for command `area_target`: invalid type: integer `5`, expected a sequence"},
      {"area_target", {{"id", "a"}, {"recipe", kNoOps}, {"points", json::array()}, {"lasso", {{0.1}}}},
       "invalid args `lasso` for command `area_target`: invalid length 1, expected an array of length 2"},
      {"brush_target", {{"id", "a"}, {"recipe", kNoOps}, {"strokes", {{{0.1, "a"}}}}, {"radius", 0.1}},
       "invalid args `strokes` for command `brush_target`: invalid type: string \"a\", expected f32"},
      {"brush_target", {{"id", "a"}, {"recipe", kNoOps}, {"strokes", {{{0.1, 0.2}}}}},
       "invalid args `radius` for command `brush_target`: command brush_target missing required key "
       "radius"},
  };
  for (const Row& row : rows) EXPECT_EQ(error(row.command, row.args), row.error) << row.args;
  // Searching backwards from position 0 matches only at the start, so this is a prefix check. The
  // rest of the message is left open.
  EXPECT_EQ(error("target_overlay", {{"id", "a"}, {"recipe", kNoOps}, {"target", {{"kind", "nope"}}},
                                     {"size", 10}})
                .rfind("invalid args `target` for command `target_overlay`: unknown variant `nope`", 0),
            0u);
  EXPECT_NE(error("suggest_crop", {{"id", "a"}, {"recipe", kNoOps}, {"aspect", "free"}})
                .find("invalid args `aspect` for command `suggest_crop`: unknown variant `free`"),
            std::string::npos);
  // No helper process was started for any of the refused calls.
  EXPECT_EQ(world.starts(), 0);
}

// Traces marks on the edited picture to the JSON target in the photo's fractions, and pins the
// failure for each kind of mark that does not make an area.
TEST_F(Targets, AreaTargetsInThePhotosFractions) {
  const std::string id = photo("p");
  const json lasso = {{0.2, 0.2}, {0.6, 0.2}, {0.4, 0.8}};
  // One more than the 16 points an area may hold.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back({0.5, 0.5, 1});
  struct Row {
    const char* what;
    json recipe, points, lasso;  // lasso null: none sent
    std::string reply;           // the JSON text, or the failure
  };
  // In the first row, a click on the top left of the turned picture is the photo's bottom left,
  // (0, 1). In the second, single points come first, the box follows them, and the later corner at
  // (0.9, 0.9) is ignored because the first one with label 2 wins.
  const Row rows[] = {
      {"quarter turn", kQuarterTurn, {{0, 0, 1}}, nullptr, R"({"kind":"area","points":[[0.0,1.0,1.0]]})"},
      {"points and a box", kNoOps, {{0.25, 0.5, 0}, {0.1, 0.2, 2}, {0.3, 0.4, 1}, {0.5, 0.6, 3}, {0.9, 0.9, 2}},
       nullptr,
       R"({"kind":"area","points":[[0.25,0.5,0.0],[0.3,0.4,1.0],[0.1,0.2,2.0],[0.5,0.6,3.0]]})"},
      {"lasso only", kNoOps, json::array(), lasso,
       R"({"kind":"area","points":[[0.2,0.2,2.0],[0.6,0.8,3.0]],"lasso":[[0.2,0.2],[0.6,0.2],[0.4,0.8]]})"},
      {"a corner alone beside a point", kNoOps, {{0.1, 0.1, 2}, {0.5, 0.5, 1}}, nullptr,
       R"({"kind":"area","points":[[0.5,0.5,1.0]]})"},
      {"a corner alone", kNoOps, {{0.1, 0.1, 2}}, nullptr, "invalid edit: an area takes 1 to 16 points, got 0"},
      {"seventeen", kNoOps, seventeen, nullptr, "invalid edit: an area takes 1 to 16 points, got 17"},
      {"nothing", kNoOps, json::array(), nullptr, "invalid edit: an area takes 1 to 16 points, got 0"},
      {"an empty lasso", kNoOps, json::array(), json::array(),
       "invalid edit: a lasso is 3 to 400 [x, y] points, each 0..1"},
      {"off the part only", kNoOps, {{0.5, 0.5, 0}}, nullptr,
       "invalid edit: an area needs a point on the part (label 1) or a box"},
  };
  for (const Row& row : rows) {
    json args = {{"id", id}, {"recipe", row.recipe}, {"points", row.points}};
    // The key is left out when the row has no lasso, while an empty array is sent as it is. The
    // two must give different answers.
    if (!row.lasso.is_null()) args["lasso"] = row.lasso;
    // Uses `run` because the reply column holds either JSON text or a failure, depending on the
    // row.
    auto answer = run("area_target", args);
    const std::string got = answer ? std::get<std::string>(answer->body) : answer.error();
    EXPECT_EQ(got, row.reply) << row.what;
  }
  EXPECT_EQ(error("area_target", {{"id", video("v")}, {"recipe", kNoOps}, {"points", {{0.5, 0.5, 1}}}}),
            "invalid edit: a part can only be picked in a photo");
  // Making the targets takes the proxy and arithmetic, without a start of the vision helper.
  EXPECT_EQ(world.starts(), 0);
}

TEST_F(Targets, BrushRadiusFollowsTheEditedPicture) {
  const std::string id = photo("wide", 400, 200);
  // Keeps the left half of the 400 x 200 photo, a window of 200 x 200.
  const json half = {{"ops", {{{"op", "crop"}, {"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 1}}}}};
  const json stroke = {{{0.5, 0.5}}};
  struct Row {
    json recipe;
    double radius;
    std::string reply;
  };
  // The first two rows hit the limits of the radius. Under the crop, the centre of the edited
  // picture is a quarter of the way across the photo, and the radius stays 0.05 * 200 / 200. A
  // quarter turn gives 200 x 400, whose shorter side is again 200.
  const Row rows[] = {
      {kNoOps, 0.0001, R"({"kind":"brush","strokes":[[[0.5,0.5]]],"radius":0.001})"},
      {kNoOps, 1, R"({"kind":"brush","strokes":[[[0.5,0.5]]],"radius":0.2})"},
      {half, 0.05, R"({"kind":"brush","strokes":[[[0.25,0.5]]],"radius":0.05})"},
      {kQuarterTurn, 0.05, R"({"kind":"brush","strokes":[[[0.5,0.5]]],"radius":0.05})"},
  };
  for (const Row& row : rows) {
    // Compares raw text, so the written form of the numbers, such as 0.001, is pinned together
    // with their values.
    EXPECT_EQ(text("brush_target", {{"id", id}, {"recipe", row.recipe}, {"strokes", stroke},
                                    {"radius", row.radius}}),
              row.reply)
        << row.recipe << " " << row.radius;
  }
  // An empty list of strokes is well formed, so it passes the argument check and fails in the
  // target's validation with a different kind of message.
  EXPECT_EQ(error("brush_target", {{"id", id}, {"recipe", kNoOps}, {"strokes", json::array()}, {"radius", 0.1}}),
            "invalid edit: a brush is 1 to 50 strokes of 1 to 2000 [x, y] points, each 0..1");
  EXPECT_EQ(error("brush_target", {{"id", video("v")}, {"recipe", kNoOps}, {"strokes", stroke}, {"radius", 0.1}}),
            "invalid edit: a part can only be painted on a photo");
}

render::Mask filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return render::Mask(width, height, value);
}

// Checks the overlay picture by itself, without a library: the depth of the outline, the alpha
// inside and outside it, and the size it is fitted to.
TEST(TargetOverlay, BandAlphaAndSize) {
  struct Band {
    std::uint32_t side;
    std::uint32_t depth;
  };
  // The first two sides lie on either side of the step at 900, where the band grows from 2 to 3
  // pixels. The third is small enough for the lower limit of 2 to apply.
  for (const Band row : {Band{899, 2}, Band{900, 3}, Band{40, 2}}) {
    // The size equals the longer side, so the mask is not resampled and the columns can be checked
    // exactly.
    const Overlay overlay = target_overlay_picture(filled(row.side, 20, 255), row.side);
    ASSERT_EQ(overlay.alpha.width, row.side);
    ASSERT_EQ(overlay.alpha.height, 20u);
    // Row 10 of 20 is farther than 3 pixels from the top and bottom, so here only the left and
    // right edges can cause a band.
    const std::uint8_t* middle = overlay.alpha.row(10);
    for (std::uint32_t x = 0; x < row.depth; ++x) {
      EXPECT_EQ(middle[x], 255) << row.side << " x " << x;
      EXPECT_EQ(middle[row.side - 1 - x], 255) << row.side << " x " << x;
    }
    // The first column past the band: 0.3 * 255 is 76.5, cut to 76.
    EXPECT_EQ(middle[row.depth], 76) << row.side;
    EXPECT_EQ(middle[row.side - 1 - row.depth], 76) << row.side;
    // The full mask's band runs along the top and bottom too.
    EXPECT_EQ(overlay.alpha.row(row.depth - 1)[row.side / 2], 255);
    EXPECT_EQ(overlay.alpha.row(row.depth)[row.side / 2], 76);
    // With a depth of 2, row 17 is the last inner row and rows 18 and 19 are band.
    EXPECT_EQ(overlay.alpha.row(19 - row.depth)[row.side / 2], 76);
    EXPECT_EQ(overlay.alpha.row(20 - row.depth)[row.side / 2], 255);
    EXPECT_EQ(overlay.color.row(10)[0], 56);
    EXPECT_EQ(overlay.color.row(10)[1], 189);
    EXPECT_EQ(overlay.color.row(10)[2], 248);
  }
  // Left half picked, right half at 127: the 127 side is never band, even at the border.
  render::Mask half = filled(40, 20, 127);
  // Fills columns 0 to 19 and leaves 20 to 39 at 127, one below the value that counts as picked.
  for (std::uint32_t y = 0; y < 20; ++y) std::fill_n(half.row(y), 20, 255);
  const Overlay split = target_overlay_picture(half, 40);
  // Column 20 gets 0.3 * 127, cut to 38. Column 19 is band because column 21 is not picked, and
  // column 17 is inner because column 19 still is.
  EXPECT_EQ(split.alpha.row(10)[20], 38);
  EXPECT_EQ(split.alpha.row(10)[19], 255);
  EXPECT_EQ(split.alpha.row(10)[17], 76);

  struct Fit {
    std::uint32_t size, width, height;
  };
  // Only sizes matter here, so the mask is blank. The cases are the floor of one pixel, a
  // reduction, an enlargement, and a request far over the limit, which is held to 4096 on the
  // longer side.
  for (const Fit row : {Fit{0, 1, 1}, Fit{20, 20, 10}, Fit{80, 80, 40}, Fit{4294967295u, 4096, 2048}}) {
    const Overlay overlay = target_overlay_picture(filled(40, 20, 0), row.size);
    EXPECT_EQ(overlay.alpha.width, row.width) << row.size;
    EXPECT_EQ(overlay.alpha.height, row.height) << row.size;
  }
}

// Decodes an overlay reply. When there is no picture it returns an empty raster, so the caller
// should assert the layout or size before it reads pixels. A reply with no bytes is not reported
// as a failure here.
image_io::Raster png_of(const Answer& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  if (!answer) return {};
  const auto* bytes = std::get_if<Reply::Bytes>(&answer->body);
  EXPECT_NE(bytes, nullptr);
  if (bytes == nullptr || bytes->bytes.empty()) return {};
  auto raster = image_io::decode_bytes(bytes->bytes);
  EXPECT_TRUE(raster);
  return raster ? std::move(*raster) : image_io::Raster{};
}

TEST_F(Targets, OverlayOfABrushInTheEditedFrame) {
  const std::string id = photo("p");
  // The target is already in the photo's fractions. Its dot sits at the centre, which a quarter
  // turn leaves in place, so the same two pixels can be checked for both recipes.
  const json brush = {{"kind", "brush"}, {"strokes", {{{0.5, 0.5}}}}, {"radius", 0.1}};
  struct Row {
    json recipe;
    std::uint32_t width, height;
  };
  // A 400 x 300 photo fitted into 200 gives 200 x 150, and its turned form gives 150 x 200.
  for (const Row& row : {Row{kNoOps, 200, 150}, Row{kQuarterTurn, 150, 200}}) {
    const image_io::Raster png =
        png_of(run("target_overlay", {{"id", id}, {"recipe", row.recipe}, {"target", brush}, {"size", 200}}));
    ASSERT_EQ(png.layout, image_io::PixelLayout::Rgba8);
    ASSERT_EQ(png.width, row.width);
    ASSERT_EQ(png.height, row.height);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) { return png.data.data() + (std::size_t{y} * png.width + x) * 4; };
    const std::uint8_t* centre = pixel(png.width / 2, png.height / 2);
    // The brush reaches 30 pixels in the photo and 15 in the overlay, well past the 2 pixel band,
    // so the centre has the inner alpha of 76.
    EXPECT_EQ((std::array<int, 4>{centre[0], centre[1], centre[2], centre[3]}), (std::array<int, 4>{56, 189, 248, 76}));
    // The colour is filled in everywhere, so only the alpha tells that the corner is outside the
    // part.
    EXPECT_EQ(pixel(0, 0)[3], 0);
  }
  EXPECT_EQ(world.starts(), 0);
}

// A photo with nobody in it gives an empty overlay, and the depth source is then followed through
// its three answers.
TEST_F(Targets, NobodyOnAPlainWall) {
  const std::string id = photo("wall");
  const Answer answer =
      run("target_overlay", {{"id", id}, {"recipe", kNoOps}, {"target", {{"kind", "people"}}}, {"size", 512}});
  ASSERT_TRUE(answer) << answer.error();
  // The reply must be of the bytes kind even when there are none. Emptiness, not an error, says
  // that the target was not found.
  ASSERT_TRUE(std::holds_alternative<Reply::Bytes>(answer->body));
  EXPECT_TRUE(std::get<Reply::Bytes>(answer->body).bytes.empty());
  EXPECT_EQ(ok("depth_source", {{"id", id}}), json("missing"));
  EXPECT_EQ(error("depth_source", {{"id", video("v")}}), "invalid edit: only a photo has depth here");
  // Once a depth map is kept, its marker tells where it came from.
  const fs::path folder = vision::render_folder(*harness.state->library, id);
  // The content is not a real picture, and the answer is still "model": the file's presence
  // decides it.
  std::ofstream(folder / "depth.png") << "png";
  EXPECT_EQ(ok("depth_source", {{"id", id}}), json("model"));
  // Opening the stream creates an empty file, and that is enough to change the answer from model
  // to portrait.
  std::ofstream(folder / "depth_from_portrait");
  EXPECT_EQ(ok("depth_source", {{"id", id}}), json("portrait"));

  // A photo carrying its own depth answers portrait though the depth model is not here.
  ASSERT_TRUE(image_io::save_png(world.file("d.png"), render::Mask(32, 24, 100)));
  // The script fails for every request but `portrait`, so an answer that relied on the depth model
  // could not succeed. For that request it puts the prepared map into the folder named by its
  // third argument and reports a depth.
  world.fake_helper("[ \"$1\" = portrait ] || exit 9\ncp '" + world.file("d.png").string() +
                    "' \"$3/depth.png\"; echo '{\"depth\":true}'");
  const std::string portrait = photo("portrait", 64, 48);
  EXPECT_EQ(ok("depth_source", {{"id", portrait}}), json("portrait"));
  // The script writes only depth.png, so the marker must have been left by the command itself.
  EXPECT_TRUE(fs::exists(vision::render_folder(*harness.state->library, portrait) / "depth_from_portrait"));
}

TEST_F(Targets, FacesAndSubjects) {
  const std::string astronaut = copy_of("astro", "astronaut.jpg", 512, 512);
  const json faces = ok("faces", {{"id", astronaut}});
  // Without this check an empty answer would pass, since the loop below would have nothing to
  // examine.
  ASSERT_FALSE(faces.empty());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    // The reported index counts from 1, while the array position counts from 0.
    EXPECT_EQ(faces[i]["index"], i + 1);
    ASSERT_EQ(faces[i]["bbox"].size(), 4u);
    for (const auto& v : faces[i]["bbox"]) EXPECT_TRUE(v.get<double>() >= 0 && v.get<double>() <= 1);
  }
  // A photo without faces gives an empty list, not a failure.
  EXPECT_EQ(ok("faces", {{"id", photo("wall")}}), json::array());

  // From here helper starts are counted, which lets the second `subjects` call be told apart from
  // the first.
  world.counted_real_helper();
  const std::string cat = copy_of("cat", "chelsea.jpg", 451, 300);
  const std::string first = text("subjects", {{"id", cat}});
  const int starts = world.starts();
  EXPECT_GE(starts, 1);
  // Asking again gives the same text with no further start, so the first result was kept.
  EXPECT_EQ(text("subjects", {{"id", cat}}), first);
  EXPECT_EQ(world.starts(), starts);
  const json subjects = json::parse(first);
  ASSERT_FALSE(subjects.empty());
  EXPECT_EQ(subjects[0]["index"], 1);
  // Checks the raw text to pin the order of the members. The kind itself is left open, as it comes
  // from the model.
  EXPECT_EQ(first.rfind(R"([{"index":1,"kind":")", 0), 0u) << first;
  EXPECT_NE(first.find(R"(","bbox":[)"), std::string::npos);
  EXPECT_NE(first.find(R"(],"area":)"), std::string::npos);

  const std::string clip = video("v");
  EXPECT_EQ(error("faces", {{"id", clip}}), "invalid edit: faces can only be found in a photo");
  EXPECT_EQ(error("subjects", {{"id", clip}}), "invalid edit: subjects can only be found in a photo");
  // A row with a deletion time still exists in the library, yet the command answers as if the
  // photo were not there.
  library::testing::insert_asset(*world.library, {.id = "gone", .deleted_at = "2024-06-01 10:00:00"});
  EXPECT_EQ(error("subjects", {{"id", "gone"}}), "photo not found: gone");
}

// A number that is not finite reaches the window as null, never as a broken JSON text.
TEST(FacesAndSubjectsText, NonFiniteNumbersAreNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::string box;
  // Takes one of each special value beside ordinary ones. Whole numbers keep their decimal point,
  // so 1 is written as 1.0.
  vision::write_box(box, {nan, 0.25f, -inf, 1});
  EXPECT_EQ(box, "[null,0.25,null,1.0]");
  std::string subjects;
  vision::write_subjects(subjects, {{1, vision::SubjectKind::animal, "cat", "고양이", {0, 0, 1, 0.5f}, inf}});
  EXPECT_EQ(subjects,
            R"([{"index":1,"kind":"animal","label":"cat","name":"고양이","bbox":[0.0,0.0,1.0,0.5],"area":null}])");
}

// A mirrored picture leans the other way, so one flip changes the sign of the angle. Two flips
// amount to a half turn, and the sign comes back.
TEST_F(Targets, StraightenFollowsTheFlips) {
  const json flip_h = {{"ops", {{{"op", "flip"}, {"horizontal", true}, {"vertical", false}}}}};
  const json flip_v = {{"ops", {{{"op", "flip"}, {"horizontal", false}, {"vertical", true}}}}};
  const json flip_both = {{"ops", {{{"op", "flip"}, {"horizontal", true}, {"vertical", true}}}}};
  struct Row {
    const char* horizon;
    json recipe;
    std::string reply;
  };
  // Angles are answered to one decimal: 2.34 gives 2.3 and -2.36 gives -2.4. A tilt of 0.2 or 12
  // degrees, a quarter turn, or no horizon at all gives null.
  const Row rows[] = {
      {"2.34", kNoOps, "2.3"},    {"2.34", flip_h, "-2.3"},     {"2.34", flip_v, "-2.3"},
      {"2.34", flip_both, "2.3"}, {"2.34", kQuarterTurn, "null"}, {"-2.36", kNoOps, "-2.4"},
      {"0.2", kNoOps, "null"},    {"12", kNoOps, "null"},         {"null", kNoOps, "null"},
  };
  int n = 0;
  for (const Row& row : rows) {
    world.fake_helper(std::string("echo '{\"done\":true,\"horizon\":") + row.horizon +
                      ",\"attention\":[]}'");
    // Each row gets a photo of its own, so a result kept for an earlier row cannot answer for this
    // one.
    const std::string id = photo("level" + std::to_string(n++), 64, 48);
    EXPECT_EQ(text("suggest_straighten", {{"id", id}, {"recipe", row.recipe}}), row.reply)
        << row.horizon << " " << row.recipe;
  }
  EXPECT_EQ(error("suggest_straighten", {{"id", video("v")}, {"recipe", kNoOps}}),
            "invalid edit: only a photo can be leveled here");
  // The clip `v` was inserted by the check above and is used again here by its id.
  EXPECT_EQ(error("suggest_crop", {{"id", "v"}, {"recipe", kNoOps}, {"aspect", "1:1"}}),
            "invalid edit: only a photo can be framed here");
}

// "original" means the photo's own 4:3 shape, even when the draft turns the frame to 3:4.
TEST_F(Targets, CropOfTheOriginalShapeOnATurnedDraft) {
  const std::string id = photo("crop");
  const json straightened = {{"ops", {{{"op", "straighten"}, {"degrees", 7}}}}};
  const json turned_and_straightened = {
      {"ops", {{{"op", "rotate"}, {"quarter_turns", 1}}, {{"op", "straighten"}, {"degrees", -4}}}}};
  for (const json& recipe : {kNoOps, kQuarterTurn, straightened, turned_and_straightened}) {
    // The same draft with a crop added must give the same box, so a crop that is already in the
    // draft does not limit or shift the suggestion.
    json with_crop = recipe;
    with_crop["ops"].push_back({{"op", "crop"}, {"x", 0.1}, {"y", 0.1}, {"width", 0.3}, {"height", 0.3}});
    const json box = ok("suggest_crop", {{"id", id}, {"recipe", recipe}, {"aspect", "original"}});
    EXPECT_EQ(ok("suggest_crop", {{"id", id}, {"recipe", with_crop}, {"aspect", "original"}}), box);
    ASSERT_EQ(box.size(), 4u);
    // The window's fractions are of the turned and straightened frame.
    const auto ops = app_decode::recipe_from_value(json(recipe)).value().ops;
    // Looks at the first op only, which is enough because both turned recipes begin with the
    // rotation.
    const bool turned = !recipe["ops"].empty() && recipe["ops"][0]["op"] == "rotate";
    const geometry::Size frame = geometry::straightened_size(
        geometry::fold_geometry(ops), turned ? geometry::Size{300, 400} : geometry::Size{400, 300});
    // The fractions are multiplied by the frame's sides before they are compared, since equal
    // fractions of a 3:4 frame are not equal lengths. The tolerance leaves room for rounding in
    // the box.
    EXPECT_NEAR(box[2].get<double>() * frame.width / (box[3].get<double>() * frame.height), 400.0 / 300.0, 0.01)
        << recipe << " " << box;
  }
}

// The erasing model's row for the fake hub: one manifest naming the built-in telea engine.
constexpr std::string_view kManifest = R"({"engine":"telea"})";
// Keeps the name `lama`, under which the installer is asked for the model, and swaps in a package
// of a single small file. The size follows kManifest, but the file's check value is a literal, so
// a change to the manifest text needs a new one.
models::ModelSpec telea_spec() {
  return {.name = "lama",
          .label = "지우기 모델",
          .repository = "owner/telea",
          .revision = "89abcdef0123456789abcdef0123456789abcdef",
          .package = "LaMa.mlpackage",
          .files = {{"LaMa.mlpackage/manifest.json",
                     "e9bfd685e3d94db139ef385fbb0cfbacf88b14d022f85f0e2192569e2b687171",
                     kManifest.size()}}};
}

library::testing::TempDir& store_folder() {
  // Created on first use and kept until the process ends, because the installed package has to
  // outlive the suite's set-up and serve all its tests.
  static library::testing::TempDir folder;
  return folder;
}

// Installs the package once for the whole suite through the regular installer, then points each
// test at the store that holds it.
struct ErasePatch : Targets {
  static void SetUpTestSuite() {
    // Works on a copy of the built-in table and replaces one row, so the other models keep their
    // entries.
    std::vector<models::ModelSpec> table(models::model_table().begin(), models::model_table().end());
    for (auto& spec : table) {
      if (spec.name == "lama") spec = telea_spec();
    }
    models::use_model_table(std::move(table));
    store_folder();  // made before the installer's world points TMPDIR into itself
    vision::testing::World installer;
    http::testing::FakeServer hub;
    const models::ModelSpec spec = telea_spec();
    // The path is built from the same spec that the installer uses, so the request and the route
    // agree.
    hub.route("GET", "/owner/telea/resolve/" + spec.revision + "/" + spec.files[0].path,
              [](const auto&) {
                http::testing::FakeReply reply;
                reply.body = std::string(kManifest);
                return reply;
              });
    ::setenv("LUMETTO_MODEL_STORE", store_folder().path().c_str(), 1);
    ::setenv("LUMETTO_MODEL_BASE", hub.base_url().c_str(), 1);
    ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
    // Needs the environment set just above. The installer's library and the hub are gone when this
    // function ends, while the files in the store remain.
    auto installed = models::install_model(*installer.library, "lama");
    ::unsetenv("LUMETTO_MODEL_BASE");
    // Asserted after the base address is unset, so a failed installation does not leave it
    // pointing at a server that is about to stop.
    ASSERT_TRUE(installed) << error::debug_text(installed.error());
  }
  // Repeated for each test because TearDown removes the variable again, which keeps the store away
  // from other suites in the same process.
  void SetUp() override { ::setenv("LUMETTO_MODEL_STORE", store_folder().path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LUMETTO_MODEL_STORE"); }

  json erase(const std::string& id, double spread) {
    // In the 200 x 150 photo this dot has a radius of 3 pixels and lies inside the black square at
    // the centre.
    const json dot = {{"kind", "brush"}, {"strokes", {{{0.5, 0.5}}}}, {"radius", 0.02}};
    return ok("erase_patch", {{"id", id}, {"recipe", kNoOps}, {"target", dot}, {"spread", spread}});
  }
};

TEST_F(ErasePatch, WritesOnePatchPerCall) {
  const std::string id = photo("spot", 200, 150);
  const json first = erase(id, 25), second = erase(id, 25);
  EXPECT_FALSE(first.contains("redrawn"));
  // Two equal requests give two files, and the loop below finds both, so the second call does not
  // replace the first patch.
  EXPECT_NE(first["file"], second["file"]);
  for (const json& patch : {first, second}) {
    EXPECT_TRUE(fs::is_regular_file(erase::patches_dir(world.library->root(), id) /
                                    patch["file"].get<std::string>()));
    const json& rect = patch["rect"];
    ASSERT_EQ(rect.size(), 4u);
    EXPECT_GE(rect[0].get<double>(), 0);
    EXPECT_GE(rect[1].get<double>(), 0);
    // The small excess allows for rounding when an offset and a length are added.
    EXPECT_LE(rect[0].get<double>() + rect[2].get<double>(), 1.00001);
    EXPECT_LE(rect[1].get<double>() + rect[3].get<double>(), 1.00001);
    // The patch is at least 64 pixels on each side, although the dot is only about 6 across. The
    // bound is a little lower to allow for rounding of the fraction.
    EXPECT_GE(rect[2].get<double>() * 200, 63.99);
    EXPECT_GE(rect[3].get<double>() * 150, 63.99);
  }
  // A spread outside 0 to 100 gives the same rectangle as the nearer end of that range.
  EXPECT_EQ(erase(id, -5)["rect"], erase(id, 0)["rect"]);
  EXPECT_EQ(erase(id, 250)["rect"], erase(id, 100)["rect"]);
  // The same target that yields an empty overlay is a failure here, since there is nothing to
  // erase.
  EXPECT_EQ(error("erase_patch", {{"id", id}, {"recipe", kNoOps}, {"target", {{"kind", "people"}}}, {"spread", 25}}),
            "invalid edit: the part to erase is not found in this photo");
  EXPECT_EQ(error("erase_patch", {{"id", video("v")}, {"recipe", kNoOps}, {"target", {{"kind", "people"}}},
                                  {"spread", 25}}),
            "invalid edit: only a photo can have things erased");
}

}  // namespace
}  // namespace lumetto::commands
