/*
 * Turns a model folder into a `Model` and runs it on pictures. An ONNX file is read twice from the
 * same bytes: a small protobuf walker collects the names and shapes of inputs and outputs, then
 * OpenCV builds the network. `feature` checks those shapes to make a fitting blob from a picture,
 * `predict` feeds such blobs in, and `colourPicture` or `floatMap` turns a result back into
 * pixels. A manifest fills in the engine name alone, so `feature` and `predict` need a model
 * loaded from model.onnx.
 */
#include "helpers/vision/network.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <set>

namespace lumetto::vision_helper {
namespace {

namespace fs = std::filesystem;

// Walks the fields of one protobuf message; enough to read the names and shapes of an
// ONNX graph without a protobuf library.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  // The next field: its number and, for length-delimited fields, its bytes; for varints,
  // its value. False at the end or on malformed bytes (then `broken` is set).
  bool next(int& number, std::string_view& bytes, uint64_t& value) {
    if (rest_.empty()) return false;
    uint64_t key = 0;
    if (!varint(key)) return fail();
    // A key packs the field number above three bits of wire type: 0x3A is field 7 of type 2, the
    // graph of a model file.
    number = static_cast<int>(key >> 3);
    bytes = {};
    value = 0;
    switch (key & 7) {
      case 0:
        return varint(value) || fail();
      case 1:
        return skip(8);
      case 2:
        // The length is checked against what is left after its own bytes; a longer one would make
        // remove_prefix run past the end.
        if (!varint(value) || value > rest_.size()) return fail();
        bytes = rest_.substr(0, value);
        rest_.remove_prefix(value);
        return true;
      case 5:
        return skip(4);
      default:
        return fail();
    }
  }

  bool broken = false;

 private:
  bool varint(uint64_t& value) {
    value = 0;
    // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The bound stops
    // after ten bytes, so a number that has not ended by then is malformed.
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t count) {
    if (rest_.size() < count) return fail();
    rest_.remove_prefix(count);
    return true;
  }
  bool fail() {
    broken = true;
    return false;
  }

  std::string_view rest_;
};

// Calls `each` with the bytes of every length-delimited field `wanted` of a message.
template <class Each>
bool forEach(std::string_view message, int wanted, Each each) {
  Fields fields(message);
  int number = 0;
  std::string_view bytes;
  uint64_t value = 0;
  // `each` has already run for the fields ahead of any damage when false comes back. Varint fields
  // of the wanted number reach it too, with empty bytes, which is how `valueInfo` reads a
  // dimension.
  while (fields.next(number, bytes, value)) {
    if (number == wanted) each(bytes, value);
  }
  return !fields.broken;
}

// ValueInfoProto: name (1), type (2) → tensor_type (1) → shape (2) → dim (1) → value (1).
ModelInput valueInfo(std::string_view bytes) {
  ModelInput input;
  forEach(bytes, 1, [&](std::string_view name, uint64_t) { input.name = name; });
  forEach(bytes, 2, [&](std::string_view type, uint64_t) {
    forEach(type, 1, [&](std::string_view tensor, uint64_t) {
      forEach(tensor, 2, [&](std::string_view shape, uint64_t) {
        forEach(shape, 1, [&](std::string_view dim, uint64_t) {
          // A dimension with a symbolic name or no value still adds a 0, so positions hold: batch,
          // 3, 224, 224 becomes {0, 3, 224, 224}.
          int size = 0;
          forEach(dim, 1, [&](std::string_view, uint64_t value) {
            size = value > 0 && value < (1u << 30) ? static_cast<int>(value) : 0;
          });
          input.shape.push_back(size);
        });
      });
    });
  });
  return input;
}

// ModelProto: graph (7) → initializer (5, name 8), input (11), output (12).
bool readNames(std::string_view file, Model& model) {
  bool found = false;
  bool whole = forEach(file, 7, [&](std::string_view graph, uint64_t) {
    found = true;
    // Networks may list their weights among the inputs as well. The names are gathered in a pass
    // of their own, so the filter below works whatever the order of the fields.
    std::set<std::string, std::less<>> constants;
    forEach(graph, 5, [&](std::string_view tensor, uint64_t) {
      forEach(tensor, 8, [&](std::string_view name, uint64_t) { constants.emplace(name); });
    });
    forEach(graph, 11, [&](std::string_view info, uint64_t) {
      ModelInput input = valueInfo(info);
      if (!constants.contains(input.name)) model.inputs.push_back(std::move(input));
    });
    forEach(graph, 12, [&](std::string_view info, uint64_t) {
      model.outputs.push_back(valueInfo(info).name);
    });
  });
  // An empty file walks to its end without damage, so `found` is needed to refuse it.
  return whole && found;
}

Outcome<Model> loadNetwork(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return Failure{"failed", "the network could not be read"};
  Model model;
  if (!readNames(bytes, model) || model.inputs.empty() || model.outputs.empty()) {
    return Failure{"failed", "the network file is not a usable ONNX model"};
  }
  try {
    model.net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  } catch (const cv::Exception& error) {
    return Failure{"failed", "the network could not be read: " + error.err};
  }
  if (model.net.empty()) return Failure{"failed", "the network could not be read"};
  return model;
}

Outcome<Model> loadEngine(const fs::path& file, const std::vector<std::string_view>& engines) {
  std::ifstream in(file, std::ios::binary);
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so fails
  // the test below.
  nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
  const auto engine = manifest.is_object() ? manifest.find("engine") : manifest.end();
  if (!manifest.is_object() || engine == manifest.end() || !engine->is_string()) {
    return Failure{"failed", "the manifest names no engine"};
  }
  std::string name = engine->get<std::string>();
  // An empty `engines`, the default of `loadModel`, refuses every manifest.
  if (std::find(engines.begin(), engines.end(), name) == engines.end()) {
    return Failure{"failed", "this job has no engine called " + name};
  }
  Model model;
  model.engine = name;
  return model;
}

}  // namespace

// model.onnx wins when both files are there. The error_code overloads keep an unreachable path
// from throwing; it counts as absent.
Outcome<Model> loadModel(const std::string& folder,
                         const std::vector<std::string_view>& engines) {
  std::error_code error;
  fs::path path(folder);
  if (!fs::is_directory(path, error)) return Failure{"failed", "no model folder at " + folder};
  if (fs::is_regular_file(path / "model.onnx", error)) return loadNetwork(path / "model.onnx");
  if (fs::is_regular_file(path / "manifest.json", error)) {
    return loadEngine(path / "manifest.json", engines);
  }
  return Failure{"failed", "the model folder holds neither model.onnx nor manifest.json"};
}

bool hasOutput(const Model& model, const std::string& name) {
  return std::find(model.outputs.begin(), model.outputs.end(), name) != model.outputs.end();
}

Outcome<cv::Mat> feature(const Model& model, const std::string& name, const cv::Mat& picture) {
  auto input = std::find_if(model.inputs.begin(), model.inputs.end(),
                            [&](const ModelInput& each) { return each.name == name; });
  // An image input is NCHW with one or three channels (or channels left open).
  if (input == model.inputs.end() || input->shape.size() != 4 ||
      (input->shape[1] != 0 && input->shape[1] != 1 && input->shape[1] != 3)) {
    return Failure{"failed", "the model takes no image called " + name};
  }
  // cv::Size takes width first, while NCHW has it last. With {1, 3, 0, 0} a 640 x 480 picture
  // gives a 1 x 3 x 480 x 640 blob.
  cv::Size size(input->shape[3] > 0 ? input->shape[3] : picture.cols,
                input->shape[2] > 0 ? input->shape[2] : picture.rows);
  cv::Mat source = picture;
  if (input->shape[1] == 1) cv::cvtColor(picture, source, cv::COLOR_BGR2GRAY);
  // Stretched to the input's size, aspect ratio not kept; RGB order.
  return cv::dnn::blobFromImage(source, 1.0 / 255, size, cv::Scalar(), true, false, CV_32F);
}

Outcome<std::vector<cv::Mat>> predict(Model& model,
                                      const std::vector<std::pair<std::string, cv::Mat>>& inputs,
                                      const std::vector<std::string>& outputs) {
  try {
    for (const auto& [name, value] : inputs) model.net.setInput(value, name);
    std::vector<cv::Mat> results;
    model.net.forward(results, std::vector<cv::String>(outputs.begin(), outputs.end()));
    if (results.size() != outputs.size()) return Failure{"failed", "the model gave no result"};
    return results;
  } catch (const cv::Exception& error) {
    return Failure{"failed", error.err};
  }
}

cv::Mat colourPicture(const cv::Mat& blob) {
  if (blob.dims != 4 || blob.type() != CV_32F || blob.size[0] < 1 ||
      (blob.size[1] != 3 && blob.size[1] != 1))
    return {};
  int height = blob.size[2], width = blob.size[3];
  std::vector<cv::Mat> planes;
  for (int channel = 0; channel < blob.size[1]; ++channel) {
    // Headers over the blob's own memory, first batch item only; merge just reads them, so the
    // const_cast changes nothing.
    planes.emplace_back(height, width, CV_32F, const_cast<float*>(blob.ptr<float>(0, channel)));
  }
  if (planes.size() == 1) planes.assign(3, planes[0]);
  std::swap(planes[0], planes[2]);  // RGB to BGR
  cv::Mat merged, picture;
  cv::merge(planes, merged);
  // Saturates: 1.2 becomes 306 and is stored as 255, a negative value as 0.
  merged.convertTo(picture, CV_8UC3, 255.0);
  return picture;
}

cv::Mat floatMap(const cv::Mat& blob) {
  if (blob.dims < 2 || blob.dims > 4 || blob.type() != CV_32F) return {};
  // The last two sizes are height and width whether the blob is HW, CHW or NCHW; the pointer to
  // its start selects the first channel.
  int height = blob.size[blob.dims - 2], width = blob.size[blob.dims - 1];
  cv::Mat map(height, width, CV_32F, const_cast<float*>(blob.ptr<float>()));
  // `map` only borrows the blob's memory; the copy lets the result outlive it.
  return map.clone();
}

}  // namespace lumetto::vision_helper
