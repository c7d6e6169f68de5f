// Starts the MCP tool server of the CLI tests (fake_mcp.mjs, the official SDK):
// one tool "ping" behind a bearer token, every call captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_process.h"
#include "vesk/json.h"

namespace lumetto::vesk::testkit {

class FakeMCP {
 public:
  explicit FakeMCP(const std::string& token);
  ~FakeMCP();
  FakeMCP(const FakeMCP&) = delete;
  FakeMCP& operator=(const FakeMCP&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>/mcp"
  // {"tool", "arguments", "authorization"} per call, in order.
  std::vector<JsonValue> calls() const;

 private:
  std::string dir_;
  std::optional<process::ChildProcess> child_;
  std::string url_;
};

}  // namespace lumetto::vesk::testkit
