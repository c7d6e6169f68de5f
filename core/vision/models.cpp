#include "core/vision/models.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace lumetto::models {
namespace fs = std::filesystem;

namespace {

constexpr ModelSpec kModels[] = {
    {"lama", "지우기 모델", "LaMa.mlpackage", ""},
    {"depth-anything-v2-small", "깊이 모델", "DepthAnythingV2SmallF16.mlpackage", ""},
    {"realesrgan-x4", "크게 키우기 모델", "RealESRGAN_x4.mlpackage", ""},
};

}  // namespace

std::span<const ModelSpec> model_table() { return kModels; }

CoreResult<const ModelSpec*> model_spec(std::string_view name) {
  for (const ModelSpec& spec : kModels) {
    if (spec.name == name) return &spec;
  }
  return fail(error::InvalidEdit{"no model called " + std::string(name)});
}

fs::path store_root(const library::Library& library) {
  if (const char* root = std::getenv("LUMETTO_MODEL_STORE")) return root;
  return library.root() / "models";
}

CoreResult<std::optional<fs::path>> installed_model(const library::Library& library,
                                                    std::string_view name) {
  auto spec = model_spec(name);
  if (!spec) return fail(std::move(spec).error());
  const ModelSpec& s = **spec;
  if (s.revision.size() < 7) return std::optional<fs::path>();
  const fs::path dir =
      store_root(library) / (std::string(s.name) + "-" + std::string(s.revision.substr(0, 7)));
  std::string_view stem = s.package.substr(0, s.package.rfind(".mlpackage"));
  const fs::path compiled = dir / "compiled" / (std::string(stem) + ".mlmodelc");
  std::error_code ec;
  if (fs::exists(dir / ".done", ec) && fs::is_directory(compiled, ec)) {
    return std::optional<fs::path>(compiled);
  }
  return std::optional<fs::path>();
}

}  // namespace lumetto::models
