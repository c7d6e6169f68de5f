// Model runs: compiling a model folder, inpainting, model depth and tiled upscaling.
#include "helpers/vision/model_runs.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/xphoto.hpp>

#include "helpers/vision/detectors.h"
#include "helpers/vision/network.h"
#include "helpers/vision/subcommands.h"
#include "helpers/vision/utilities.h"

namespace lumetto::vision_helper {
namespace {

namespace fs = std::filesystem;

// Tiles overlap by kTile - kStep = 64 pixels, which is twice kMargin. Each of two neighbours gives
// up 32 pixels at their shared edge, so the kept parts meet exactly: the tile at 0 keeps up to
// 480, and the tile at 448 keeps from 480. Change one of the three and the others must follow, or
// gaps appear.
constexpr int kTile = 512;
constexpr int kStep = 448;
constexpr int kMargin = 32;
// The built-in depth engine: the scene's bottom row lies this near (the top is farthest),
// and the matte is feathered by this share of the picture's short side.
constexpr double kNearestGround = 0.6;
// Becomes the blur's sigma in pixels, with a floor of 1: a short side of 800 gives 8.
constexpr double kDepthFeather = 0.01;

// The inputs and outputs of each kind of model the jobs run.
struct Role {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
const std::vector<Role> kRoles = {
    {{"image", "mask"}, {"output"}},
    {{"image"}, {"depth"}},
    {{"input"}, {"activation_out"}},
    {{"image"}, {"image_embedding", "feats_s0", "feats_s1"}},
    {{"points", "labels"}, {"sparse_embeddings", "dense_embeddings"}},
    {{"image_embedding", "feats_s0", "feats_s1", "sparse_embedding", "dense_embedding"},
     {"scores", "low_res_masks"}},
};

// Only the presence of the names is tested, by exact match. Extra inputs or outputs don't
// disqualify a model, and shapes and types are not looked at here.
bool fits(const Model& model, const Role& role) {
  for (const std::string& name : role.inputs) {
    if (std::none_of(model.inputs.begin(), model.inputs.end(),
                     [&](const ModelInput& input) { return input.name == name; })) {
      return false;
    }
  }
  return std::all_of(role.outputs.begin(), role.outputs.end(),
                     [&](const std::string& name) { return hasOutput(model, name); });
}

std::string namesOf(const Model& model) {
  std::string text = "inputs";
  for (const ModelInput& input : model.inputs) text += " " + input.name;
  text += ", outputs";
  for (const std::string& output : model.outputs) text += " " + output;
  return text;
}

// "2" or "4", written as a decimal integer with an optional sign.
int scaleOf(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int scale = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scale);
  // The end pointer must reach the end of the text, or "2x" would pass as 2. The sign was stripped
  // above, so a leading minus has to be refused here.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      text[0] == '-') {
    return 0;
  }
  return scale == 2 || scale == 4 ? scale : 0;
}

}  // namespace

// Non-zero pixels of hole are the ones to fill, and hole must have the picture's size. An engine
// name not matched below ends up as the fast FSR variant.
cv::Mat fillHole(std::string_view engine, const cv::Mat& picture, const cv::Mat& hole) {
  if (engine == kFsrOrNavierStokes) {
    // The combined engine is settled by the hole's area: up to and including the budget it uses
    // fast FSR, beyond that Navier-Stokes.
    engine = cv::countNonZero(hole) <= kFsrFastBudget ? kFsrFast : kNavierStokes;
  }
  cv::Mat filled;
  if (engine == kTelea || engine == kNavierStokes) {
    cv::inpaint(picture, hole, filled, 5, engine == kTelea ? cv::INPAINT_TELEA : cv::INPAINT_NS);
    return filled;
  }
  // xphoto takes the opposite mask: non-zero where the picture is known.
  const cv::Mat known = hole == 0;
  if (engine == kShiftMap) {
    // Shift-map compares pixels in a space whose first channel is lightness.
    cv::Mat lab, labFilled;
    cv::cvtColor(picture, lab, cv::COLOR_BGR2Lab);
    cv::xphoto::inpaint(lab, known, labFilled, cv::xphoto::INPAINT_SHIFTMAP);
    cv::cvtColor(labFilled, filled, cv::COLOR_Lab2BGR);
  } else {
    cv::xphoto::inpaint(picture, known, filled,
                        engine == kFsrBest ? cv::xphoto::INPAINT_FSR_BEST
                                           : cv::xphoto::INPAINT_FSR_FAST);
  }
  // Puts the original pixels back wherever the picture was known. The trip through Lab and back
  // rounds values, so without this the untouched area could shift slightly.
  picture.copyTo(filled, known);
  return filled;
}

// Start positions of the tiles along one side. A length of 1000 gives 0, 448 and 488: the last
// tile is pulled back to end at the edge, so it stays full size and overlaps more. A length of 960
// gives 0 and 448 with no duplicate, and any length up to 512 gives just 0.
std::vector<int> origins(int length) {
  int last = length - std::min(length, kTile);
  std::vector<int> result;
  for (int origin = 0; origin <= last; origin += kStep) result.push_back(origin);
  if (result.back() != last) result.push_back(last);
  return result;
}

// Runs enlarge on overlapping tiles and pastes the middle of each into one 8-bit, three-channel
// canvas. The first tile that fails ends the whole job, and no partial picture is returned.
Outcome<cv::Mat> upscaleTiles(const cv::Mat& picture, int scale, const TileEnlarger& enlarge) {
  int tileWidth = std::min(picture.cols, kTile), tileHeight = std::min(picture.rows, kTile);
  cv::Mat canvas;
  try {
    canvas = cv::Mat::zeros(picture.rows * scale, picture.cols * scale, CV_8UC3);
  } catch (const cv::Exception&) {
    return Failure{"failed", "no memory for the bigger picture"};
  }
  for (int y : origins(picture.rows)) {
    for (int x : origins(picture.cols)) {
      cv::Rect place(x, y, tileWidth, tileHeight);
      // The tile is a view into the picture's own pixels, not a copy, so the enlarger must not
      // write to it.
      Outcome<cv::Mat> enlarged = enlarge(place, picture(place));
      if (!enlarged.ok()) return enlarged.failure();
      if (enlarged.value().empty()) return Failure{"failed", "the model gave no picture"};
      cv::Mat drawn;
      cv::Size size = place.size() * scale;
      // The model's own factor need not equal the requested one. If a 512 tile comes back as 2048
      // for scale 2, it is shrunk to 1024 with area averaging, which avoids aliasing; otherwise
      // cubic is used.
      bool smaller = enlarged.value().cols > size.width;
      cv::resize(enlarged.value(), drawn, size, 0, 0, smaller ? cv::INTER_AREA : cv::INTER_CUBIC);
      // Margins are cut only on sides that have a neighbour. At the picture's border no other tile
      // would cover the strip, and it would stay black.
      int left = x > 0 ? kMargin : 0;
      int right = x + tileWidth < picture.cols ? kMargin : 0;
      int top = y > 0 ? kMargin : 0;
      int bottom = y + tileHeight < picture.rows ? kMargin : 0;
      // In enlarged pixels, relative to the tile. For x = 448, scale 2 and a picture 1000 wide, it
      // starts at 64 and is 896 wide, landing on the canvas at 64 + 896 = 960, which is 480 in the
      // source.
      cv::Rect kept(left * scale, top * scale, (tileWidth - left - right) * scale,
                    (tileHeight - top - bottom) * scale);
      drawn(kept).copyTo(canvas(kept + cv::Point(x * scale, y * scale)));
    }
  }
  return canvas;
}

Reply compile(Arguments args) {
  fs::path package(args[0]);
  fs::path folder(args[1]);
  // A path with a trailing slash has an empty filename, so the stem is then taken from its parent
  // path: "a/b.x/" and "a/b.x" both give "b".
  std::string stem =
      package.filename().empty() ? package.parent_path().stem().string() : package.stem().string();
  fs::path destination = folder / (stem + ".mlmodelc");

  // Compiling here means loading the model and checking it fits one of the jobs.
  std::vector<std::string_view> engines = kFillEngines;
  engines.push_back(kGrabCut);
  engines.push_back(kMatteDepth);
  Outcome<Model> model = loadModel(args[0], engines);
  if (!model.ok()) return model.failure();
  // A model that names a built-in engine skips the role check, because its inputs and outputs play
  // no part in how it is run.
  if (model.value().engine.empty() &&
      std::none_of(kRoles.begin(), kRoles.end(),
                   [&](const Role& role) { return fits(model.value(), role); })) {
    return Failure{"failed", "the model fits none of the jobs (" + namesOf(model.value()) + ")"};
  }
  std::string file = model.value().engine.empty() ? "model.onnx" : "manifest.json";

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Failure{"failed", error.message()};
  // Built beside the destination, so the final move is one rename.
  std::string staging = (folder / ("." + stem + ".mlmodelc-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so from here on staging holds the real folder
  // name.
  if (mkdtemp(staging.data()) == nullptr) return Failure{"failed", "the model could not be staged"};
  // Every later failure goes through here so that no staging folder is left behind. Cleanup uses
  // its own error code, which keeps the original cause for the message.
  auto failed = [&](const std::error_code& cause) -> Reply {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Failure{"failed", cause.message()};
  };
  fs::copy_file(package / file, fs::path(staging) / file, error);
  if (error) return failed(error);
  // mkdtemp makes the folder accessible to its owner only; this opens it for others to read and
  // enter.
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) return failed(error);
  // A destination that is not there yet is the usual case, not a failure.
  const fs::file_status old = fs::symlink_status(destination, error);
  if (error && old.type() != fs::file_type::not_found) return failed(error);
  // The check after the removal reads this same variable, and the removal may be skipped, so a
  // leftover "not found" would be taken for a failure.
  error.clear();
  // A rename can't replace a folder that has content, so the old one goes first, and only once the
  // new one is fully staged.
  if (fs::exists(old)) fs::remove_all(destination, error);
  if (error) return failed(error);
  fs::rename(staging, destination, error);
  if (error) return failed(error);

  Answer answer;
  answer["done"] = true;
  answer["path"] = destination.string();
  return answer;
}

Reply inpaint(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Outcome<cv::Mat> mask = loadImage(args[1]);
  if (!mask.ok()) return mask.failure();
  Outcome<Model> model = loadModel(args[2], kFillEngines);
  if (!model.ok()) return model.failure();

  const cv::Mat& image = picture.value();
  cv::Mat filled;
  if (!model.value().engine.empty()) {
    cv::Mat gray, spot;
    cv::cvtColor(mask.value(), gray, cv::COLOR_BGR2GRAY);
    // The mask may differ in size from the picture. Nearest-neighbour sampling adds no in-between
    // greys, and the threshold then makes it binary: 127 is kept, 128 is filled.
    cv::resize(gray, spot, image.size(), 0, 0, cv::INTER_NEAREST);
    filled = fillHole(model.value().engine, image, spot > 127);
  } else {
    Outcome<cv::Mat> imageValue = feature(model.value(), "image", image);
    if (!imageValue.ok()) return imageValue.failure();
    Outcome<cv::Mat> maskValue = feature(model.value(), "mask", mask.value());
    if (!maskValue.ok()) return maskValue.failure();
    if (!hasOutput(model.value(), "output")) return Failure{"failed", "the model gave no picture"};
    auto result = predict(model.value(),
                          {{"image", imageValue.value()}, {"mask", maskValue.value()}}, {"output"});
    if (!result.ok()) return result.failure();
    cv::Mat output = colourPicture(result.value()[0]);
    if (output.empty()) return Failure{"failed", "the picture could not be made"};
    // The model may answer at its own size, so the result is brought back to the picture's.
    cv::resize(output, filled, image.size(), 0, 0, cv::INTER_CUBIC);
  }
  switch (writePng(filled, args[3])) {
    case Written::kDone:
      return Answer{{"done", true}};
    case Written::kNotMade:
      return Failure{"failed", "the picture could not be made"};
    case Written::kNotWritten:
      break;
  }
  return Failure{"failed", "the picture could not be written"};
}

cv::Mat featheredMatte(const cv::Mat& picture) {
  cv::Mat matte = subjectMatte(picture);
  const double feather = std::max(1.0, kDepthFeather * std::min(picture.cols, picture.rows));
  // An empty kernel size lets OpenCV derive it from sigma.
  cv::GaussianBlur(matte, matte, cv::Size(), feather);
  return matte;
}

// Larger values are nearer. The matte must be single-channel 32-bit float, as mul needs matching
// types, and is expected to run from 0 to 1.
cv::Mat matteDepth(const cv::Mat& matte) {
  cv::Mat prior(matte.rows, 1, CV_32F);
  for (int y = 0; y < matte.rows; ++y) {
    // Rises from 0 in the top row to 0.6 in the bottom one: with 101 rows, row 50 gets 0.3. The
    // max keeps a one-row picture from dividing by zero.
    prior.at<float>(y) = static_cast<float>(kNearestGround * y / std::max(1, matte.rows - 1));
  }
  prior = cv::repeat(prior, 1, matte.cols);
  // The matte pulls the ground value towards 1: ground 0.3 with matte 0.5 gives 0.3 + 0.7 * 0.5 =
  // 0.65, and a full matte gives 1 at any height.
  return prior + (1.0f - prior).mul(matte);
}

Reply depth(Arguments args) {
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  Outcome<Model> model = loadModel(args[1], {kMatteDepth});
  if (!model.ok()) return model.failure();
  if (model.value().engine == kMatteDepth) {
    if (!writeGray(matteDepth(featheredMatte(picture.value())), args[2])) {
      return Failure{"failed", "the depth could not be written"};
    }
    return Answer{{"done", true}};
  }
  Outcome<cv::Mat> image = feature(model.value(), "image", picture.value());
  if (!image.ok()) return image.failure();
  if (!hasOutput(model.value(), "depth")) return Failure{"failed", "the model gave no depth"};
  auto result = predict(model.value(), {{"image", image.value()}}, {"depth"});
  if (!result.ok()) return result.failure();
  cv::Mat map = floatMap(result.value()[0]);
  if (map.empty()) return Failure{"failed", "the model gave no depth"};
  cv::Mat stretched;
  // Linear interpolation doesn't overshoot, so stretching keeps the values within the range of the
  // normalized map.
  cv::resize(normalized(map), stretched, picture.value().size(), 0, 0, cv::INTER_LINEAR);
  if (!writeGray(stretched, args[2])) return Failure{"failed", "the depth could not be written"};
  return Answer{{"done", true}};
}

Reply upscale(Arguments args) {
  int scale = scaleOf(args[2]);
  if (scale == 0) return usageFailure();
  Outcome<cv::Mat> picture = loadImage(args[0]);
  if (!picture.ok()) return picture.failure();
  // Tested before the model is loaded or the canvas allocated. total() is a size_t and comes
  // first, so the product is not computed in int.
  if (picture.value().total() * scale * scale > kMaxPixels) {
    return Failure{"failed", "the bigger picture would pass the 512 MiB limit"};
  }
  Outcome<Model> model = loadModel(args[1]);
  if (!model.ok()) {
    return Failure{"file", "the model could not be loaded: " + model.failure().message};
  }
  // Checked once here, ahead of the tile loop, rather than failing on the first tile.
  if (!hasOutput(model.value(), "activation_out")) {
    return Failure{"failed", "the model gave no picture"};
  }
  Outcome<cv::Mat> bigger =
      upscaleTiles(picture.value(), scale, [&](const cv::Rect&, const cv::Mat& tile) {
        Outcome<cv::Mat> input = feature(model.value(), "input", tile);
        if (!input.ok()) return Outcome<cv::Mat>(input.failure());
        auto result = predict(model.value(), {{"input", input.value()}}, {"activation_out"});
        if (!result.ok()) return Outcome<cv::Mat>(result.failure());
        // An empty picture is passed on as it is; upscaleTiles turns it into a failure.
        return Outcome<cv::Mat>(colourPicture(result.value()[0]));
      });
  if (!bigger.ok()) return bigger.failure();
  switch (writePng(bigger.value(), args[3])) {
    case Written::kDone:
      return Answer{{"done", true}};
    case Written::kNotMade:
      return Failure{"failed", "the bigger picture could not be made"};
    case Written::kNotWritten:
      break;
  }
  return Failure{"failed", "the picture could not be written"};
}

}  // namespace lumetto::vision_helper
