// Which LLM client serves a run, and every failure as a reason code with a short
// Korean message for the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/types.h"

namespace lumetto::engine::provider {

// A failure meant for the user; as an error its text is `Message`.
struct Failure {
  std::string Reason;
  std::string Message;
};
vesk::Error as_error(Failure failure);
// The failure "provider_not_configured": what the user must set up first.
vesk::Error not_configured(std::string_view message);

// The `provider` member of agent.run. `WorkDir` never comes from JSON.
struct Request {
  std::string Kind;
  std::string Model;
  std::string Key;
  std::string WorkDir;
  std::string String() const { return Kind + "/" + Model; }  // never the key
};

using Factory =
    std::function<vesk::Expected<std::unique_ptr<vesk::llm::Client>>(const vesk::llm::ProviderOptions&)>;
// The pause before retrying after the given attempt.
using Wait = std::function<std::chrono::nanoseconds(int attempt)>;

// Wraps a client: Chat tries up to `tries` times on 429, 529 and 5xx, never after
// streamed text, pausing wait(attempt) between tries (a cancel ends the pause).
class Retrying : public vesk::llm::Client {
 public:
  Retrying(std::unique_ptr<vesk::llm::Client> inner, int tries, Wait wait)
      : inner_(std::move(inner)), tries_(tries), wait_(std::move(wait)) {}
  vesk::Expected<vesk::llm::ChatResponse> Chat(const vesk::Context& ctx,
                                               const std::vector<vesk::llm::ChatMessage>& messages,
                                               const vesk::llm::ChatOptions& options) override;

 private:
  std::unique_ptr<vesk::llm::Client> inner_;
  int tries_;
  Wait wait_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Where the Claude Code program is: found once, kept while it stays executable; a
// failed look is repeated no sooner than 5 s later.
class cliDetector {
 public:
  using Detect = std::function<std::string(const vesk::Context&)>;
  cliDetector(Detect detect, Clock now) : detect_(std::move(detect)), now_(std::move(now)) {}
  // Empty: not found. Callers wait for one detection (up to 8 s).
  std::string Path();
  // The next Path detects again at once.
  void Forget();

 private:
  Detect detect_;
  Clock now_;
  std::mutex mu_;
  std::string path_;
  std::optional<std::chrono::steady_clock::time_point> checked_;
};

// What detection reads of the process, apart so tests never change the environment.
struct Places {
  std::string PATH;
  std::string Home;   // $HOME, else the account's
  std::string Shell;  // trimmed $SHELL, else the account's, else /bin/sh
};
Places processPlaces();
std::string detectClaude(const vesk::Context& ctx, const Places& places);
// `<shell> -l -c "command -v claude"` within 5 s: the first line, trimmed; empty on failure.
std::string shellLookup(const vesk::Context& ctx, const Places& places);
bool isExecutable(const std::string& path);
// The CLI's environment: `folder` put in front of PATH unless PATH holds it already.
std::vector<std::string> withFolderOnPath(std::vector<std::string> env, const std::string& folder);

// The Codex model list of one home folder, kept 30 minutes.
class modelCache {
 public:
  explicit modelCache(Clock now) : now_(std::move(now)) {}
  std::optional<std::vector<std::string>> get(const std::string& home);
  void put(const std::string& home, std::vector<std::string> models);

 private:
  Clock now_;
  std::mutex mu_;
  std::string home_;
  std::vector<std::string> models_;
  std::chrono::steady_clock::time_point fetched_{};
};

// The Claude Code client narrowed to the app's photo tools, whatever the caller asks.
class lockedClaudeCode : public vesk::llm::Client {
 public:
  explicit lockedClaudeCode(std::unique_ptr<vesk::llm::Client> inner) : inner_(std::move(inner)) {}
  vesk::Expected<vesk::llm::ChatResponse> Chat(const vesk::Context& ctx,
                                               const std::vector<vesk::llm::ChatMessage>& messages,
                                               const vesk::llm::ChatOptions& options) override;

 private:
  std::unique_ptr<vesk::llm::Client> inner_;
};
vesk::Expected<vesk::llm::ClaudeCodePermissionDecision> onlyPhotoTools(
    const vesk::Context& ctx, const vesk::llm::ClaudeCodePermissionRequest& request);
std::vector<vesk::llm::ChatMessage> instructionsAsPrompt(const std::vector<vesk::llm::ChatMessage>& messages);

std::string defaultCodexHome();
// <home>/auth.json when it exists and is not a folder, else empty.
std::string codexAuthFile(const std::string& home);

struct LocalService {
  bool Ready = false;
  std::string Path;
};
// The result of provider.local.
struct Local {
  LocalService ClaudeCode;
  LocalService Codex;
};
vesk::Json to_json(const Local& local);

using FetchModels = std::function<vesk::Expected<std::vector<std::string>>(const vesk::Context&,
                                                                           const vesk::llm::ProviderOptions&)>;

struct Source {
  Factory factory;  // the library's NewProvider
  Wait wait;        // attempt x 2 s
  std::shared_ptr<cliDetector> cli;
  std::shared_ptr<modelCache> codexModels;
  std::function<std::string()> codexHome;  // defaultCodexHome
  FetchModels fetchModels;                 // the library's model lister

  // The client of a run; every error is a Failure.
  vesk::Expected<std::unique_ptr<vesk::llm::Client>> Client(const Request& request) const;
  // Which subscriptions are ready; `again` looks for the CLI anew.
  provider::Local Local(bool again) const;
  // The models of a subscription kind; every error is a Failure.
  vesk::Expected<std::vector<std::string>> Models(const vesk::Context& ctx, const std::string& kind) const;

  vesk::Expected<std::unique_ptr<vesk::llm::Client>> claudeCodeClient(const Request& request) const;
  vesk::Expected<std::unique_ptr<vesk::llm::Client>> codexClient(const Request& request) const;
  std::string codexDefault(const std::string& home) const;
};
Source New();

bool retryable(const vesk::Error& error);
Failure Classify(const vesk::Error& error);
// Classify, with the subscription kinds' sign-in failures told apart.
Failure ClassifyFor(std::string_view kind, const vesk::Error& error);
bool signInExpired(const vesk::Error& error);

}  // namespace lumetto::engine::provider
