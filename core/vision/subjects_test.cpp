/*
 * Checks the proxy picture, the face list and the subject list that are derived from an asset and
 * kept on disk. All tests but one build a World with its own library, add assets, then call
 * proxy_image, find_faces or find_subjects more than once or with altered files. The helper is
 * either the real one or a small shell script, and world.starts() counts its launches: an
 * unchanged count after a repeated call shows that the kept result was used. KindsLabelsAndNames
 * needs no library and calls describe_subjects directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/checkout.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/vision/faces.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::vision {
namespace {

namespace fs = std::filesystem;

TEST(Proxy, FitsInside2048AndIsMadeOnce) {
  testing::World world;
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // A small picture is not enlarged. 4032 x 3024 shrinks by 2048/4032 to 2048 x 1536, and 3000 x 1
  // would shrink to a height of 0.68, which is held at 1.
  for (const Case& c : {Case{1500, 1000, 1500, 1000}, Case{4032, 3024, 2048, 1536},
                        Case{3000, 1, 2048, 1}}) {
    // The widths differ, so each case gets its own id and its own stored proxy.
    const std::string id = "p" + std::to_string(c.w);
    library::Asset asset = world.add_photo(id, c.w, c.h);
    auto proxy = proxy_image(*world.library, asset);
    ASSERT_TRUE(proxy) << error::debug_text(proxy.error());
    EXPECT_EQ((*proxy)->width, c.want_w);
    EXPECT_EQ((*proxy)->height, c.want_h);
    // The stored file is what every later job sees; it stays without the original.
    fs::remove(asset.path);
    auto again = proxy_image(*world.library, asset);
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, **proxy);
    // With both the stored proxy and the original gone, the call must fail with the original's
    // path. A copy still in memory may not stand in for the missing file.
    fs::remove(proxy_path(*world.library, id));
    EXPECT_EQ(proxy_image(*world.library, asset).error(),
              CoreError(error::OriginalMissing{asset.path}));
  }
}

TEST(Proxy, DecodedOnceWhileTheFileStaysTheSame) {
  testing::World world;
  library::Asset asset = world.add_photo("p", 64, 48);
  auto first = proxy_image(*world.library, asset);
  auto again = proxy_image(*world.library, asset);
  ASSERT_TRUE(first && again);
  // Compares the pointers, not the pixels: the second call has to return the same decoded picture
  // rather than an equal one.
  EXPECT_EQ(first->get(), again->get());
  // The replacement differs from the first proxy in size and colour, so a stale copy in memory
  // would be noticed at once.
  render::RgbImage white(32, 16);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  auto jpeg = library::encode_jpeg(white, 93);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(library::write_file_replacing(proxy_path(*world.library, "p"), *jpeg));
  auto replaced = proxy_image(*world.library, asset);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->width, 32u);
  EXPECT_EQ((*replaced)->pixels[0], 255);
  EXPECT_EQ((*first)->width, 64u);  // a picture handed out stays as it was
}

// Goes through more pictures than the cache can hold, twice, so that decoded pictures are let go
// and decoded again while others take their room.
TEST(Proxy, PicturesDecodedIntoMemoryLetGoAreWhole) {
  testing::World world;
  std::vector<library::Asset> assets;
  for (std::uint32_t i = 0; i < library::ProxyCache::kCapacity + 2; ++i) {
    // Widths cycle through 40, 70 and 100 while heights grow by 7, so neighbouring pictures differ
    // in size. Memory reused with an old size or leftover pixels would break the comparison below.
    assets.push_back(world.add_photo("p" + std::to_string(i), 40 + 30 * (i % 3), 30 + 7 * i));
  }
  for (int round = 0; round < 2; ++round) {
    for (const library::Asset& asset : assets) {
      auto proxy = proxy_image(*world.library, asset);
      ASSERT_TRUE(proxy);
      // A direct decode of the stored file, which bypasses the cache, serves as the reference.
      auto fresh = image_io::read_picture(proxy_path(*world.library, asset.id));
      ASSERT_TRUE(fresh);
      EXPECT_EQ(**proxy, image_io::to_rgb(*fresh)) << asset.id;
    }
  }
}

TEST(Faces, FoundOnceByTheRealHelperAndRebuiltFromAnotherFormat) {
  testing::World world;
  world.counted_real_helper();
  library::Asset asset = world.add_photo(
      "astro", 512, 512, fs::path(lumetto::checkout::source_dir()) / "helpers/vision/testdata/astronaut.jpg");
  auto faces = find_faces(*world.library, asset);
  ASSERT_TRUE(faces) << error::debug_text(faces.error());
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_FALSE(faces->at(0).landmarks.at("face_contour").empty());
  EXPECT_EQ(world.starts(), 1);
  // Numbers start at 1, and the list comes from the faces already kept: the launch count below has
  // not moved.
  auto numbered = asset_faces(*world.library, "astro");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(*numbered, (std::vector<NumberedFace>{{1, faces->at(0).bbox}}));
  EXPECT_EQ(world.starts(), 1);

  const fs::path file = render_folder(*world.library, "astro") / "faces.json";
  // A kept file marked with another format is not used, so the helper is launched a second time.
  std::ofstream(file) << R"({"format":2,"faces":[]})";
  ASSERT_TRUE(find_faces(*world.library, asset));
  EXPECT_EQ(world.starts(), 2);
  // With format 1 the file is taken as it stands. The empty list is returned although the photo
  // shows a face, which proves that the helper was not asked again.
  std::ofstream(file) << R"({"format":1,"faces":[]})";
  EXPECT_EQ(find_faces(*world.library, asset)->size(), 0u);
  EXPECT_EQ(world.starts(), 2);

  // Only the kind changes; id and path still belong to the photo with kept faces, and the call is
  // refused all the same.
  library::Asset video = asset;
  video.kind = library::Kind::video;
  EXPECT_EQ(find_faces(*world.library, video).error(),
            CoreError(error::InvalidEdit{"faces can only be found in a photo"}));
}

// The boxes are x, y, width and height, with areas 0.01, 0.06 and 0.06. The larger two come first
// in the order the helper gave them, and the small one moves from first to last. Their sides are
// the same two numbers swapped, so the products are exactly equal even in floating point.
TEST(Faces, EqualAreasKeepTheHelpersOrder) {
  testing::World world;
  world.fake_helper(
      R"(echo '{"faces":[{"bbox":[0,0,0.1,0.1]},{"bbox":[0.5,0,0.2,0.3]},{"bbox":[0,0.5,0.3,0.2]}]}')");
  library::Asset asset = world.add_photo("p", 64, 48);
  auto faces = find_faces(*world.library, asset);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 3u);
  // Each check reads a coordinate that tells its box from the others: x 0.5 for the second listed,
  // y 0.5 for the third, width 0.1 for the first.
  EXPECT_EQ(faces->at(0).bbox[0], 0.5f);
  EXPECT_EQ(faces->at(1).bbox[1], 0.5f);
  EXPECT_EQ(faces->at(2).bbox[2], 0.1f);
}

// A helper that lists four subjects in the order of their instances, areas 0.1, 0.4, 0.4,
// 0.2, and writes mask_<i>.png with the value 10 x i.
struct FourSubjects : ::testing::Test {
  testing::World world;
  // Declared after world because its initialiser adds the photo to that world's library.
  library::Asset asset = world.add_photo("p", 64, 48);
  void SetUp() override {
    for (int i = 1; i <= 4; ++i) {
      ASSERT_TRUE(image_io::save_png(world.file("mask_" + std::to_string(i) + ".png"),
                                     render::Mask(64, 48, static_cast<std::uint8_t>(10 * i))));
    }
    // The script copies the prepared masks into the folder it receives as its third argument, then
    // prints the answer. The star stays outside the quotes so that the shell expands it, and the
    // single quotes around the JSON protect its double quotes.
    world.fake_helper("cp '" + world.dir.path().string() + "'/mask_*.png \"$3\"/\necho '" +
                      R"({"subjects":[{"instance":1,"bbox":[0,0,0.1,0.1],"area":0.1},)"
                      R"({"instance":2,"bbox":[0,0,0.4,0.4],"area":0.4,"person":true},)"
                      R"({"instance":3,"bbox":[0,0,0.5,0.4],"area":0.4,"animal":true},)"
                      R"({"instance":4,"bbox":[0,0,0.2,0.2],"area":0.2,"labels":[{"id":"guitar","confidence":0.9}]}]})"
                      "'");
  }
  // One pixel is enough because each mask holds a single value. A file that cannot be read gives
  // 0, which none of the four masks uses.
  std::uint8_t mask_value(std::uint32_t index) {
    auto raster = image_io::read_picture(render_folder(*world.library, "p") /
                                         ("subject_" + std::to_string(index) + ".png"));
    return raster ? image_io::to_gray(*raster).values[0] : 0;
  }
};

TEST_F(FourSubjects, NumberedByAreaWithTheirMasksAndKeptAcrossCalls) {
  auto subjects = find_subjects(*world.library, "p");
  ASSERT_TRUE(subjects) << error::debug_text(subjects.error());
  ASSERT_EQ(subjects->size(), 4u);
  // Sorting by area puts the two 0.4 subjects first in the helper's order, then 0.2, then 0.1. The
  // kept files follow this new numbering, so subject_1.png holds the mask of instance 2, with
  // value 20.
  const std::uint8_t want_masks[] = {20, 30, 40, 10};  // instances 2, 3, 4, 1
  // The person and animal flags are enough without labels, a label with no Korean name is shown
  // unchanged, and a subject with neither flag nor label falls back to object.
  const char* want_labels[] = {"person", "animal", "guitar", "object"};
  const char* want_names[] = {"사람", "동물", "guitar", "물체"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(subjects->at(i).index, i + 1);
    EXPECT_EQ(subjects->at(i).label, want_labels[i]);
    EXPECT_EQ(subjects->at(i).name, want_names[i]);
    EXPECT_EQ(mask_value(i + 1), want_masks[i]);
  }
  EXPECT_EQ(world.starts(), 1);
  EXPECT_EQ(world.temp_folders_left(), 0);
  // The repeated call must give an equal list without another launch.
  EXPECT_EQ(*find_subjects(*world.library, "p"), *subjects);
  EXPECT_EQ(world.starts(), 1);

  // A list whose mask file is gone no longer counts as complete, so the helper runs again and the
  // missing mask returns with its value 30.
  fs::remove(render_folder(*world.library, "p") / "subject_2.png");
  EXPECT_EQ(*find_subjects(*world.library, "p"), *subjects);
  EXPECT_EQ(world.starts(), 2);
  EXPECT_EQ(mask_value(2), 30);
}

TEST(Subjects, EmptyListsAreKeptAndFailuresLeaveNoFolder) {
  testing::World world;
  world.add_photo("p", 64, 48);
  world.fake_helper(R"(echo '{"subjects":[]}')");
  EXPECT_EQ(find_subjects(*world.library, "p")->size(), 0u);
  // An empty list is a valid result and is kept like any other, so the second call does not launch
  // the helper.
  EXPECT_EQ(find_subjects(*world.library, "p")->size(), 0u);
  EXPECT_EQ(world.starts(), 1);

  world.add_photo("q", 64, 48);
  // The script prints an error answer and exits with 1. The caller must see the error made from
  // the code no_subject, and no temporary folder may remain.
  world.fake_helper(R"(echo '{"error":"no_subject","message":"none"}'; exit 1)");
  auto failed = find_subjects(*world.library, "q");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), answer_error("no_subject", std::nullopt));
  EXPECT_EQ(world.temp_folders_left(), 0);
  EXPECT_TRUE(find_subjects(*world.library, "nope").error().is<error::AssetNotFound>());
}

TEST(Subjects, KindsLabelsAndNames) {
  struct Case {
    const char* name;
    Found found;
    SubjectKind kind;
    const char* label;
    const char* korean;
  };
  auto labels = [](std::initializer_list<Label> l) { return std::vector<Label>(l); };
  // The cases fix the order of choice. A specific label such as dog wins over animal and grass,
  // while structure and wood_processed are passed over and leave object. The limit includes 0.3
  // itself: cat counts at 0.3 but not at 0.29. baby at 0.45 is passed over in favour of cup at
  // 0.4, so one limit does not serve all labels.
  const Case cases[] = {
      {"dog", {.labels = labels({{"dog", 0.62f}, {"animal", 0.55f}, {"grass", 0.4f}})},
       SubjectKind::animal, "dog", "강아지"},
      {"adult", {.person = true, .labels = labels({{"adult", 0.7f}, {"people", 0.4f}, {"shirt", 0.35f}})},
       SubjectKind::person, "adult", "사람"},
      {"vague", {.labels = labels({{"structure", 0.5f}, {"wood_processed", 0.4f}})},
       SubjectKind::object, "object", "물체"},
      {"bare", {}, SubjectKind::object, "object", "물체"},
      {"animal flag", {.animal = true}, SubjectKind::animal, "animal", "동물"},
      {"shirt and face", {.person = true, .labels = labels({{"shirt", 0.9f}, {"face", 0.8f}})},
       SubjectKind::person, "person", "사람"},
      {"cat at 0.3", {.labels = labels({{"cat", 0.3f}})}, SubjectKind::animal, "cat", "고양이"},
      {"cat at 0.29", {.labels = labels({{"cat", 0.29f}})}, SubjectKind::object, "object", "물체"},
      {"baby below 0.5", {.labels = labels({{"baby", 0.45f}, {"cup", 0.4f}})},
       SubjectKind::object, "cup", "컵"},
  };
  for (const Case& c : cases) {
    // Each case is described alone, so sorting by area plays no part and the result is at index 0.
    const Subject s = describe_subjects({c.found}).at(0);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.label, c.label) << c.name;
    EXPECT_EQ(s.name, c.korean) << c.name;
  }
}

}  // namespace
}  // namespace lumetto::vision

namespace lumetto::vision {
namespace {

TEST(Proxy, AVideoGetsItsFrameATenthOfTheWayIn) {
  testing::World world;
  const fs::path clip = world.file("clip.mp4");
  // One second of red followed by one second of blue makes a clip of 2 s, so the frame a tenth of
  // the way in, at 0.2 s, is red.
  const std::string make = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=red:s=96x64:d=1 -f lavfi "
                           "-i color=blue:s=96x64:d=1 -filter_complex concat=n=2 -pix_fmt yuv420p '" +
                           clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  world.add_photo("v", 96, 64, clip);
  // The asset was added as a photo, so its row is turned into a video with a length of 2000 ms
  // directly in the database and then read back.
  library::testing::sqlite3_tool(world.dir.path() / "data/library.db",
                                 "UPDATE assets SET kind = 'video', duration_ms = 2000 WHERE id = 'v';");
  auto asset = library::asset_where(*world.library, "v", library::Where::live);
  ASSERT_TRUE(asset);

  ::setenv("LUMETTO_FFMPEG_DIR", world.file("no-tools").c_str(), 1);
  // The tools folder does not exist, so no frame can be taken. The later success with /usr/bin
  // shows that this failure was not kept.
  auto missing = proxy_image(*world.library, *asset);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Video>());

  ::setenv("LUMETTO_FFMPEG_DIR", "/usr/bin", 1);
  auto proxy = proxy_image(*world.library, *asset);
  ::unsetenv("LUMETTO_FFMPEG_DIR");
  ASSERT_TRUE(proxy) << error::debug_text(proxy.error());
  EXPECT_EQ((*proxy)->width, 96u);
  EXPECT_EQ((*proxy)->height, 64u);
  // The pixel in the centre of the 96 x 64 frame: row 32, column 48, three bytes per pixel.
  const std::uint8_t* middle = (*proxy)->row(32) + 48 * 3;
  EXPECT_GT(middle[0], 200);  // red: 0.2 s in
  // The wide margins leave room for colour conversion and lossy compression, yet a blue frame
  // would fail both checks.
  EXPECT_LT(middle[2], 60);
  // Taking a frame from a video does not launch the vision helper.
  EXPECT_EQ(world.starts(), 0);
}

}  // namespace
}  // namespace lumetto::vision
