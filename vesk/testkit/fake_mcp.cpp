/*
 * Runs a Node tool server as a child process for a test and hands out its URL. The constructor
 * passes the token and the path of a call log as arguments, then blocks until the child prints its
 * URL as the first line. calls() reads the log again each time, so it shows what has been written
 * up to that moment.
 */
#include "vesk/testkit/fake_mcp.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/testing/checkout.h"
#include "vesk/factory.h"

namespace lumetto::vesk::testkit {

FakeMCP::FakeMCP(const std::string& token) {
  std::string dir = (std::filesystem::temp_directory_path() / "vesk-mcp-XXXXXX").string();
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  auto node = llm::lookPathOrUserBin("node");
  if (!node) throw std::runtime_error("node not found: " + node.error().text());
  process::Command command;
  command.program = *node;
  command.args = {lumetto::checkout::source_dir() + "/vesk/testkit/fake_mcp.mjs", token, dir_ + "/calls.jsonl"};
  command.working_dir = lumetto::checkout::source_dir();  // where node_modules is
  command.stdin_stream = process::Stream::Pipe;
  command.stderr_stream = process::Stream::Null;
  auto child = process::ChildProcess::start(command);
  if (!child) throw std::runtime_error("node did not start: " + child.error().message);
  child_.emplace(std::move(*child));
  std::string line;
  pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&fd, 1, 10000) <= 0) throw std::runtime_error("the MCP fake did not say its URL");
    char buf[128];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the MCP fake ended before saying its URL");
    // The URL may come in several pieces, so they are joined until a newline is there.
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts the newline and whatever was read after it.
  url_ = line.substr(0, line.find('\n'));
}

FakeMCP::~FakeMCP() {
  if (child_) child_->kill_and_reap();
  // With an error code given, remove_all reports a failure there and does not throw it out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<JsonValue> FakeMCP::calls() const {
  std::vector<JsonValue> out;
  std::ifstream in(dir_ + "/calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // An unparsable line is dropped; a log that does not exist yet gives an empty list.
    if (auto v = parse_json(line)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace lumetto::vesk::testkit
