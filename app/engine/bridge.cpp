// Stand-in until the engine is linked: it starts, takes its configuration and answers every
// other request with "not available yet".
#include "app/engine/bridge.h"

namespace lumetto::engine {

EngineHandle::~EngineHandle() = default;

Result<void, std::string> start(std::shared_ptr<shell::AppHandle>, const std::filesystem::path&) {
  return {};
}

Result<nlohmann::json, std::string> call(std::string_view method, nlohmann::json) {
  if (method == "engine.configure") return nlohmann::json(nullptr);
  return fail(std::string("not available yet"));
}

ai_settings::Local local_providers(bool) { return {}; }

void on_notify(const char*, const char*) {}

}  // namespace lumetto::engine
