// Starts the fake LLM services (fake_llm.mjs) for a test: a script of replies
// per route, every request captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_process.h"
#include "vesk/json.h"

namespace lumetto::vesk::testkit {

struct CapturedRequest {
  std::string method;
  std::string path;
  std::string query;
  JsonValue headers;  // names in lower case
  std::string body;
};

class FakeLLM {
 public:
  // `routes`: {"POST /oauth/token": [reply, ...], ...} as fake_llm.mjs reads it.
  explicit FakeLLM(const JsonValue& routes);
  ~FakeLLM();
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<CapturedRequest> requests() const;
  // The paths of the replies the client closed before their end.
  std::vector<std::string> closed() const;

 private:
  std::string dir_;
  std::optional<process::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace lumetto::vesk::testkit
