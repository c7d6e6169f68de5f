#include "vesk/testkit/fake_llm.h"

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
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

FakeLLM::FakeLLM(const JsonValue& routes) {
  // mkdtemp writes the final name over the six X in place, so it needs a mutable string of its
  // own.
  std::string dir = (std::filesystem::temp_directory_path() / "vesk-fake-XXXXXX").string();
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  JsonValue script = {{"capture", dir_ + "/capture.jsonl"}, {"routes", routes}};
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child starts.
  std::ofstream(dir_ + "/script.json") << encode_json(script);

  auto node = llm::lookPathOrUserBin("node");
  if (!node) throw std::runtime_error("node not found: " + node.error().text());
  process::Command command;
  command.program = *node;
  command.args = {lumetto::checkout::source_dir() + "/vesk/testkit/fake_llm.mjs", dir_ + "/script.json"};
  command.stdin_stream = process::Stream::Pipe;
  command.stderr_stream = process::Stream::Null;
  auto child = process::ChildProcess::start(command);
  if (!child) throw std::runtime_error("node did not start: " + child.error().message);
  child_.emplace(std::move(*child));

  // The first line is the port; wait at most 10 s for it.
  std::string line;
  pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&fd, 1, 10000) <= 0) throw std::runtime_error("the fake did not say its port");
    char buf[64];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the fake ended before saying its port");
    // A read may bring only part of the line: "80" and then "81\n" join to port 8081.
    line.append(buf, static_cast<std::size_t>(n));
  }
  port_ = std::stoi(line);
}

FakeLLM::~FakeLLM() {
  // The child goes first, so that it cannot write into the directory while it is being removed.
  if (child_) child_->kill_and_reap();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeLLM::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<CapturedRequest> FakeLLM::requests() const {
  std::vector<CapturedRequest> out;
  std::istringstream lines(read_all(dir_ + "/capture.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto value = parse_json(line);
    // A line that does not parse, such as one only half written so far, is skipped; records with
    // "closed" are left to closed().
    if (!value || value->contains("closed")) continue;
    CapturedRequest r;
    r.method = value->value("method", "");
    r.path = value->value("path", "");
    r.query = value->value("query", "");
    r.headers = value->value("headers", JsonValue::object());
    r.body = value->value("body", "");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeLLM::closed() const {
  std::vector<std::string> out;
  std::istringstream lines(read_all(dir_ + "/capture.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto value = parse_json(line);
    if (value && value->contains("closed")) out.push_back(value->value("closed", ""));
  }
  return out;
}

}  // namespace lumetto::vesk::testkit
