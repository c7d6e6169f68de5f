/*
 * Runs resolve_masks on a small library whose vision helper is a script with fixed answers. Most
 * tests hand a list of ops to the fixture's resolve and then check which masks are present, how
 * large they are and what values they hold. The count of helper starts and the files in the
 * photo's render folder show whether work was done or reused.
 */
#include "core/media/render_masks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/library/picture_file.h"
#include "core/vision/proxy.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;
using edit::EditOp;
using edit::Target;

EditOp local_on(Target target) {
  EditOp::Local local;
  local.target = std::move(target);
  return local;
}

// A helper with one subject (a person, value 200) and one face in the middle.
struct RenderMasksTest : ::testing::Test {
  vision::testing::World world;
  // `photo` and `folder` are initialised from `world`, so they must stay declared after it.
  Asset photo = world.add_photo("p", 64, 48);
  fs::path folder = vision::render_folder(*world.library, "p");

  void SetUp() override {
    // The script copies this file whenever it is asked for subjects, so it has to be written
    // before any resolve.
    ASSERT_TRUE(image_io::save_png(world.file("mask_1.png"), render::Mask(64, 48, 200)));
    // The first argument picks the answer. "portrait" reports no depth, so a test that needs a
    // depth map has to store one itself.
    world.fake_helper(
        "case \"$1\" in\n"
        "subjects) cp '" + world.file("mask_1.png").string() + "' \"$3\"/; echo '" +
        R"({"subjects":[{"instance":1,"bbox":[0.2,0.2,0.6,0.6],"area":0.5,"person":true}]})" +
        "';;\n"
        "faces) echo '{\"faces\":[{\"bbox\":[0.3,0.2,0.4,0.5]}]}';;\n"
        "portrait) echo '{\"depth\":false}';;\n"
        "esac");
  }
  // A failure is recorded and the empty value returned, so the calling test carries on to its own
  // checks. The default size is half the 64 by 48 photo.
  render::RenderMasks resolve(std::vector<EditOp> ops, std::uint32_t w = 32, std::uint32_t h = 24) {
    auto masks = resolve_masks(*world.library, photo, edit::Recipe{std::move(ops)}, w, h);
    EXPECT_TRUE(masks) << error::debug_text(masks.error());
    return masks ? std::move(*masks) : render::RenderMasks{};
  }
};

TEST_F(RenderMasksTest, OneLocalEntryPerOpAtTheMaskSizeInTheEditedFrame) {
  // The helper knows only subject 1, so the target with index 5 finds nothing and must still keep
  // its empty entry.
  auto masks = resolve({local_on(Target{Target::People{}}),
                        local_on(Target{Target::Subjects{{{.index = 5}}}}),
                        EditOp::Rotate{.quarter_turns = 1}});
  ASSERT_EQ(masks.local.size(), 2u);
  ASSERT_TRUE(masks.local[0]);
  EXPECT_EQ(masks.local[0]->width, 24u);  // turned a quarter
  EXPECT_EQ(masks.local[0]->height, 32u);
  EXPECT_FALSE(masks.local[1]);
  EXPECT_FALSE(masks.subject || masks.retouch || masks.depth || masks.person);
}

TEST_F(RenderMasksTest, RetouchOfUnmatchedFacesIsLeftOut) {
  auto matched = resolve({EditOp::Retouch{.smooth = 50}});
  ASSERT_TRUE(matched.retouch);
  // The face box is 0.4 wide, and the factor is the photo's 64 pixels, not the mask's 32.
  EXPECT_FLOAT_EQ(matched.retouch->face_width, 0.4f * 64);
  auto unmatched = resolve({EditOp::Retouch{
      .smooth = 50, .faces = std::vector<edit::SubjectRef>{{.index = 5}}}});
  EXPECT_FALSE(unmatched.retouch);
}

TEST_F(RenderMasksTest, PersonMaskOnlyForSofteningAboveZero) {
  resolve({EditOp::SkinSoften{.amount = 0}});
  EXPECT_FALSE(fs::exists(folder / "person_mask.png"));
  auto masks = resolve({EditOp::SkinSoften{.amount = 40}});
  ASSERT_TRUE(masks.person);
  EXPECT_TRUE(fs::exists(folder / "person_mask.png"));
  // Taken once the mask is stored, so an unchanged count after the next resolve shows that the
  // file was reused.
  const int starts = world.starts();
  resolve({EditOp::SkinSoften{.amount = 40}});
  EXPECT_EQ(world.starts(), starts);
}

TEST_F(RenderMasksTest, DepthFocusFallsBackToThePeople) {
  fs::create_directories(folder);
  ASSERT_TRUE(image_io::save_png(folder / "depth.png", render::Mask(64, 48, 128)));
  auto masks = resolve({EditOp::DepthBlur{.amount = 50}});
  ASSERT_TRUE(masks.depth);
  // Both sources have one value throughout, which scaling keeps: 128 can be traced to the stored
  // depth map and 200 to the person's mask.
  EXPECT_EQ(masks.depth->map, render::Mask(32, 24, 128));
  EXPECT_EQ(masks.depth->focus, render::Mask(32, 24, 200));
}

TEST_F(RenderMasksTest, VideosGetNoMasks) {
  Asset video = photo;
  video.kind = Kind::video;
  // For a photo this target would add an entry to `local`, so an empty list shows that the video
  // left early.
  auto masks = resolve_masks(*world.library, video,
                             edit::Recipe{{local_on(Target{Target::People{}})}}, 8, 8);
  ASSERT_TRUE(masks);
  EXPECT_TRUE(masks->local.empty());
  EXPECT_EQ(world.starts(), 0);
}

}  // namespace
}  // namespace lumetto::library
