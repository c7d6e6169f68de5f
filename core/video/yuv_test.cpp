#include "core/video/yuv.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "platform/cpu/avx2.h"
#include "core/video/test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::video {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 64, kHeight = 48;

// Four flat quadrants of strong colours: every matrix and every chroma filter agree inside.
render::RgbImage quadrants() {
  render::RgbImage image(kWidth, kHeight);
  const std::uint8_t colours[4][3] = {{230, 30, 40}, {20, 200, 60}, {40, 60, 220}, {250, 240, 230}};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const auto& c = colours[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
      std::copy(c, c + 3, image.row(y) + 3 * x);
    }
  }
  return image;
}

// Raw bytes through /usr/bin/ffmpeg's swscale.
std::vector<std::uint8_t> ffmpeg_convert(const std::vector<std::uint8_t>& in, const char* in_format,
                                         const char* out_format, const std::string& filter) {
  test::TempDir dir;
  const fs::path in_path = dir.path() / "in.raw", out_path = dir.path() / "out.raw";
  std::ofstream(in_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  auto run = process::run(
      {.program = "/usr/bin/ffmpeg",
       .args = {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", in_format, "-s", "64x48", "-i",
                in_path.string(), "-vf", filter, "-f", "rawvideo", "-pix_fmt", out_format,
                out_path.string()}});
  EXPECT_TRUE(run && run->status.success());
  std::ifstream file(out_path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Luma at every pixel, chroma and RGB away from the quadrants' borders, where ffmpeg's
// chroma filters ring.
bool inside(std::uint32_t x, std::uint32_t y) {
  const auto far = [](std::uint32_t v, std::uint32_t side) {
    const std::uint32_t half = side / 2, margin = 8;
    return (v >= margin && v + margin < half) || (v >= half + margin && v + margin < side);
  };
  return far(x, kWidth) && far(y, kHeight);
}

// What ffprobe names a stream's colour space, and the matrix both renders ask the decoder for.
TEST(Yuv, TheDecodedMatrixFollowsTheSourceOnlyForBt601AndBt709) {
  const struct {
    const char* color_space;
    YuvMatrix matrix;
  } cases[] = {
      {"bt709", YuvMatrix::Bt709},     {"bt470bg", YuvMatrix::Bt601},
      {"smpte170m", YuvMatrix::Bt601}, {"", YuvMatrix::Bt601},
      {"unknown", YuvMatrix::Bt601},   {"fcc", YuvMatrix::Bt709},
      {"smpte240m", YuvMatrix::Bt709}, {"bt2020nc", YuvMatrix::Bt709},
      {"bt2020c", YuvMatrix::Bt709},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded_matrix(c.color_space), c.matrix) << "\"" << c.color_space << "\"";
  }
}

TEST(Yuv, Bt709AsFfmpegMakesIt) {
  const render::RgbImage rgb = quadrants();
  YuvImage ours(kWidth, kHeight);
  rgb_to_yuv709(rgb, ours);
  const std::vector<std::uint8_t> theirs =
      ffmpeg_convert(rgb.pixels, "rgb24", "yuv420p", "scale=out_color_matrix=bt709:out_range=tv");
  ASSERT_EQ(theirs.size(), ours.bytes.size());
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::size_t i = std::size_t{y} * kWidth + x;
      EXPECT_NEAR(ours.bytes[i], theirs[i], 1) << "Y at " << x << "," << y;
    }
  }
  const std::size_t plane = std::size_t{kWidth} * kHeight, quarter = plane / 4;
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
    for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
      if (!inside(2 * x, 2 * y)) continue;
      for (std::size_t p : {plane, plane + quarter}) {
        const std::size_t i = p + std::size_t{y} * (kWidth / 2) + x;
        EXPECT_NEAR(ours.bytes[i], theirs[i], 1) << "chroma at " << x << "," << y;
      }
    }
  }
}

TEST(Yuv, RgbAsFfmpegReadsIt) {
  const struct {
    YuvMatrix matrix;
    const char* name;
  } cases[] = {{YuvMatrix::Bt709, "bt709"}, {YuvMatrix::Bt601, "bt601"}};
  YuvImage yuv(kWidth, kHeight);
  rgb_to_yuv709(quadrants(), yuv);
  for (const auto& c : cases) {
    render::RgbImage ours(kWidth, kHeight);
    yuv_to_rgb(yuv, c.matrix, ours);
    const std::vector<std::uint8_t> theirs = ffmpeg_convert(
        yuv.bytes, "yuv420p", "rgb24",
        std::string("scale=in_color_matrix=") + c.name + ":in_range=tv");
    ASSERT_EQ(theirs.size(), ours.pixels.size());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (!inside(x, y)) continue;
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t i = (std::size_t{y} * kWidth + x) * 3 + k;
          // swscale itself strays by up to 3 with its flags; the matrices differ by ~17.
          EXPECT_NEAR(ours.pixels[i], theirs[i], 3) << c.name << " at " << x << "," << y;
        }
      }
    }
  }
  // Back from BT.709 the quadrants keep their colours within rounding.
  render::RgbImage back(kWidth, kHeight);
  yuv_to_rgb(yuv, YuvMatrix::Bt709, back);
  const render::RgbImage rgb = quadrants();
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i) {
    const std::size_t pixel = i / 3;
    if (!inside(pixel % kWidth, pixel / kWidth)) continue;
    EXPECT_NEAR(back.pixels[i], rgb.pixels[i], 2) << i;
  }
}

// Random bytes with the extremes every few bytes, so the clamps and the widest sums are met.
std::vector<std::uint8_t> edgy_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  const std::uint8_t edges[] = {0, 1, 15, 16, 127, 128, 235, 240, 254, 255};
  for (std::uint8_t& b : bytes) b = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng() % 256;
  return bytes;
}

// Columns 2c and 2c + 1 of each picture, with their chroma.
render::RgbImage rgb_column(const render::RgbImage& rgb, std::uint32_t c) {
  render::RgbImage out(2, rgb.height);
  for (std::uint32_t y = 0; y < rgb.height; ++y) std::copy_n(rgb.row(y) + 6 * c, 6, out.row(y));
  return out;
}
YuvImage yuv_column(const YuvImage& yuv, std::uint32_t c) {
  YuvImage out(2, yuv.height);
  const std::size_t plane = std::size_t{yuv.width} * yuv.height, half = yuv.width / 2;
  for (std::uint32_t y = 0; y < yuv.height; ++y) {
    std::copy_n(yuv.bytes.begin() + y * yuv.width + 2 * c, 2, out.bytes.begin() + 2 * y);
  }
  for (std::uint32_t y = 0; y < yuv.height / 2; ++y) {
    for (std::size_t p = 0; p < 2; ++p) {
      out.bytes[2 * yuv.height + p * (yuv.height / 2) + y] =
          yuv.bytes[plane + p * plane / 4 + y * half + c];
    }
  }
  return out;
}

// Widths below the vector loops' reach, at it, and past it with tails of every parity. Each
// conversion on the machine's own paths equals the portable one, and each column pair of it
// equals that column pair converted alone, which only the scalar loops see.
TEST(Yuv, VectorAndScalarLoopsGiveTheSameBytes) {
  unsigned seed = 0;
  const std::uint32_t height = 6;
  for (std::uint32_t width : {2u, 16u, 18u, 20u, 34u, 36u, 50u, 66u}) {
    render::RgbImage rgb(width, height);
    rgb.pixels = edgy_bytes(rgb.pixels.size(), ++seed);
    YuvImage yuv(width, height);
    yuv.bytes = edgy_bytes(yuv.bytes.size(), ++seed);

    const auto to_yuv = [](const render::RgbImage& in) {
      YuvImage out(in.width, in.height);
      rgb_to_yuv709(in, out);
      return out;
    };
    const YuvImage made = to_yuv(rgb);
    {
      cpu::PortablePaths portable;
      EXPECT_EQ(made.bytes, to_yuv(rgb).bytes) << width;
    }
    for (std::uint32_t c = 0; c < width / 2; ++c) {
      ASSERT_EQ(yuv_column(made, c).bytes, to_yuv(rgb_column(rgb, c)).bytes) << width << " " << c;
    }

    for (YuvMatrix matrix : {YuvMatrix::Bt601, YuvMatrix::Bt709}) {
      const auto to_rgb = [matrix](const YuvImage& in) {
        render::RgbImage out(in.width, in.height);
        yuv_to_rgb(in, matrix, out);
        return out;
      };
      const render::RgbImage read = to_rgb(yuv);
      {
        cpu::PortablePaths portable;
        EXPECT_EQ(read, to_rgb(yuv)) << width;
      }
      for (std::uint32_t c = 0; c < width / 2; ++c) {
        ASSERT_EQ(rgb_column(read, c), to_rgb(yuv_column(yuv, c))) << width << " " << c;
      }
      // Two rows at a time through RGB gives what the two whole-frame passes give.
      for (bool portable_only : {false, true}) {
        std::optional<cpu::PortablePaths> portable;
        if (portable_only) portable.emplace();
        YuvImage straight(width, height);
        yuv_to_yuv709(yuv, matrix, straight);
        EXPECT_EQ(straight.bytes, to_yuv(read).bytes) << width << " " << portable_only;
      }
    }
  }
}

}  // namespace
}  // namespace lumetto::video
