// Servers of the engine's tests: the real tool server (mcp_test_server) over a small
// library, and the SDK tool server script, each on 127.0.0.1 in a private folder.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/checkout.h"
#include "platform/process/child_process.h"
#include "vesk/factory.h"
#include "vesk/json.h"

namespace lumetto::engine::testing {

inline std::filesystem::path private_folder(const char* prefix) {
  std::string dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  return dir;
}

// A child that says one line first (within 30 s); killed and its folder removed at the end.
class LineServer {
 public:
  LineServer(process::Command command, std::filesystem::path folder) : folder_(std::move(folder)) {
    command.stdin_stream = process::Stream::Pipe;
    command.stderr_stream = process::Stream::Null;
    auto child = process::ChildProcess::start(command);
    if (!child) throw std::runtime_error("the server did not start: " + child.error().message);
    child_.emplace(std::move(*child));
    pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
    while (line_.find('\n') == std::string::npos) {
      if (::poll(&fd, 1, 30000) <= 0) throw std::runtime_error("the server said nothing");
      char buf[4096];
      const ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the server ended before its first line");
      line_.append(buf, static_cast<std::size_t>(n));
    }
    line_.resize(line_.find('\n'));
  }
  ~LineServer() {
    child_->kill_and_reap();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;
  const std::string& first_line() const { return line_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<process::ChildProcess> child_;
  std::string line_;
};

// mcp_test_server over two photos' rows; its URL and the token of mcp.json.
class RealToolServer {
 public:
  RealToolServer() : RealToolServer(private_folder("engine-mcp")) {}
  explicit RealToolServer(const std::filesystem::path& folder) : server_(command(folder), folder) {
    url_ = vesk::parse_json(server_.first_line())->at("url").get<std::string>();
    std::ifstream in(server_.folder() / "data" / "mcp.json");
    std::stringstream text;
    text << in.rdbuf();
    token_ = vesk::parse_json(text.str())->at("token").get<std::string>();
  }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

 private:
  static process::Command command(const std::filesystem::path& folder) {
    std::ofstream(folder / "fixture.json")
        << R"({"assets":[{"key":"a","path":"/photos/a.jpg","width":4000,"height":3000},)"
        << R"({"key":"b","path":"/photos/b.jpg","width":3000,"height":2000}]})";
    process::Command c;
    // Named as for the node suites (CTest sets it).
    const char* named = std::getenv("MCP_TEST_SERVER");
    if (!named || !*named) throw std::runtime_error("MCP_TEST_SERVER names the mcp_test_server program");
    c.program = named;
    c.args = {"--data-dir", (folder / "data").string(), "--export-dir", (folder / "export").string(), "--fixture",
              (folder / "fixture.json").string()};
    return c;
  }
  LineServer server_;
  std::string url_;
  std::string token_;
};

// The SDK server script (testdata/sdk_mcp.mjs): every HTTP request it got.
class SdkToolServer {
 public:
  SdkToolServer(const std::string& token, const std::string& mode)
      : SdkToolServer(private_folder("engine-sdk-mcp"), token, mode) {}
  SdkToolServer(const std::filesystem::path& folder, const std::string& token, const std::string& mode)
      : server_(command(folder, token, mode), folder) {}
  const std::string& url() const { return server_.first_line(); }
  std::vector<vesk::JsonValue> requests() const {
    std::vector<vesk::JsonValue> out;
    std::ifstream in(server_.folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = vesk::parse_json(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // The methods of the requests whose replies the client closed early.
  std::vector<std::string> dropped() const {
    std::vector<std::string> out;
    std::ifstream in(server_.folder() / "requests.jsonl.dropped");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static process::Command command(const std::filesystem::path& folder, const std::string& token,
                                  const std::string& mode) {
    auto node = vesk::llm::lookPathOrUserBin("node");
    if (!node) throw std::runtime_error("node not found");
    process::Command c;
    c.program = *node;
    c.args = {lumetto::checkout::source_dir() + "/engine/testdata/sdk_mcp.mjs", token,
              (folder / "requests.jsonl").string(), mode};
    c.working_dir = lumetto::checkout::source_dir();  // where node_modules is
    return c;
  }
  LineServer server_;
};

}  // namespace lumetto::engine::testing
