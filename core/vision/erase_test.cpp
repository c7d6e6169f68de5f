// Erase end to end: a telea package installed from a fake model hub on 127.0.0.1, compiled and
// run by the real lumetto-vision.
#include "core/vision/erase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/edit/recipe_writer.h"
#include "core/http/testing/fake_server.h"
#include "core/library/assets.h"
#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::erase {
namespace {
namespace fs = std::filesystem;
using edit::Target;

constexpr std::string_view kManifest = R"({"engine":"telea"})";
constexpr std::uint8_t kGray = 128;

// The erasing model's row for the fake hub: one manifest naming the built-in telea engine.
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
  static library::testing::TempDir folder;
  return folder;
}

struct Erase : ::testing::Test {
  vision::testing::World world;

  static void SetUpTestSuite() {
    store_folder();  // made before the installer's world points TMPDIR into itself
    vision::testing::World installer;
    http::testing::FakeServer hub;
    models::ModelSpec spec = telea_spec();
    hub.route("GET", "/owner/telea/resolve/" + spec.revision + "/" + spec.files[0].path,
              [](const auto&) {
                http::testing::FakeReply reply;
                reply.body = std::string(kManifest);
                return reply;
              });
    ::setenv("LUMETTO_MODEL_STORE", store_folder().path().c_str(), 1);
    ::setenv("LUMETTO_MODEL_BASE", hub.base_url().c_str(), 1);
    ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
    auto installed = models::install_model(*installer.library, spec);
    ::unsetenv("LUMETTO_MODEL_BASE");
    ASSERT_TRUE(installed) << error::debug_text(installed.error());
    ASSERT_EQ(hub.requests().size(), 1u);
  }

  void SetUp() override {
    ::setenv("LUMETTO_MODEL_STORE", store_folder().path().c_str(), 1);
    ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LUMETTO_MODEL_STORE"); }

  // A gray PNG photo with black squares of side 5 centred at the given pixels.
  library::Asset photo(const std::string& id, std::uint32_t width, std::uint32_t height,
                       std::vector<std::array<std::uint32_t, 2>> dots) {
    render::RgbImage picture(width, height);
    std::fill(picture.pixels.begin(), picture.pixels.end(), kGray);
    for (const auto& [cx, cy] : dots) {
      for (std::uint32_t y = cy - 2; y <= cy + 2; ++y) {
        std::fill_n(picture.row(y) + (cx - 2) * 3, 15, 0);
      }
    }
    const fs::path path = world.file(id + ".png");
    EXPECT_TRUE(image_io::save_png(path, picture));
    return world.add_photo(id, width, height, path);
  }

  CoreResult<edit::ErasePatch> erase(const std::string& id, const Target& target,
                                     float spread = 25,
                                     std::vector<edit::EditOp> ops = {}) {
    return erase::erase(*world.library, id, ops, target, spread, telea_spec());
  }

  image_io::Raster patch_of(const std::string& id, const edit::ErasePatch& patch) {
    auto raster = image_io::decode_with_limits(patches_dir(world.library->root(), id) / patch.file);
    EXPECT_TRUE(raster);
    EXPECT_EQ(raster->layout, image_io::PixelLayout::Rgba8);
    return raster ? std::move(*raster) : image_io::Raster{};
  }
};

constexpr std::uint8_t kFill = 200;

// Stands in for the inpainting run where only the geometry is under test: fills the whole
// region with one colour at image.png's size.
constexpr std::string_view kSolidFill = R"(exec /usr/bin/python3 - "$@" <<'EOF'
import struct, sys, zlib
with open(sys.argv[2], 'rb') as f:
    head = f.read(24)
width, height = struct.unpack('>II', head[16:24])
rows = b''.join(b'\0' + bytes([200]) * (3 * width) for _ in range(height))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
with open(sys.argv[5], 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
print('{"done":true}')
EOF)";

// A brush dab of the given radius (fraction of the shorter side) at one point.
Target dab(float x, float y, float radius = 0.01f) {
  return Target{Target::Brush{{{{x, y}}}, radius}};
}

const std::uint8_t* pixel(const image_io::Raster& r, std::uint32_t x, std::uint32_t y) {
  return &r.data[(std::size_t{y} * r.width + x) * 4];
}

// Bounds of the patch's non-zero alpha.
Bounds alpha_bounds(const image_io::Raster& r) {
  render::Mask alpha(r.width, r.height);
  for (std::size_t i = 0; i < alpha.values.size(); ++i) alpha.values[i] = r.data[i * 4 + 3];
  return mask_bounds(alpha).value_or(Bounds{});
}

bool five_decimals(float v) {
  const double scaled = double(v) * 100000;
  return std::abs(scaled - std::round(scaled)) < 1e-2;
}

TEST_F(Erase, TheRegionIsASquareMovedInsideThePhotoAndCappedAt2048) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::array<std::uint32_t, 2> dot;
    Target target;
    edit::Rect rect;  // expected, as fractions
    std::uint32_t patch_width, patch_height;
  };
  const Case cases[] = {
      // A tiny spot still gets 64 pixels around it.
      {"middle", 200, 150, {100, 75}, dab(0.5f, 0.5f, 0.03f), {}, 64, 64},
      {"corner", 200, 150, {4, 4}, dab(0.02f, 0.0267f, 0.03f), {0, 0, 0.32f, 0.42667f}, 64, 64},
      // A photo lower than 64 keeps its own height.
      {"low", 200, 40, {190, 20}, dab(0.95f, 0.5f, 0.05f), {0.68f, 0, 0.32f, 1}, 64, 40},
      // The whole width of a wide photo, brought down to 2048 on its long side.
      {"wide", 2200, 100, {1100, 50},
       Target{Target::Brush{{{{0.01f, 0.5f}, {0.99f, 0.5f}}}, 0.02f}}, {0, 0, 1, 1}, 2048, 93},
  };
  world.fake_helper(std::string(kSolidFill));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    photo(c.name, c.width, c.height, {c.dot});
    auto patch = erase(c.name, c.target);
    ASSERT_TRUE(patch) << error::debug_text(patch.error());
    if (c.rect == edit::Rect{}) {
      // Centred on the spot, to the pixel.
      EXPECT_NEAR(patch->rect[0] * c.width + 32, c.dot[0], 1);
      EXPECT_NEAR(patch->rect[1] * c.height + 32, c.dot[1], 1);
      EXPECT_EQ(patch->rect[2], 0.32f);
      EXPECT_EQ(patch->rect[3], 0.42667f);
    } else {
      EXPECT_EQ(patch->rect, c.rect);
    }
    EXPECT_FALSE(patch->redrawn);
    for (float v : patch->rect) EXPECT_TRUE(five_decimals(v)) << v;
    EXPECT_TRUE(patch->file.ends_with(".png"));
    EXPECT_EQ(patch->file.size(), 40u);
    const image_io::Raster image = patch_of(c.name, *patch);
    EXPECT_EQ(image.width, c.patch_width);
    EXPECT_EQ(image.height, c.patch_height);
    // The spot is filled and fully covered by the alpha.
    const auto x = static_cast<std::uint32_t>(
        (c.dot[0] - patch->rect[0] * c.width) * c.patch_width / (patch->rect[2] * c.width));
    const auto y = static_cast<std::uint32_t>(
        (c.dot[1] - patch->rect[1] * c.height) * c.patch_height / (patch->rect[3] * c.height));
    EXPECT_EQ(pixel(image, x, y)[0], kFill);
    EXPECT_EQ(pixel(image, x, y)[3], 255);
    EXPECT_EQ(pixel(image, 0, c.patch_height - 1)[3], 0);
    // Written under a partial name and renamed: only the patch is in the folder.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(patches_dir(world.library->root(), c.name))) {
      EXPECT_EQ(entry.path().filename(), patch->file);
      ++files;
    }
    EXPECT_EQ(files, 1);
  }
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST_F(Erase, SpreadIsHeldTo0To100AndWidensTheMargin) {
  world.fake_helper(std::string(kSolidFill));
  photo("p", 500, 400, {{250, 200}});
  std::map<int, image_io::Raster> patches;
  std::map<int, edit::Rect> rects;
  for (int spread : {-5, 0, 100, 250}) {
    auto patch = erase("p", dab(0.5f, 0.5f), static_cast<float>(spread));
    ASSERT_TRUE(patch) << error::debug_text(patch.error());
    patches[spread] = patch_of("p", *patch);
    rects[spread] = patch->rect;
  }
  EXPECT_EQ(patches[-5].data, patches[0].data);
  EXPECT_EQ(rects[-5], rects[0]);
  EXPECT_EQ(patches[250].data, patches[100].data);
  EXPECT_EQ(rects[250], rects[100]);
  // 0.4 % of 400 is under the 2-pixel floor; 2 % is 8 pixels of growth on each side.
  const Bounds narrow = alpha_bounds(patches[0]), wide = alpha_bounds(patches[100]);
  EXPECT_GE(int(wide.width()) - int(narrow.width()), 12);
  EXPECT_GE(int(wide.height()) - int(narrow.height()), 12);
}

// The second run is the real helper's classical inpainting, as installed from the fake hub.
TEST_F(Erase, TheSecondErasureSeesTheFirst) {
  photo("p", 200, 150, {{90, 75}, {110, 75}});
  world.fake_helper(std::string(kSolidFill));
  auto first = erase("p", dab(0.45f, 0.5f, 0.03f));
  ASSERT_TRUE(first) << error::debug_text(first.error());
  const std::vector<edit::EditOp> shown{edit::EditOp{edit::EditOp::Erase{{*first}}}};
  ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
  auto second = erase("p", dab(0.55f, 0.5f, 0.03f), 25, shown);
  ASSERT_TRUE(second) << error::debug_text(second.error());
  const auto x = static_cast<std::uint32_t>(110 - second->rect[0] * 200);
  const auto y = static_cast<std::uint32_t>(75 - second->rect[1] * 150);
  const image_io::Raster image = patch_of("p", *second);
  // The black spot is filled from the gray around it ...
  EXPECT_EQ(pixel(image, x, y)[3], 255);
  EXPECT_NEAR(pixel(image, x, y)[0], kGray, 8);
  // ... and where the first black spot was, the photo it saw holds the first patch's fill.
  EXPECT_EQ(pixel(image, x - 20, y)[3], 0);
  EXPECT_EQ(pixel(image, x - 20, y)[0], kFill);
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST_F(Erase, FailuresInTheirOrderLeaveNoPatch) {
  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video"});
  photo("p", 120, 90, {{60, 45}});
  // An area whose cached mask is empty.
  const Target area{Target::Area{{{0.5f, 0.5f, 1}}, std::nullopt}};
  std::string key = local::target_key(area);
  std::replace(key.begin(), key.end(), ':', '_');
  fs::create_directories(world.library->renders_dir() / "p");
  ASSERT_TRUE(image_io::save_png(world.library->renders_dir() / "p" / (key + ".png"),
                                 render::Mask(30, 20)));
  models::ModelSpec absent = telea_spec();
  absent.revision = "fedcba9876543210fedcba9876543210fedcba98";
  absent.files[0].size = 216647386;
  struct Case {
    const char* id;
    Target target;
    const models::ModelSpec* model;
    std::string text;
  };
  const models::ModelSpec installed = telea_spec();
  const Case cases[] = {
      {"v", dab(0.5f, 0.5f), &absent, "invalid edit: only a photo can have things erased"},
      {"p", dab(0.5f, 0.5f), &absent,
       "invalid edit: the erasing model is not here yet (216 MB); fetch it first"},
      {"p", area, &installed, "invalid edit: nothing was picked to erase"},
      {"nobody", dab(0.5f, 0.5f), &installed, ""},
  };
  for (const Case& c : cases) {
    auto patch = erase::erase(*world.library, c.id, {}, c.target, 25, *c.model);
    ASSERT_FALSE(patch) << c.id;
    if (!c.text.empty()) {
      EXPECT_EQ(error::core_error_text(patch.error()), c.text);
    }
  }
  // On a fresh data folder the erasing model of the build's own table is not here yet; the
  // text gives the size of its package.
  std::uint64_t shipped = 0;
  for (const models::ModelFile& file : models::model_spec("lama").value()->files) shipped += file.size;
  EXPECT_EQ(error::core_error_text(erase::erase(*world.library, "p", {}, dab(0.5f, 0.5f), 25)
                                       .error()),
            "invalid edit: the erasing model is not here yet (" + std::to_string(shipped / 1000000) +
                " MB); fetch it first");

  // A photo without faces has no part to erase.
  world.fake_helper(R"(echo '{"faces":[]}')");
  EXPECT_EQ(error::core_error_text(erase("p", Target{Target::Faces{}}).error()),
            "invalid edit: the part to erase is not found in this photo");

  // What the helper's inpaint job answers.
  const fs::path tiny = world.file("tiny.png");
  ASSERT_TRUE(image_io::save_png(tiny, render::RgbImage(3, 3)));
  const std::pair<std::string, std::string> answers[] = {
      {R"(echo '{"done":false}')", "사진 분석은 macOS 14 이상에서만 돼요."},
      {R"(echo '{"error":"failed","message":"boom"}'; exit 1)",
       "invalid edit: 사진을 분석하지 못했어요: boom"},
      {R"(echo '{"done":true}')", ""},  // no filled.png
      {"cp '" + tiny.string() + R"(' "$5"; echo '{"done":true}')", ""},
  };
  for (const auto& [body, text] : answers) {
    world.fake_helper(body);
    auto patch = erase("p", dab(0.5f, 0.5f));
    ASSERT_FALSE(patch) << body;
    if (text.empty()) {
      EXPECT_TRUE(patch.error().is<ImageError>()) << error::debug_text(patch.error());
    } else {
      EXPECT_EQ(error::core_error_text(patch.error()), text);
    }
  }
  EXPECT_FALSE(fs::exists(patches_dir(world.library->root(), "p")));
  EXPECT_EQ(world.temp_folders_left(), 0);
}

TEST(EraseMasks, SpreadAndBounds) {
  render::Mask mask(20, 10);
  EXPECT_EQ(mask_bounds(mask), std::nullopt);
  EXPECT_EQ(spread_mask(mask, 3, 2), mask);
  mask.row(4)[7] = 1;
  mask.row(6)[12] = 200;
  EXPECT_EQ(mask_bounds(mask), (Bounds{7, 4, 13, 7}));
  // A faint value stays under the threshold; a strong one grows into a hard disc.
  const render::Mask grown = spread_mask(mask, 1, 0);
  EXPECT_EQ(grown.row(4)[7], 0);
  EXPECT_EQ(grown.row(6)[12], 255);
  const Bounds around = *mask_bounds(grown);
  EXPECT_LT(around.left, 12u);
  EXPECT_EQ(12 - around.left, around.right - 13);
  EXPECT_EQ(6 - around.top, around.bottom - 7);
  EXPECT_EQ(12 - around.left, 6 - around.top);
  EXPECT_EQ(patches_dir("/data", "a1"), fs::path("/data/patches/a1"));
  EXPECT_EQ(round5(1.0 / 3), 0.33333f);
  EXPECT_EQ(round5(2.0 / 3), 0.66667f);
  EXPECT_EQ(round5(63.0 / 64), 0.98438f);
}

}  // namespace
}  // namespace lumetto::erase
