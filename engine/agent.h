// The agent service: what a run is given, the transcript and the cached tool-server
// session shared by the runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/provider.h"
#include "engine/tools.h"
#include "engine/transcript.h"

namespace lumetto::engine::agent {

using Notifier = std::function<void(const std::string& method, const vesk::Json& payload)>;

struct Deps {
  std::shared_ptr<provider::Source> Providers;
  std::function<vesk::Expected<std::shared_ptr<tools::Session>>(const vesk::Context&)> Connect;
  std::function<std::pair<std::string, std::string>()> ToolServer;  // URL and token
  Notifier Notify;
  std::string Dir;  // <data folder>/chat
  int MaxToolCalls = 40;
};

// The params of agent.run.
struct RunRequest {
  std::string Text;
  std::string Viewing;
  std::vector<std::string> Picked;
  provider::Request Provider;
};

// Runs hold it by shared ownership, so stopping the engine never frees it under one.
class Service {
 public:
  Service(Deps deps, std::shared_ptr<Transcript> transcript);

  const Deps& deps() const { return deps_; }
  const std::shared_ptr<Transcript>& transcript() const { return transcript_; }

  // Starts a run and gives its id. The text and the client are checked first.
  vesk::Expected<std::string> Run(const vesk::Context& ctx, RunRequest request);
  // A new conversation: the transcript archived.
  vesk::Status Fresh();
  // Closes and forgets the cached session.
  void Close();
  // The cached session, or a new one through Connect (held under the lock while it opens).
  vesk::Expected<std::shared_ptr<tools::Session>> tools(const vesk::Context& ctx);

 private:
  Deps deps_;
  std::shared_ptr<Transcript> transcript_;
  std::mutex mutex_;
  std::shared_ptr<tools::Session> session_;
};

}  // namespace lumetto::engine::agent
