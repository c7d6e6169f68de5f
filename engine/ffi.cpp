// The five C functions over the dispatcher. Nothing is thrown across them.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "engine/app.h"
#include "engine/lumetto_engine.h"

namespace {

using namespace lumetto::engine::engineapp;

std::string reply_to(std::string_view request) {
  std::shared_ptr<App> app = started();
  if (!app) return error_envelope(request, "the engine is not started");
  return app->Handle(request);
}

}  // namespace

extern "C" {

int LumettoEngineStart(const char* data_dir) {
  try {
    return start_engine(data_dir);
  } catch (...) {
    return 1;
  }
}

char* LumettoEngineCall(const char* request) {
  const std::string_view text = request ? request : "";
  std::string reply;
  try {
    reply = reply_to(text);
  } catch (const std::exception& e) {
    reply = error_envelope(text, e.what());
  }
  char* out = static_cast<char*>(std::malloc(reply.size() + 1));
  if (!out) std::abort();
  std::memcpy(out, reply.data(), reply.size());
  out[reply.size()] = '\0';
  return out;
}

void LumettoEngineFreeCString(char* text) { std::free(text); }

int LumettoEngineStop(void) {
  try {
    stop_engine();
  } catch (...) {
  }
  return 0;
}

void LumettoEngineSetNotifyCallback(LumettoNotifyCallback callback) { set_callback(callback); }

}  // extern "C"
