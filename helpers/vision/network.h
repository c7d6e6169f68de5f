// Model folders of the model jobs. A folder holds either "model.onnx", an ONNX network run
// through OpenCV DNN, or "manifest.json" naming a built-in engine ({"engine":"grabcut"}).
// Image inputs and outputs of a network are NCHW 32-bit float blobs, RGB (or one gray
// channel) with values 0..1.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/vision/outcome.h"

namespace lumetto::vision_helper {

// One input as the network declares it; 0 stands for a size the network leaves open.
struct ModelInput {
  std::string name;
  std::vector<int> shape;
};

struct Model {
  std::string engine;  // the built-in engine; empty for a network
  cv::dnn::Net net;
  std::vector<ModelInput> inputs;
  std::vector<std::string> outputs;
};

// The built-in engines a manifest may name.
inline constexpr std::string_view kGrabCut = "grabcut";  // seeded GrabCut, for segment
// OpenCV's inpainting methods, for inpaint (see `fillHole`).
inline constexpr std::string_view kTelea = "telea";
inline constexpr std::string_view kNavierStokes = "navier-stokes";
inline constexpr std::string_view kFsrFast = "fsr-fast";
inline constexpr std::string_view kFsrBest = "fsr-best";
inline constexpr std::string_view kShiftMap = "shift-map";
// fsr-fast for a hole it fills in time, Navier-Stokes for a bigger one.
inline constexpr std::string_view kFsrOrNavierStokes = "fsr-or-navier-stokes";
inline const std::vector<std::string_view> kFillEngines = {
    kTelea, kNavierStokes, kShiftMap, kFsrFast, kFsrBest, kFsrOrNavierStokes};
inline constexpr std::string_view kMatteDepth = "matte-depth";  // subject matte and scene prior, for depth

// Loads a model folder; a manifest must name one of `engines`. The failure's message is the
// reason alone; callers give the code and the words around it.
Outcome<Model> loadModel(const std::string& folder,
                         const std::vector<std::string_view>& engines = {});

bool hasOutput(const Model& model, const std::string& name);

// The value of an image input made from an 8-bit BGR picture, stretched to the size the
// input asks for (the picture's own size when the input leaves it open), or the "failed"
// failure "the model takes no image called <name>".
Outcome<cv::Mat> feature(const Model& model, const std::string& name, const cv::Mat& picture);

// Runs the network on named inputs and gives the named outputs, or "failed" with the
// library's reason.
Outcome<std::vector<cv::Mat>> predict(Model& model,
                                      const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                      const std::vector<std::string>& outputs);

// An image output as a picture: 8-bit BGR for three channels, 32-bit float for one
// (the first channel of a map). Empty when the blob is no image.
cv::Mat colourPicture(const cv::Mat& blob);
cv::Mat floatMap(const cv::Mat& blob);

}  // namespace lumetto::vision_helper
