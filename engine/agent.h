// The agent service: one run at a time, each on a task of its own that drives the
// model and the tool calls (or hands the turn to the Claude Code CLI), numbering its
// notifications and keeping the transcript.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Token counts summed over every model call of a run.
struct Usage {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;
  void add(const vesk::llm::Usage& usage);
  friend bool operator==(const Usage&, const Usage&) = default;
};
vesk::Json to_json(const Usage& usage);

// The result of agent.status.
struct Status {
  bool Running = false;
  std::string RunID;
  std::string Text;
  std::string Tool;
  std::int64_t Seq = 0;
};
vesk::Json to_json(const Status& status);

// "[viewing: …] [picked: …]", or "[no photo open or picked]".
std::string scopeLine(const RunRequest& request);
// The fixed instructions, then the server's own when it gave any.
std::string systemPrompt(std::string_view instructions);
// One user message carrying the pictures the tool calls returned.
vesk::llm::ChatMessage previewMessage(const std::vector<tools::Image>& pictures);
// The `asset_id` text member of a JSON object, else empty.
std::string assetOf(std::string_view arguments);

struct RunState;

// Runs hold it by shared ownership, so stopping the engine never frees it under one.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(Deps deps, std::shared_ptr<Transcript> transcript);

  const Deps& deps() const { return deps_; }
  const std::shared_ptr<Transcript>& transcript() const { return transcript_; }

  // Starts a run and gives its id at once. The text and the client are checked
  // before the busy check; the run's context is detached from `ctx`.
  vesk::Expected<std::string> Run(const vesk::Context& ctx, RunRequest request);
  // True when `run_id` is the current run and its cancellation was asked for.
  bool Cancel(const std::string& run_id);
  agent::Status Status();
  // A new conversation: the transcript archived; refused while a run goes on.
  vesk::Status Fresh();
  // Closes and forgets the cached session; a run going on keeps its own.
  void Close();
  // The cached session, or a new one through Connect (held under the lock while it opens).
  vesk::Expected<std::shared_ptr<tools::Session>> tools(const vesk::Context& ctx);

 private:
  void task(const std::shared_ptr<RunState>& run, std::unique_ptr<vesk::llm::Client> client,
            const std::string& text, const RunRequest& request);
  void loop(RunState& run, vesk::llm::Client& client, const std::string& text, const RunRequest& request);
  void selfLoop(RunState& run, vesk::llm::Client& client, const std::string& text, const RunRequest& request);
  void emit(RunState& run, const std::string& method, vesk::Json payload);
  void dropSession(const std::shared_ptr<tools::Session>& session);

  Deps deps_;
  std::shared_ptr<Transcript> transcript_;
  std::mutex mutex_;
  std::shared_ptr<RunState> current_;
  std::shared_ptr<tools::Session> session_;
};

}  // namespace lumetto::engine::agent
