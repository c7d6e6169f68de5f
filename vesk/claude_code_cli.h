// The "claude-code-cli" client: one run of the Claude Code program per turn, in
// print mode with stream-json output. The program runs its own tools and the MCP
// servers it is handed through temporary files that live as long as the turn; with
// a permission handler the turn runs in control mode over the program's stdin.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/ccproto.h"
#include "vesk/claude_code_stream.h"
#include "vesk/claude_code_turn.h"
#include "vesk/error.h"
#include "vesk/json.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

// "NAME=value" entries; the default is the process's own environment.
using EnvironmentSource = std::function<std::vector<std::string>()>;
std::vector<std::string> processEnvironment();

Expected<std::string> FindClaudeCodeCLIPath();

class ClaudeCodeCLIClient : public Client {
 public:
  ClaudeCodeCLIClient(std::string cli_path, std::string work_dir, std::string model,
                      EnvironmentSource environment = processEnvironment);
  Expected<ChatResponse> Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) override;

  std::vector<std::string> sessionArgs(const std::string& session_id, const ChatOptions& options) const;

 private:
  // What one run of the program needs besides its options.
  struct Run {
    Context ctx;  // the turn clock's
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> env;
    claudeCodeTurnClock* clock;
    std::chrono::nanoseconds idle;
  };
  ClaudeCodeStreamResult runOnce(const Run& run, const ChatOptions& options, bool* streamed) const;
  ClaudeCodeStreamResult runControlOnce(const Run& run, const std::string& prompt, const ChatOptions& options) const;
  ClaudeCodeStreamResult runWithRetry(const Run& run, const ChatOptions& options) const;

  std::string cliPath_;
  std::string workDir_;
  std::string model_;
  EnvironmentSource environment_;
};

Expected<std::unique_ptr<ClaudeCodeCLIClient>> NewClaudeCodeCLIClient(std::string_view work_dir,
                                                                      std::string_view model,
                                                                      EnvironmentSource environment = processEnvironment);

// The undo actions of a turn's temporary artefacts, run in the order written.
class claudeCodeCleanup {
 public:
  claudeCodeCleanup() = default;
  claudeCodeCleanup(claudeCodeCleanup&& other) noexcept : undo_(std::move(other.undo_)) {}
  ~claudeCodeCleanup() { run(); }
  void add(std::function<void()> undo) { undo_.push_back(std::move(undo)); }
  void run();
  void dismiss() { undo_.clear(); }

 private:
  std::vector<std::function<void()>> undo_;
};

// A written artefact: its path (empty when there was nothing to write) and how to remove it.
struct claudeCodeArtefact {
  std::string path;
  std::function<void()> undo;
};

struct claudeCodeCallArgs {
  std::vector<std::string> args;
  claudeCodeCleanup cleanup;
};
Expected<claudeCodeCallArgs> callArgs(const std::vector<ChatMessage>& messages, const ChatOptions& options);

// The folder the artefacts go to: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string claudeCodeTempDir();
Expected<claudeCodeArtefact> writeClaudeCodeMCPConfigFile(const std::vector<ClaudeCodeMCPServer>& servers);
Expected<claudeCodeArtefact> writeClaudeCodeSettingsFile(const std::vector<std::string>& deny,
                                                         const std::vector<std::string>& allow);
Expected<claudeCodeArtefact> writeClaudeCodeSkillsPluginDir(const std::vector<ClaudeCodeSkill>& skills);
std::string claudeCodeSkillDirName(std::string_view name);
Expected<std::vector<std::string>> normalizedClaudeCodeRules(const std::vector<std::string>& rules);
Status appendClaudeCodeHarnessArgs(std::vector<std::string>& args, const std::optional<ClaudeCodeHarnessOptions>& harness);
std::string resolveClaudeCodePermissionMode(std::string_view mode);

std::string buildClaudeCodeCLIPrompt(const std::vector<ChatMessage>& messages);
std::string extractLatestUserMessage(const std::vector<ChatMessage>& messages);
std::string buildClaudeCodeCLISystemPrompt(const std::vector<ChatMessage>& messages);

std::vector<std::string> claudeCodeHarnessBaseEnv(const std::vector<std::string>& env);
std::vector<std::string> claudeCodeCLIEnv(const std::vector<std::string>& env);

Error claudeCodeCLIRunError(const Context& ctx, std::chrono::nanoseconds idle, std::string_view stderr_text,
                            const Error& read_error, const Error& exit_error);

// The permission bridge of control mode.
ccproto::Handler claudeCodeControlHandler(ClaudeCodePermissionHandler handler);
Expected<ClaudeCodePermissionRequest> decodeClaudeCodePermissionRequest(const JsonValue& request);
JsonValue encodeClaudeCodePermissionDecision(const ClaudeCodePermissionDecision& decision,
                                             const ClaudeCodePermissionRequest& request);

// Decides when a control-mode turn is over, so that the program's stdin may close.
struct claudeCodeRunEnd {
  std::vector<std::string> tasks;
  std::string state;
  bool resultSeen = false;
  bool stateSeen = false;
  bool observe(const JsonValue& event);
};

}  // namespace lumetto::vesk::llm
