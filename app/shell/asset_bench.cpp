// Peak memory of `lumetto --http` serving a long video through /asset/: four clients reading
// the whole file at once, then four that ask for it and read nothing. Prints the server's
// resident size (VmRSS) and its peak (VmHWM) before and after, in MiB, beside the file size.
// Usage: asset_memory_bench [file size in GiB, default 2]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "core/library/test_support.h"
#include "platform/process/child_process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace lumetto;
using asio::ip::tcp;

// "VmRSS" or "VmHWM" of a process, in MiB.
long status_mib(int pid, const std::string& field) {
  // The kernel writes lines such as "VmHWM:   204800 kB". The number is in KiB, stol skips the
  // blanks before it and stops at the unit, and 204800 / 1024 gives 200.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) / 1024;
  }
  // Reached when the process is gone or has no such field; the table then shows -1.
  return -1;
}

// Sends the request and, when `read_all`, reads the answer to its last byte (by its
// Content-Length) into a small buffer; gives the status line.
std::string exchange(std::uint16_t port, const std::string& request, bool read_all) {
  // The context and the socket belong to this call, so several threads can run it at once without
  // sharing anything.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  // Returning closes the socket, so this path cannot stand for a client that hangs on; main keeps
  // its own sockets for that.
  if (!read_all) return {};
  std::string head;
  // Body pieces overwrite one another in this 1 MiB buffer, so the client's memory does not grow
  // with the file.
  std::vector<char> piece(1 << 20);
  boost::system::error_code error;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    std::size_t got = socket.read_some(asio::buffer(piece), error);
    if (error) return "no answer";
    head.append(piece.data(), got);
  }
  std::uint64_t left = 0;
  // 16 is the length of "Content-Length: ". Without that header nothing more is read.
  if (auto at = head.find("Content-Length: "); at != std::string::npos) left = std::stoull(head.substr(at + 16));
  // The read that completed the headers may have brought body bytes too. With 1000 bytes in head
  // and the blank line at 196, 1000 - 200 = 800 of them are already here. The min below keeps the
  // unsigned count from wrapping.
  const std::uint64_t early = head.size() - (end + 4);
  left -= std::min(left, early);
  while (left > 0) {
    // Asking for no more than what is left ends the loop at the last byte, without waiting for the
    // server to close the connection.
    std::size_t got = socket.read_some(asio::buffer(piece.data(), std::min<std::uint64_t>(piece.size(), left)), error);
    if (error) return "cut";
    left -= got;
  }
  return head.substr(0, head.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  library::testing::TempDir dir;
  // The asset route matches exact canonical paths, so a temporary folder reached through a link
  // has to be resolved first.
  const fs::path clip = fs::canonical(dir.path()) / "clip.mp4";
  {
    std::ofstream(clip, std::ios::binary) << "";
  }
  // Growing an empty file leaves a hole: it reads as zeros and takes almost no disk space,
  // whatever the size.
  fs::resize_file(clip, static_cast<std::uintmax_t>(gib * (1ull << 30)));  // sparse
  {
    // The inner block releases the library before the server is started on the same data folder.
    auto library = library::testing::open_library(dir.path() / "data");
    library::testing::insert_asset(*library, {.id = "v1", .kind = "video", .path = clip.string(),
                                              .width = 1920, .height = 1080, .duration_ms = 60000});
  }
  fs::create_directories(dir.path() / "home");
  process::Command command;
  command.program = checkout::binary_dir() + "/app/lumetto";
  command.args = {"--http"};
  std::vector<std::string> env;
  // Copies the environment without the variables set below, so each of those has one value and the
  // server stays out of the user's own folders.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("LUMETTO_DATA_DIR=") && !entry.starts_with("XDG_")) {
      env.emplace_back(entry);
    }
  }
  env.push_back("HOME=" + (dir.path() / "home").string());
  env.push_back("LUMETTO_DATA_DIR=" + (dir.path() / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
  command.environment = env;
  command.stderr_stream = process::Stream::Null;
  auto started = process::ChildProcess::start(command);
  if (!started) {
    std::fprintf(stderr, "could not start lumetto: %s\n", started.error().message.c_str());
    return 1;
  }
  std::string line;
  // Reads one byte at a time to take nothing beyond the first line, which holds the address as
  // JSON. The end of the pipe or a read error ends the loop too.
  for (char c; ::read(started->stdout_pipe().get(), &c, 1) == 1 && c != '\n';) line += c;
  auto address = nlohmann::json::parse(line);
  const std::string url = address["url"];
  const std::string token = address["token"];
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
  const int pid = started->pid();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string cookie = "Cookie: lumetto_token=" + token + "\r\n";
  // This must come before any GET: the command puts the clip's path on the allowed list, and until
  // then the route answers 404. The body {"id":"v1"} is 11 bytes long.
  const std::string allowed = exchange(port, "POST /ipc/video_file HTTP/1.1\r\n" + host + cookie +
                     "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"id\":\"v1\"}",
           true);
  // Only the leading slash is encoded; the others may stay plain. With no Range header the answer
  // is the whole file.
  const std::string get = "GET /asset/%2F" + clip.string().substr(1) + " HTTP/1.1\r\n" + host + cookie +
                          "\r\n";

  std::printf("file: %.2f GiB (sparse); video_file: %s\n", gib, allowed.c_str());
  std::printf("%-34s %10s %10s\n", "", "VmRSS MiB", "VmHWM MiB");
  // VmHWM is a high-water mark that does not fall, so each later row includes the peaks before it.
  std::printf("%-34s %10ld %10ld\n", "idle", status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  // Sized before the threads start, so each one writes to its own element and no reference moves.
  std::vector<std::string> answers(4);
  for (auto& answer : answers) readers.emplace_back([&] { answer = exchange(port, get, true); });
  for (auto& t : readers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-34s %10ld %10ld   (%s; %.1f s, %.0f MiB/s in all)\n", "after 4 whole reads at once",
              status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"), answers[0].c_str(), seconds,
              4 * gib * 1024 / seconds);
  // Clients that ask and never read: what stays held while they hang on.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Declared after the contexts, so the sockets are destroyed first; a socket must not outlive its
  // context.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 4; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    idle.push_back(std::make_unique<tcp::socket>(*ios.back()));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(*idle.back(), asio::buffer(get));
  }
  // Gives the server time to fill whatever it is willing to hold for clients that take nothing.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("%-34s %10ld %10ld\n", "4 clients not reading, after 5 s", status_mib(pid, "VmRSS"),
              status_mib(pid, "VmHWM"));
  idle.clear();
  ::kill(pid, SIGTERM);
  (void)started->wait();
  return 0;
}
