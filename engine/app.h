// The engine's dispatcher: one started engine per process, its JSON-RPC envelope and
// the nine methods, and the road of a notification to the host's callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/agent.h"
#include "vesk/context.h"
#include "vesk/json.h"

namespace lumetto::engine::engineapp {

// Where notifications go: the method and the payload's JSON text.
using NotifyFn = std::function<void(const std::string& method, const std::string& json)>;

// The raw params (null when absent) to the method's result value.
using Handler = std::function<vesk::Expected<vesk::Json>(const vesk::Context&, const vesk::JsonValue& params)>;

class App {
 public:
  // An empty folder fails with "the app's data folder is required".
  static vesk::Expected<std::shared_ptr<App>> Open(std::string home);

  const std::string& home() const { return home_; }
  // One request text to its reply text.
  std::string Handle(std::string_view request) const;
  // Encodes the payload and hands it on; dropped while no notifier is set.
  void Notify(const std::string& method, const vesk::Json& payload) const;
  void SetNotifier(NotifyFn notify);
  // The tool server of engine.configure: URL and token.
  std::pair<std::string, std::string> ToolServer() const;
  const std::shared_ptr<agent::Service>& agent() const { return agent_; }

  // What the closures given to the agent service share with the App: they may
  // outlive it, inside a run.
  struct Shared {
    mutable std::shared_mutex mutex;
    NotifyFn notify;
    std::string mcp_url;
    std::string mcp_token;
  };

 private:
  explicit App(std::string home) : home_(std::move(home)), shared_(std::make_shared<Shared>()) {}
  void withAgent(std::shared_ptr<provider::Source> providers);

  std::string home_;
  std::shared_ptr<Shared> shared_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::shared_ptr<agent::Service> agent_;
  std::shared_ptr<provider::Source> providers_;
};

// The reply for a request the engine cannot dispatch: code -32603 with `message` and
// the request's id, members in sorted order.
std::string error_envelope(std::string_view request, std::string_view message);

// The process's engine slot. Start: 0 started or already running, 1 failed.
int start_engine(const char* data_dir);
void stop_engine();
std::shared_ptr<App> started();
void set_callback(void (*callback)(const char* method, const char* params));

}  // namespace lumetto::engine::engineapp
