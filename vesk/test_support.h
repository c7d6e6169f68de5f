// Helpers of the library's tests: environment changes undone at the end of a
// scope, a captured log, a private temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/json.h"
#include "vesk/log.h"
#include "vesk/types.h"

namespace lumetto::vesk::testing {

// A JSON text the test knows to be valid, parsed.
inline JsonValue json(std::string_view text) { return *parse_json(text); }
// A request body as the service receives it.
inline JsonValue body_of(const Json& body) { return *parse_json(encode_json(body)); }

inline llm::ChatMessage message(std::string role, std::string content, std::string tool_call_id = "") {
  llm::ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(tool_call_id);
  return m;
}

// A client's settings as the factory derives them, 30 s for a request.
inline llm::ClientConfig client_config(std::int64_t max_tokens = 0, std::string effort = "", std::int64_t budget = 0,
                                       std::string tier = "") {
  llm::ClientConfig c;
  c.HTTPTimeout = std::chrono::seconds(30);
  c.MaxTokens = max_tokens;
  c.ReasoningEffort = std::move(effort);
  c.ThinkingBudget = budget;
  c.ServiceTier = std::move(tier);
  return c;
}

class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class CapturedLog {
 public:
  CapturedLog() {
    previous_ = log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::set_sink(previous_); }
  std::vector<JsonValue> entries() const {
    std::lock_guard lock(mutex_);
    std::vector<JsonValue> out;
    for (const auto& line : lines_) out.push_back(*parse_json(line));
    return out;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Sink previous_;
};

class TempDir {
 public:
  TempDir() {
    std::string dir = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(dir.data())) path_ = dir;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An unsigned JWT whose claims hold the ChatGPT account id.
inline std::string jwt_with_account(const std::string& account) {
  // {"https://api.openai.com/auth":{"chatgpt_account_id":"<account>"}} in URL-safe Base64.
  const std::string claims = R"({"https://api.openai.com/auth":{"chatgpt_account_id":" )" + account + R"( "}})";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : claims) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return "eyJhbGciOiJub25lIn0." + out + ".sig";
}

}  // namespace lumetto::vesk::testing
