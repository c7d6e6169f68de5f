/*
 * Runs the Claude Code CLI as a child process for each chat turn and turns its output into a
 * ChatResponse or an error. Chat picks the prompt, has callArgs write the temporary config files
 * and build the shared flags, starts the idle clock and then launches the program. Without a
 * permission handler the prompt is an argument and runWithRetry may start the program twice; with
 * one, runControlOnce talks to it over stdin through ccproto::Conn. Both paths feed stdout to a
 * ClaudeCodeStreamReader and settle the outcome in claudeCodeCLIRunError. A resumed session the
 * program no longer knows is replaced once by a fresh one.
 */
#include "vesk/claude_code_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "vesk/claude_code_stream.h"
#include "vesk/crypto.h"
#include "vesk/duration.h"
#include "vesk/factory.h"
#include "vesk/files.h"
#include "vesk/provider_error.h"
#include "vesk/redact.h"
#include "vesk/runner.h"
#include "vesk/text.h"

extern char** environ;

namespace lumetto::vesk::llm {
namespace {

constexpr std::string_view kClaudeCodeKind = "claude-code-cli";

// Wraps a cause as a provider error of this client with the operation "request", so failures of
// the program itself carry the same labels.
Error request_error(Error cause) {
  ProviderError e;
  e.Provider = kClaudeCodeKind;
  e.Operation = "request";
  e.Cause = std::move(cause);
  return make_provider_error(std::move(e));
}

// The name is what stands before the first '=', so "A=b=c" gives "A". An entry without '=' or
// starting with one gives an empty name, which callers treat as no match.
std::string env_key(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == 0 || eq == std::string_view::npos) return {};
  return std::string(entry.substr(0, eq));
}

// The last matching entry wins: {"A=1", "A=2"} gives "2" for "A". An absent name and one set to
// nothing both give an empty string.
std::string lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    if (env_key(entry) == name) value = entry.substr(name.size() + 1);
  }
  return value;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : random_bytes(bytes)) {
    // High half first, so byte 0x4f becomes "4f" and n bytes become 2n characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Uses the error_code overload, which reports failures without throwing, because this runs as a
// cleanup step where nobody handles an error.
void remove_path(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Writes `bytes` to a new file created exclusively; the file is gone again on failure.
Status write_new_file(const std::string& path, std::string_view bytes, mode_t mode, const char* create_what,
                      const char* write_what, const char* close_what) {
  // O_EXCL makes the open fail when the name already exists, so an existing file is not
  // overwritten. The three *_what arguments are errorf formats, each with one %w for the system
  // error.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errorf(create_what, Error::make(errno_text(errno)));
  ::fchmod(fd, mode);  // the umask must not widen or narrow it
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal before it took anything is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close and unlink, since either may overwrite errno. A write of
      // zero bytes sets no errno, so EIO stands in for it.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return errorf(write_what, Error::make(errno_text(code)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can be the first call to report that data was not stored, so its failure also removes
  // the file.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return errorf(close_what, Error::make(errno_text(code)));
  }
  return {};
}

// One 0600 file "<prefix><random><suffix>" in the temporary folder.
Expected<claudeCodeArtefact> write_temp_file(std::string_view prefix, std::string_view suffix, std::string_view bytes) {
  // Eight random bytes give 16 hex characters, as in "/tmp/vesk-claude-mcp-" plus 16 characters
  // plus ".json". Should the name be taken, the exclusive create fails instead of reusing the
  // file.
  const std::string path = claudeCodeTempDir() + "/" + std::string(prefix) + random_hex(8) + std::string(suffix);
  if (Status s = write_new_file(path, bytes, 0600, "create temp file: %w", "write temp file: %w", "close temp file: %w")) {
    return fail(s);
  }
  // The undo step holds its own copy of the path, so it works after this function's locals are
  // gone.
  return claudeCodeArtefact{path, [path] { ::unlink(path.c_str()); }};
}

// An empty path tells callArgs to add no flag. The undo step is still callable, so callers need
// not test it.
claudeCodeArtefact nothing() { return {"", [] {}}; }

bool has_control(std::string_view text) {
  // The length 3 is given because the view would otherwise stop at the NUL and miss it. Carriage
  // return, newline and NUL are what counts here; a tab passes.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Compares after trimming and keeps the first occurrence in its place: {" a", "b", "a", ""}
// becomes {"a", "b"}.
std::vector<std::string> dedupe_trimmed(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const std::string& raw : rules) {
    std::string rule(trim(raw));
    if (rule.empty() || std::find(out.begin(), out.end(), rule) != out.end()) continue;
    out.push_back(std::move(rule));
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The shortest decimal form without an exponent.
std::string plain_decimal(double value) {
  // 512 characters leave room for the largest double, which has 309 digits before the point in
  // fixed form, and for the long run of zeros of the smallest ones.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

// The response a failed run keeps: what was spent and the session.
ChatResponse spent_only(const ChatResponse& r) {
  ChatResponse out;
  out.Usage = r.Usage;
  out.usage_by_model = r.usage_by_model;
  out.SessionID = r.SessionID;
  return out;
}

// The run's outcome from what the reader and the program gave; a failed run keeps
// only what was spent and the session.
ClaudeCodeStreamResult finishClaudeCodeCLIRun(const Context& ctx, std::chrono::nanoseconds idle,
                                              std::string_view stderr_text, const Error& read_error,
                                              const Error& exit_error, ChatResponse response) {
  ClaudeCodeStreamResult out;
  // The error is settled first because it decides how much of the response is kept. On success the
  // response passes through whole.
  out.Err = claudeCodeCLIRunError(ctx, idle, stderr_text, read_error, exit_error);
  out.Response = out.Err ? spent_only(response) : std::move(response);
  return out;
}

}  // namespace

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // environ ends with a null pointer. The test of e itself covers an environment that is null
  // altogether.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Expected<std::string> FindClaudeCodeCLIPath() {
  return findCLIPath(kClaudeCodeKind, "CLAUDE_CODE_CLI_PATH", "claude", "Claude Code");
}

// Blank settings get defaults here: "." for the folder, "sonnet" for the model and the process's
// own variables for the environment. The environment source is stored, not called, so each Chat
// sees the values of its moment.
ClaudeCodeCLIClient::ClaudeCodeCLIClient(std::string cli_path, std::string work_dir, std::string model,
                                         EnvironmentSource environment)
    : cliPath_(std::move(cli_path)),
      workDir_(trim(work_dir).empty() ? "." : std::string(trim(work_dir))),
      model_(trim(model).empty() ? "sonnet" : std::string(trim(model))),
      environment_(environment ? std::move(environment) : processEnvironment) {}

Expected<std::unique_ptr<ClaudeCodeCLIClient>> NewClaudeCodeCLIClient(std::string_view work_dir, std::string_view model,
                                                                      EnvironmentSource environment) {
  auto path = FindClaudeCodeCLIPath();
  if (!path) return fail(std::move(path).error());
  return std::make_unique<ClaudeCodeCLIClient>(*path, std::string(work_dir), std::string(model),
                                               std::move(environment));
}

// The match is exact after trimming, so " plan " gives "plan" while "Plan" falls back to "auto",
// as does an empty or unknown mode.
std::string resolveClaudeCodePermissionMode(std::string_view mode) {
  const std::string_view m = trim(mode);
  for (std::string_view known : {"auto", "plan", "default", "dontAsk", "acceptEdits", "bypassPermissions"}) {
    if (m == known) return std::string(m);
  }
  return "auto";
}

std::vector<std::string> ClaudeCodeCLIClient::sessionArgs(const std::string& session_id,
                                                          const ChatOptions& options) const {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                   resolveClaudeCodePermissionMode(options.ClaudeCodePermissionMode),
                                   "--model", model_, "--add-dir", workDir_};
  // Seeded with the folder already passed above and the turn's own working folder, so neither is
  // added again. With workDir_ "/a", WorkDir "/b" and AddDirs {"/a", "/b", "/c", "/c"}, one extra
  // "--add-dir /c" results.
  std::vector<std::string> seen = {workDir_, std::string(trim(options.WorkDir))};
  for (const std::string& raw : options.AddDirs) {
    const std::string dir(trim(raw));
    if (dir.empty() || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    args.insert(args.end(), {"--add-dir", dir});
  }
  // Resuming takes precedence: --no-session-persistence goes out just for a new session that the
  // caller does not want to keep.
  if (!session_id.empty()) {
    args.insert(args.end(), {"--resume", session_id});
  } else if (!options.PersistSession) {
    args.push_back("--no-session-persistence");
  }
  return args;
}

// The steps are moved out and the list emptied before the first one runs, so a second call does
// nothing. They run in the order they were added.
void claudeCodeCleanup::run() {
  auto undo = std::move(undo_);
  undo_.clear();
  for (auto& f : undo) f();
}

// Takes the first variable that names an existing folder. One that is unset, empty or points to
// something else is passed over, so the result may be "/tmp" even with both set.
std::string claudeCodeTempDir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const std::string dir = env(name);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return "/tmp";
}

// One bad rule rejects the whole list. The check runs on the untrimmed text, so a rule with a
// newline at its end is refused, not quietly trimmed.
Expected<std::vector<std::string>> normalizedClaudeCodeRules(const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    if (has_control(rule)) return fail(Error::make("rule contains a control character"));
  }
  return dedupe_trimmed(rules);
}

// Builds one JSON object keyed by trimmed server name. Servers without a name are left out, and of
// two with the same name the later one replaces the earlier.
Expected<claudeCodeArtefact> writeClaudeCodeMCPConfigFile(const std::vector<ClaudeCodeMCPServer>& servers) {
  JsonValue entries = JsonValue::object();
  for (const ClaudeCodeMCPServer& server : servers) {
    const std::string name(trim(server.Name));
    if (name.empty()) continue;
    JsonValue entry = JsonValue::object();
    // Compared in lower case, so " HTTP " counts as "http". Whatever is neither http nor sse, a
    // blank transport included, is written as a stdio server.
    const std::string transport = trim_lower(server.Transport);
    if (transport == "http" || transport == "sse") {
      entry["type"] = transport;
      if (!trim(server.URL).empty()) entry["url"] = std::string(trim(server.URL));
      for (const auto& [header, value] : server.Headers) {
        // Registered before the check, so the value is in the process-wide secret registry even
        // when it is refused. The error below names the header and the server but not the value.
        secrets::process_registry().Add(value);
        if (has_control(value) || has_control(header)) {
          return fail(errorf("%s: %w", "mcp config", errorf("header %q of server %q holds a control character", header, name)));
        }
      }
      if (!server.Headers.empty()) entry["headers"] = server.Headers;
    } else {
      entry["type"] = "stdio";
      if (!trim(server.Command).empty()) entry["command"] = std::string(trim(server.Command));
      if (!server.Args.empty()) entry["args"] = server.Args;
      if (!server.Env.empty()) entry["env"] = server.Env;
    }
    entries[name] = std::move(entry);
  }
  // With no named server there is no file, and so no --mcp-config flag.
  if (entries.empty()) return nothing();
  auto written = write_temp_file("vesk-claude-mcp-", ".json", encode_json(JsonValue{{"mcpServers", entries}}));
  if (!written) return fail(errorf("%s: %w", "mcp config", written.error()));
  return written;
}

Expected<claudeCodeArtefact> writeClaudeCodeSettingsFile(const std::vector<std::string>& deny,
                                                         const std::vector<std::string>& allow) {
  auto allowed = normalizedClaudeCodeRules(allow);
  if (!allowed) return fail(errorf("%s: %w", "settings", errorf("allow rules: %w", allowed.error())));
  const std::vector<std::string> denied = dedupe_trimmed(deny);
  // With both lists empty after trimming, no file is written. Otherwise just the lists that hold
  // something get a key under "permissions".
  if (allowed->empty() && denied.empty()) return nothing();
  JsonValue permissions = JsonValue::object();
  if (!denied.empty()) permissions["deny"] = denied;
  if (!allowed->empty()) permissions["allow"] = *allowed;
  auto written = write_temp_file("vesk-claude-settings-", ".json", encode_json(JsonValue{{"permissions", permissions}}));
  if (!written) return fail(errorf("%s: %w", "settings", written.error()));
  return written;
}

// Keeps a-z and 0-9, folds runs of separators into one dash and drops the rest. "My  Skill.v2!"
// becomes "my-skill-v2": the second space adds no dash and the "!" vanishes. The result holds no
// slash or dot, so it is a single path component, and it is empty when the name has no such letter
// or digit.
std::string claudeCodeSkillDirName(std::string_view name) {
  std::string out;
  for (char c : lower(trim(name))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if ((c == ' ' || c == '-' || c == '.' || c == '_') && !out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Lays out a plugin folder with .claude-plugin/plugin.json as manifest and one
// skills/<dir>/SKILL.md per kept skill. The choice of skills comes first, so nothing touches the
// disk when none remain.
Expected<claudeCodeArtefact> writeClaudeCodeSkillsPluginDir(const std::vector<ClaudeCodeSkill>& skills) {
  struct prepared {
    std::string dir, name, description, content;
  };
  std::vector<prepared> kept;
  for (const ClaudeCodeSkill& skill : skills) {
    const std::string name(trim(skill.Name));
    if (name.empty()) continue;
    std::string dir = claudeCodeSkillDirName(name);
    // Different names can end up with the same folder: "Web Search" and "web-search" both give
    // "web-search". The first one is kept and the later one skipped.
    if (dir.empty() || std::any_of(kept.begin(), kept.end(), [&](const prepared& p) { return p.dir == dir; })) continue;
    kept.push_back({std::move(dir), name, std::string(trim(skill.Description)), skill.Content});
  }
  if (kept.empty()) return nothing();
  auto failed = [](Error e) { return fail(errorf("%s: %w", "skills plugin", e)); };
  std::string root = claudeCodeTempDir() + "/vesk-claude-skills-XXXXXX";
  // mkdtemp replaces the six X in place, so root holds the real path from here on.
  if (!::mkdtemp(root.data())) return failed(errorf("create temp dir: %w", Error::make(errno_text(errno))));
  claudeCodeCleanup undo_on_failure;
  // Added as soon as the folder exists, so the error returns below leave no half-written tree
  // until dismiss() hands the folder over.
  undo_on_failure.add([root] { remove_path(root); });
  // mkdir's mode is reduced by the umask, so the chmod afterwards sets the full 0755.
  auto make_dir = [](const std::string& path) -> Status {
    if (::mkdir(path.c_str(), 0755) != 0) return Error::make(errno_text(errno));
    ::chmod(path.c_str(), 0755);
    return {};
  };
  if (Status s = make_dir(root + "/.claude-plugin")) return failed(errorf("mkdir manifest: %w", s));
  const JsonValue manifest = {{"name", "vesk-skills"},
                              {"version", "0.0.1"},
                              {"description", "VESK session skill catalog (ephemeral, regenerated per call)"}};
  if (Status s = write_new_file(root + "/.claude-plugin/plugin.json", encode_json(manifest), 0644, "write manifest: %w",
                                "write manifest: %w", "write manifest: %w")) {
    return failed(s);
  }
  if (Status s = make_dir(root + "/skills")) return failed(errorf("mkdir skill %q: %w", kept.front().dir, s));
  for (const prepared& p : kept) {
    const std::string dir = root + "/skills/" + p.dir;
    if (Status s = make_dir(dir)) return failed(errorf("mkdir skill %q: %w", p.dir, s));
    std::string text = "---\nname: " + p.name + "\n";
    if (!p.description.empty()) {
      std::string description = p.description;
      // The description is one line of the front matter; a newline inside it would start a new
      // field.
      std::replace(description.begin(), description.end(), '\n', ' ');
      text += "description: " + description + "\n";
    }
    text += "---\n\n" + p.content;
    if (p.content.empty() || p.content.back() != '\n') text += '\n';
    // %q fills in the folder now, while %% leaves a %w for write_new_file: folder "x" gives the
    // format write skill "x": %w. The folder name holds no percent sign, so it cannot disturb that
    // second formatting.
    const std::string what = format("write skill %q: %%w", p.dir);
    if (Status s = write_new_file(dir + "/SKILL.md", text, 0644, what.c_str(), what.c_str(), what.c_str())) {
      return failed(s);
    }
  }
  undo_on_failure.dismiss();  // kept: the turn's cleanup removes it
  return claudeCodeArtefact{root, [root] { remove_path(root); }};
}

Status appendClaudeCodeHarnessArgs(std::vector<std::string>& args, const std::optional<ClaudeCodeHarnessOptions>& harness) {
  if (!harness) return {};
  const ClaudeCodeHarnessOptions& h = *harness;
  // Checked before any flag is added. Zero is allowed and means that no limit flag is sent.
  if (h.MaxTurns < 0 || h.MaxBudgetUSD < 0) return Error::make("harness turn and budget limits must not be negative");
  if (h.SafeMode) args.push_back("--safe-mode");
  if (h.Restricted) args.push_back("--restricted");
  if (h.StrictMCP) args.push_back("--strict-mcp-config");
  if (h.DisableChrome) args.push_back("--no-chrome");
  // Tools that are set but empty still send --tools with an empty value, unlike AllowedTools,
  // where an empty list sends no flag.
  if (h.Tools) {
    auto tools = normalizedClaudeCodeRules(*h.Tools);
    if (!tools) return errorf("harness tools: %w", tools.error());
    args.insert(args.end(), {"--tools", join(*tools, ",")});
  }
  auto allowed = normalizedClaudeCodeRules(h.AllowedTools);
  if (!allowed) return errorf("harness allowed tools: %w", allowed.error());
  if (!allowed->empty()) args.insert(args.end(), {"--allowedTools", join(*allowed, ",")});
  if (h.MaxTurns > 0) args.insert(args.end(), {"--max-turns", std::to_string(h.MaxTurns)});
  // The budget goes out without an exponent: 0.00001 is written as "0.00001", not "1e-05".
  if (h.MaxBudgetUSD > 0) args.insert(args.end(), {"--max-budget-usd", plain_decimal(h.MaxBudgetUSD)});
  return {};
}

// Collects the flags that do not depend on the session, so Chat can build them once and use them
// for both runs when a resume fails. The cleanup travels with the arguments, since the files must
// exist while the program runs.
Expected<claudeCodeCallArgs> callArgs(const std::vector<ChatMessage>& messages, const ChatOptions& options) {
  claudeCodeCallArgs out;
  // Turns a written file into a flag with its path and takes over its undo step. An empty path
  // adds nothing, and a failure goes back to the caller at once.
  auto take = [&](Expected<claudeCodeArtefact> written, const char* flag) -> Status {
    if (!written) return written.error();
    if (written->path.empty()) return {};
    out.cleanup.add(std::move(written->undo));
    out.args.insert(out.args.end(), {flag, written->path});
    return {};
  };
  if (Status s = take(writeClaudeCodeMCPConfigFile(options.ClaudeCodeMCPServers), "--mcp-config")) return fail(s);
  if (Status s = take(writeClaudeCodeSkillsPluginDir(options.ClaudeCodeSkills), "--plugin-dir")) return fail(s);
  if (Status s = take(writeClaudeCodeSettingsFile(options.ClaudeCodePermissionDeny, options.ClaudeCodePermissionAllow),
                      "--settings")) {
    return fail(s);
  }
  if (Status s = appendClaudeCodeHarnessArgs(out.args, options.ClaudeCodeHarness)) return fail(s);
  out.args.insert(out.args.end(), {"--system-prompt", buildClaudeCodeCLISystemPrompt(messages)});
  return out;
}

// Writes the conversation as plain text, one block per message. A user message "hi" becomes
// "USER:" and "hi" on lines of their own, and tool calls follow as "- name arguments".
std::string buildClaudeCodeCLIPrompt(const std::vector<ChatMessage>& messages) {
  std::string out = "Continue the conversation below and respond to the latest user request.\n\n";
  for (const ChatMessage& m : messages) {
    const std::string role = trim_lower(m.Role);
    // System messages are left out here because buildClaudeCodeCLISystemPrompt sends them through
    // --system-prompt.
    if (role.empty() || role == "system") continue;
    out += upper(role) + ":\n";
    if (const std::string_view content = trim(m.Content); !content.empty()) {
      out += std::string(content) + "\n";
    }
    if (!m.ToolCalls.empty()) {
      out += "Tool calls:\n";
      for (const ToolCall& call : m.ToolCalls) {
        out += "- " + std::string(trim(call.Name));
        if (const std::string_view a = trim(call.Arguments); !a.empty()) out += " " + std::string(a);
        out += "\n";
      }
    }
    out += "\n";
  }
  return std::string(trim(out));
}

// Searches from the end and passes over blank user messages. An empty result means there is
// nothing to send, which Chat refuses when it resumes a session.
std::string extractLatestUserMessage(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (trim_lower(it->Role) == "user" && !trim(it->Content).empty()) return std::string(trim(it->Content));
  }
  return {};
}

// The three fixed lines come first, then the conversation's system messages in their order, with a
// blank line between parts.
std::string buildClaudeCodeCLISystemPrompt(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> parts = {
      "You are Claude Code running inside VESK.",
      "Ignore any tool-call JSON conventions from upstream prompts and use Claude Code's own local tools when useful.",
      "Return the final answer as plain text."};
  for (const ChatMessage& m : messages) {
    if (trim_lower(m.Role) == "system" && !trim(m.Content).empty()) parts.emplace_back(trim(m.Content));
  }
  return join(parts, "\n\n");
}

// Keeps just the listed names and those starting with "LC_", and drops the rest, including entries
// without a usable name. Kept entries stay unchanged and in order.
std::vector<std::string> claudeCodeHarnessBaseEnv(const std::vector<std::string>& env) {
  static const std::vector<std::string_view> kept = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "TMP", "TEMP", "LANG", "TERM", "COLORTERM",
      "NO_COLOR", "XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "__CF_USER_TEXT_ENCODING"};
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    const std::string key = env_key(entry);
    if (key.empty()) continue;
    if (key.starts_with("LC_") || std::find(kept.begin(), kept.end(), key) != kept.end()) out.push_back(entry);
  }
  return out;
}

// Adds each switch as "=1" only if the name is absent. An entry such as "DISABLE_TELEMETRY=0" is
// left as it is, so the caller's value stands.
std::vector<std::string> claudeCodeCLIEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  for (const char* key : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                          "DISABLE_ERROR_REPORTING"}) {
    const bool present = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return env_key(e) == key; });
    if (!present) out.push_back(std::string(key) + "=1");
  }
  return out;
}

// The order of the checks matters, because one failure can show up in several places. The deadline
// comes first, since a run cut short by it may also leave an exit or read error, which would hide
// the real cause.
Error claudeCodeCLIRunError(const Context& ctx, std::chrono::nanoseconds idle, std::string_view stderr_text,
                            const Error& read_error, const Error& exit_error) {
  const std::string_view stderr_trimmed = trim(stderr_text);
  if (ctx.cause().is(context_deadline_exceeded())) {
    return request_error(errorf("cli timed out: no output for %s", format_duration(idle)));
  }
  // Needs both a failed exit and the message, so the same words on stderr of a successful run mean
  // nothing. The error kind is what makes Chat start a fresh session.
  if (exit_error && stderr_trimmed.find("No conversation found") != std::string_view::npos) {
    return request_error(errorf("%w: %s", ErrUpstreamSessionNotFound(), stderr_trimmed));
  }
  if (read_error) return read_error;
  if (!exit_error) return {};
  if (!stderr_trimmed.empty()) return request_error(errorf("cli failed: %w: %s", exit_error, stderr_trimmed));
  return request_error(errorf("cli failed: %w", exit_error));
}

// One launch of the program with the prompt among its arguments. The caller's callbacks are
// wrapped so that *streamed becomes true as soon as text or a tool event appears, even when the
// caller has set no callback.
ClaudeCodeStreamResult ClaudeCodeCLIClient::runOnce(const Run& run, const ChatOptions& options, bool* streamed) const {
  ChatOptions watched = options;
  watched.OnDelta = [&](const std::string& text) {
    *streamed = true;
    if (options.OnDelta) options.OnDelta(text);
  };
  watched.OnProviderTool = [&](const ProviderToolEvent& event) {
    *streamed = true;
    if (options.OnProviderTool) options.OnProviderTool(event);
  };
  ClaudeCodeStreamHooks hooks;
  // Output from the program touches the turn's clock, whose idle limit would otherwise end the
  // run.
  hooks.Activity = [clock = run.clock] { clock->touch(); };
  ClaudeCodeStreamReader reader(watched, std::move(hooks));
  RunSpec spec{cliPath_, run.args, run.dir, run.env, std::nullopt, nullptr};
  auto ran = RunProgram(run.ctx, spec, [&](std::string_view chunk) { reader.Feed(chunk); });
  if (!ran) return {{}, request_error(errorf("start cli: %w", ran.error()))};
  ClaudeCodeStreamResult read = reader.Finish();
  return finishClaudeCodeCLIRun(run.ctx, run.idle, ran->StderrTail, read.Err, ran->ExitError, std::move(read.Response));
}

// A second run only when the first one failed without showing anything: a run that
// streamed text or ran a tool must not run its side effects twice.
ClaudeCodeStreamResult ClaudeCodeCLIClient::runWithRetry(const Run& run, const ChatOptions& options) const {
  bool streamed = false;
  ClaudeCodeStreamResult first = runOnce(run, options, &streamed);
  // An unknown session is not retried here, since the same arguments would fail again; Chat deals
  // with it by dropping the session. A context that is done would end a second run as well.
  if (!first.Err || run.ctx.done() || streamed || first.Err.is(ErrUpstreamSessionNotFound())) return first;
  return runOnce(run, options, &streamed);
}

// One launch with the prompt and the permission questions passing over stdin and stdout. This
// thread reads the program's output, a second one performs the opening exchange, and input, shared
// by both, is closed once the turn is over.
ClaudeCodeStreamResult ClaudeCodeCLIClient::runControlOnce(const Run& run, const std::string& prompt,
                                                           const ChatOptions& options) const {
  auto input = std::make_shared<process::SharedInput>();
  std::vector<std::string> env = run.env;
  env.push_back("CLAUDE_CODE_SDK_READS_SESSION_STATE=1");
  ccproto::Conn conn(
      [input](std::string_view line) -> Status {
        if (const int code = input->write(line)) return Error::make(errno_text(code));
        return {};
      },
      claudeCodeControlHandler(options.ClaudeCodePermissionHandler));

  Error setup_error;
  // The opening exchange needs its own thread: the answer to "initialize" arrives through
  // RunProgram and the reader's Dispatch on this one, so waiting for it here would block for good.
  std::thread setup([&] {
    auto initialized = conn.Request(run.ctx, {{"subtype", "initialize"}});
    if (!initialized) {
      // No user message will follow, so closing the input tells the program that nothing more is
      // coming.
      input->close();
      setup_error = errorf("initialize: %w", initialized.error());
      return;
    }
    if (Status s = conn.WriteUserMessage(prompt)) {
      input->close();
      setup_error = s;
    }
  });

  claudeCodeRunEnd end;
  ClaudeCodeStreamReader reader(options, {.Dispatch = [&conn](std::string_view line) { return conn.Dispatch(line); },
                                          .Observe = [&](const JsonValue& event) {
                                            // Stdin stays open after the prompt because permission
                                            // answers travel over it. It is closed when observe
                                            // reports the end of the run, not at the first result.
                                            if (end.observe(event)) input->close();
                                          },
                                          .Activity = [clock = run.clock] { clock->touch(); }});
  RunSpec spec{cliPath_, run.args, run.dir, env, std::nullopt, input};
  // A failed reading ends the turn: the program is let go at once.
  auto ran = RunProgram(run.ctx, spec, [&](std::string_view chunk) {
    if (!reader.Feed(chunk)) input->close();
  });
  // The order matters. conn.Close fails a Request that is still waiting because the program exited
  // without answering, and only then can the join return. After the join setup_error can be read
  // without a lock.
  input->close();
  conn.Close();
  setup.join();
  if (!ran) return {{}, request_error(errorf("start cli: %w", ran.error()))};
  ClaudeCodeStreamResult read = reader.Finish();
  // A refusal by the program is the real cause, so it is reported ahead of whatever the run's exit
  // shows. When the context has ended, the usual order of causes applies instead.
  if (setup_error && setup_error.find<ccproto::ResponseError>() && !run.ctx.done()) {
    return {{}, request_error(setup_error)};
  }
  ClaudeCodeStreamResult out =
      finishClaudeCodeCLIRun(run.ctx, run.idle, ran->StderrTail, read.Err, ran->ExitError, std::move(read.Response));
  // Other setup failures count just when the run itself looks clean, since a broken write is often
  // a consequence of the error already found.
  if (!out.Err && setup_error) {
    out.Err = request_error(setup_error);
    out.Response = spent_only(out.Response);
  }
  return out;
}

Expected<ChatResponse> ClaudeCodeCLIClient::Chat(const Context& ctx, const std::vector<ChatMessage>& messages,
                                                 const ChatOptions& options) {
  std::string resume(trim(options.ResumeSessionID));
  // A resumed session is sent the latest user text, a new one the whole conversation. The latter
  // begins with a fixed sentence, so the empty check below can fail just for a resume without user
  // text.
  const std::string prompt = resume.empty() ? buildClaudeCodeCLIPrompt(messages) : extractLatestUserMessage(messages);
  if (prompt.empty()) return fail(errorf("%s prompt is empty", kClaudeCodeKind));
  auto shared = callArgs(messages, options);
  if (!shared) return fail(std::move(shared).error());

  std::vector<std::string> env = environment_();
  // Read before the environment is reduced below, because CLAUDE_CODE_CLI_TIMEOUT is not among the
  // names claudeCodeHarnessBaseEnv keeps.
  const std::chrono::nanoseconds idle = parseClaudeCodeCLITimeout(lookup(env, "CLAUDE_CODE_CLI_TIMEOUT"));
  // Named members, not a structured binding: clang 14 cannot capture one in the lambdas below.
  auto turn_and_clock = newClaudeCodeTurnClock(ctx, idle);
  const Context& turn = turn_and_clock.first;
  const std::shared_ptr<claudeCodeTurnClock>& clock = turn_and_clock.second;
  // Stops the clock on each way out of Chat, the error returns included.
  struct StopClock {
    claudeCodeTurnClock& clock;
    ~StopClock() { clock.stop(); }
  } stop_clock{*clock};

  ChatOptions opts = options;
  if (opts.ClaudeCodePermissionHandler) opts.ClaudeCodePermissionHandler = clock->untimed(opts.ClaudeCodePermissionHandler);
  // The reduction comes before claudeCodeCLIEnv, since it would drop the switches that function
  // adds.
  if (opts.ClaudeCodeHarness && opts.ClaudeCodeHarness->IsolateEnvironment) env = claudeCodeHarnessBaseEnv(env);
  env = claudeCodeCLIEnv(env);
  const std::string dir = trim(opts.WorkDir).empty() ? workDir_ : std::string(trim(opts.WorkDir));

  // Launches the program for a given session and text, so the fallback below differs in those two
  // alone. A permission handler selects the stdin mode, where the text goes out as a user frame
  // instead of an argument.
  auto run_with = [&](const std::string& session, const std::string& text) {
    Run run{turn, sessionArgs(session, opts), dir, env, clock.get(), idle};
    run.args.insert(run.args.end(), shared->args.begin(), shared->args.end());
    if (opts.ClaudeCodePermissionHandler) {
      run.args.insert(run.args.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"});
      return runControlOnce(run, text, opts);
    }
    // "--" keeps a prompt that starts with "-" from reading as a flag.
    run.args.insert(run.args.end(), {"--", text});
    return runWithRetry(run, opts);
  };
  ClaudeCodeStreamResult result = run_with(resume, prompt);
  // The fresh session knows nothing of the earlier turns, so it gets the full conversation. resume
  // is cleared so that the cost and the session handling below treat the run as new.
  if (!resume.empty() && result.Err.is(ErrUpstreamSessionNotFound())) {
    resume.clear();
    result = run_with("", buildClaudeCodeCLIPrompt(messages));
  }
  ChatResponse& r = result.Response;
  // Computed before the error branch, so a failed run also reports its cost in the partial usage.
  r.Usage.CostUSD = claudeCodeSessionCosts().callCost(resume, r.SessionID, r.Usage.CostUSD);
  if (result.Err) {
    Error err = withPartialUsage(result.Err, r.Usage, r.usage_by_model);
    // The session id is attached to the error when the session was resumed or is to be kept.
    // Otherwise the program ran with --no-session-persistence and there is nothing to come back
    // to.
    if (!resume.empty() || opts.PersistSession) err = withUpstreamSession(err, r.SessionID);
    return fail(err);
  }
  return std::move(r);
}

// Adapts a permission handler to the control channel: decode the request, ask, encode the
// decision. An error returned at any step reaches the program as an error answer through
// Conn::serve.
ccproto::Handler claudeCodeControlHandler(ClaudeCodePermissionHandler handler) {
  return [handler = std::move(handler)](const Context& ctx, const std::string& subtype,
                                        const JsonValue& request) -> Expected<JsonValue> {
    if (subtype != "can_use_tool" || !handler) return fail(errorf("unsupported control request %q", subtype));
    auto decoded = decodeClaudeCodePermissionRequest(request);
    if (!decoded) return fail(errorf("decode can_use_tool: %w", decoded.error()));
    auto decision = handler(ctx, *decoded);
    if (!decision) return fail(std::move(decision).error());
    return encodeClaudeCodePermissionDecision(*decision, *decoded);
  };
}

Expected<ClaudeCodePermissionRequest> decodeClaudeCodePermissionRequest(const JsonValue& request) {
  if (!request.is_object()) return fail(Error::make(format("json: cannot unmarshal %s into a request object", request.type_name())));
  ClaudeCodePermissionRequest r;
  Decoder d;
  r.ToolName = d.text(request, "tool_name");
  r.ToolUseID = d.text(request, "tool_use_id");
  r.Title = d.text(request, "title");
  r.DisplayName = d.text(request, "display_name");
  r.Description = d.text(request, "description");
  r.DecisionReason = d.text(request, "decision_reason");
  r.DecisionReasonType = d.text(request, "decision_reason_type");
  r.BlockedPath = d.text(request, "blocked_path");
  r.AgentID = d.text(request, "agent_id");
  // Each suggestion is kept as its own JSON text, the form in which raw() in
  // encodeClaudeCodePermissionDecision can read UpdatedPermissions back.
  if (const JsonValue* suggestions = d.array(request, "permission_suggestions")) {
    for (const JsonValue& s : *suggestions) r.Suggestions.push_back(encode_json(s));
  }
  // The decoder is asked once, after all fields, so a member of the wrong type refuses the request
  // as a whole.
  if (d.error()) return fail(d.error());
  // Input may be any JSON value and is kept as text. Missing and null both leave it empty, which
  // the encoder later turns into an empty object.
  if (const JsonValue* input = member(request, "input"); input && !input->is_null()) r.Input = encode_json(*input);
  return r;
}

JsonValue encodeClaudeCodePermissionDecision(const ClaudeCodePermissionDecision& decision,
                                             const ClaudeCodePermissionRequest& request) {
  // Gives no value for blank text and for text that does not parse, so the callers below can fall
  // through to the next choice.
  auto raw = [](const std::string& text) -> std::optional<JsonValue> {
    if (trim(text).empty()) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    return *parsed;
  };
  if (decision.Allow) {
    JsonValue out = {{"behavior", "allow"}};
    // The handler's changed input comes first, then the original, then an empty object. With
    // UpdatedInput blank and Input {"a":1}, the program gets {"a":1} back.
    auto input = raw(decision.UpdatedInput);
    if (!input) input = raw(request.Input);
    out["updatedInput"] = input ? *input : JsonValue::object();
    if (!decision.UpdatedPermissions.empty()) {
      JsonValue list = JsonValue::array();
      for (const std::string& p : decision.UpdatedPermissions) {
        // Entries that do not parse are left out, and the list is sent even if none remain.
        if (auto v = raw(p)) list.push_back(*v);
      }
      out["updatedPermissions"] = list;
    }
    return out;
  }
  const std::string_view message = trim(decision.Message);
  // A denial carries a message in each case; a blank one is replaced by the default text.
  JsonValue out = {{"behavior", "deny"}, {"message", message.empty() ? "The user denied this tool call." : std::string(message)}};
  if (decision.Interrupt) out["interrupt"] = true;
  return out;
}

// Returns true when the run may end: a result was seen, no tracked task is open and the state, if
// one was reported, is idle. Take task_started for t1, then a result: false, as t1 is open. A
// task_notification for t1 clears it, and a change to idle then returns true.
bool claudeCodeRunEnd::observe(const JsonValue& event) {
  const JsonValue* type = member(event, "type");
  if (!type || !type->is_string()) return false;
  auto text = [&](std::string_view name) {
    const JsonValue* v = member(event, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (*type == "result") {
    resultSeen = true;
    // If the program has reported no state at all, the result is enough on its own once no task is
    // open.
    return (!stateSeen || state == "idle") && tasks.empty();
  }
  if (*type != "system") return false;
  const std::string subtype = text("subtype");
  const std::string task = text("task_id");
  auto untrack = [&] { tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end()); };
  if (subtype == "task_started") {
    const std::string kind = text("task_type");
    // Tracks just these two kinds of task, and each id once, so a repeated start event leaves one
    // entry.
    if (!task.empty() && (kind == "local_agent" || kind == "local_workflow") &&
        std::find(tasks.begin(), tasks.end(), task) == tasks.end()) {
      tasks.push_back(task);
    }
  } else if (subtype == "task_updated") {
    const JsonValue* patch = member(event, "patch");
    if (patch && patch->is_object()) {
      const JsonValue* status = member(*patch, "status");
      if (status && status->is_string()) {
        const std::string s = status->get<std::string>();
        // Other statuses leave the task open. untrack does nothing for an id that is not in the
        // list, so an end reported twice is harmless.
        if (s == "completed" || s == "failed" || s == "stopped" || s == "killed") untrack();
      }
    }
  } else if (subtype == "task_notification") {
    untrack();
  } else if (subtype == "session_state_changed") {
    stateSeen = true;
    state = text("state");
    // Covers the case where idle arrives after the result. An idle state before any result does
    // not end the run.
    return state == "idle" && resultSeen && tasks.empty();
  }
  return false;
}

}  // namespace lumetto::vesk::llm
