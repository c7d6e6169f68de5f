// Fixtures for tests of model jobs: the tiny test models and a fake model hub serving one.
#pragma once

#include <filesystem>
#include <string>

#include "core/http/testing/fake_server.h"
#include "core/vision/models.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::vision::testing {

// The tiny ONNX models of helpers/vision/make_test_models.py (<folder>/<name>/model.onnx),
// made once per build folder.
const std::filesystem::path& test_models();

// The model hub this build lays out from its packages, as a download base (a file:// URL).
std::string shipped_hub_base();

// A fake model hub on 127.0.0.1 serving one package, <Model>.mlpackage/model.onnx, holding
// the tiny test model `model`, and the store row of it under `name`. LUMETTO_MODEL_STORE
// points into the world's folder and LUMETTO_MODEL_BASE at the hub while it lives.
struct FakeHub {
  http::testing::FakeServer server;
  models::ModelSpec spec;
  FakeHub(const World& world, std::string name, const std::string& model);
  ~FakeHub();
};

}  // namespace lumetto::vision::testing
