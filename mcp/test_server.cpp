// mcp_test_server: the real tool server over a library of the test's own files, for tests
// that drive it from outside (node clients, curl, the bridge).
//
//   mcp_test_server --data-dir DIR --export-dir DIR [--answer-time-ms N] [--fixture FILE]
//                   [--model-table FILE] [PHOTO...]
//
// A fixture file holds {"assets":[row,…],"albums":[{"name":…,"members":[key,…]},…]}; a row
// names its "key" and "path" and may set "kind", "source", "width", "height", "taken_at",
// "exif" (the stored shooting facts), "file_name", "duration_ms", "edits" (recipe texts,
// stored as versions 1, 2, …) and "trashed" (moved to the trash once the albums are made).
//
// Standard output, one JSON object a line: first
// {"url":…,"assets":[{"id":…,"path":…,"key":…},…]} once the server listens (the token is in
// DIR/mcp.json, as for every client), then {"event":…,"payload":…} for each window event. The
// redraw tool reads its keys from the Secret Service of the session (run it inside a private
// keyring to give it some). Standard input takes {"select":{"picked":[ids],"viewing":id|null}}
// (answered with {"selected":true}), {"answer_redraw":{"request_id":…,"yes":…}} (answered with
// {"answer_redraw":true|false}) and {"pending_approvals":true} (answered with
// {"pending_approvals":N}). SIGTERM, SIGINT or the end of input stop it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error/core_error.h"
#include "core/library/albums.h"
#include "core/library/photo_loader.h"
#include "core/library/sql.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"
#include "core/library/uuid.h"
#include "core/sources/ai_settings.h"
#include "core/sources/secret_store.h"
#include "core/vision/models.h"
#include "mcp/approvals.h"
#include "mcp/selection.h"
#include "mcp/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace lumetto;

std::mutex output_mutex;

void print_line(const json& value) {
  std::lock_guard lock(output_mutex);
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "mcp_test_server: %s\n", message.c_str());
  std::exit(2);
}

void check(const CoreResult<void>& done, const std::string& what) {
  if (!done) usage_error(what + ": " + error::core_error_text(done.error()));
}

void check_inserted(const std::string& what) {
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    usage_error("could not add " + what);
  }
}

struct Options {
  fs::path data_dir;
  fs::path export_dir;
  std::chrono::milliseconds answer_time{120000};
  std::optional<fs::path> fixture;
  std::optional<fs::path> model_table;  // replaces the build's table, for a fake model hub
  std::vector<fs::path> photos;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data-dir") {
      options.data_dir = value();
    } else if (arg == "--export-dir") {
      options.export_dir = value();
    } else if (arg == "--fixture") {
      options.fixture = value();
    } else if (arg == "--model-table") {
      options.model_table = value();
    } else if (arg == "--answer-time-ms") {
      options.answer_time = std::chrono::milliseconds(std::stoll(value()));
    } else if (arg.starts_with("--")) {
      usage_error("unknown option " + arg);
    } else {
      options.photos.push_back(fs::absolute(arg));
    }
  }
  if (options.data_dir.empty() || options.export_dir.empty()) {
    usage_error("--data-dir and --export-dir are required");
  }
  return options;
}

// Adds each photo as a row with its real path and pixel size.
json add_photos(library::Library& library, const std::vector<fs::path>& photos) {
  json assets = json::array();
  for (const fs::path& path : photos) {
    auto photo = image_io::load_photo(path);
    if (!photo) usage_error(path.string() + ": " + error::core_error_text(photo.error()));
    library::testing::AssetRow row;
    row.id = library::new_uuid_v4();
    row.path = path.string();
    row.file_name = path.filename().string();
    row.width = photo->image.width;
    row.height = photo->image.height;
    library::testing::insert_asset(library, row);
    check_inserted(path.string());
    assets.push_back({{"id", row.id}, {"path", row.path.value()}});
  }
  return assets;
}

// The rows, versions and albums of a fixture file, added to the assets list.
void add_fixture(library::Library& library, const fs::path& file, json& assets) {
  std::ifstream in(file);
  json fixture = json::parse(in, nullptr, false);
  if (!fixture.is_object()) usage_error(file.string() + ": not a JSON object");
  std::map<std::string, std::string> ids;
  std::vector<std::string> trashed;
  {
    // One transaction for all rows: one commit each would take half a minute for 10,000 rows.
    auto conn = library.lock();
    auto batch = library::Transaction::begin(conn.db());
    if (!batch) usage_error(file.string() + ": " + error::core_error_text(batch.error()));
    for (const json& entry : fixture.value("assets", json::array())) {
      library::testing::AssetRow row;
      row.id = library::new_uuid_v4();
      const std::string key = entry.value("key", row.id);
      row.path = entry.value("path", "/photos/" + row.id + ".jpg");
      row.kind = entry.value("kind", row.kind);
      row.source = entry.value("source", row.source);
      row.width = entry.value("width", row.width);
      row.height = entry.value("height", row.height);
      row.taken_at = entry.value("taken_at", row.taken_at);
      if (auto exif = entry.find("exif"); exif != entry.end()) row.exif_json = exif->dump();
      if (auto name = entry.find("file_name"); name != entry.end()) {
        row.file_name = name->get<std::string>();
      }
      if (auto ms = entry.find("duration_ms"); ms != entry.end()) {
        row.duration_ms = ms->get<std::int64_t>();
      }
      library::testing::insert_asset(conn, row);
      check_inserted(key);
      std::uint32_t version = 0;
      for (const json& recipe : entry.value("edits", json::array())) {
        library::testing::insert_edit(conn, row.id, ++version, recipe.get<std::string>());
        check_inserted(key + " version " + std::to_string(version));
      }
      if (entry.value("trashed", false)) trashed.push_back(row.id);
      ids[key] = row.id;
      assets.push_back({{"id", row.id}, {"path", row.path.value()}, {"key", key}});
    }
    check(batch->commit(), file.string());
  }
  for (const json& album : fixture.value("albums", json::array())) {
    const std::string name = album.value("name", "");
    auto made = library::create_album(library, name);
    if (!made) usage_error(name + ": " + error::core_error_text(made.error()));
    std::vector<std::string> members;
    for (const json& key : album.value("members", json::array())) members.push_back(ids[key]);
    if (!members.empty()) {
      auto added = library::add_to_album(library, made->id, members);
      if (!added) usage_error(name + ": " + error::core_error_text(added.error()));
    }
  }
  for (const std::string& id : trashed) check(library::move_to_trash(library, id), id);
}

void obey(const std::string& line, selection::Selection& selection,
          approvals::Approvals& approvals) {
  json command = json::parse(line, nullptr, false);
  if (!command.is_object()) return;
  if (auto select = command.find("select"); select != command.end() && select->is_object()) {
    selection::Picked picked;
    for (const json& id : select->value("picked", json::array())) {
      if (id.is_string()) picked.picked.push_back(id.get<std::string>());
    }
    if (auto viewing = select->find("viewing"); viewing != select->end() && viewing->is_string()) {
      picked.viewing = viewing->get<std::string>();
    }
    selection.set(std::move(picked));
    print_line({{"selected", true}});
  }
  if (auto answer = command.find("answer_redraw"); answer != command.end() && answer->is_object()) {
    bool received = approvals.answer(answer->value("request_id", std::string()),
                                     answer->value("yes", false));
    print_line({{"answer_redraw", received}});
  }
  if (command.contains("pending_approvals")) {
    print_line({{"pending_approvals", approvals.pending()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;  // not lumetto::json
  Options options = parse_options(argc, argv);
  if (options.model_table) {
    std::ifstream in(*options.model_table, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto table = models::read_model_table(text);
    if (!table) usage_error("the model table does not read: " + error::core_error_text(table.error()));
    models::use_model_table(std::move(*table));
  }

  // Every thread started from here on inherits the blocked signals; the main loop takes
  // them through a signalfd beside standard input.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) usage_error("signalfd failed");

  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  auto library = library::testing::open_library(options.data_dir);
  json assets = add_photos(*library, options.photos);
  if (options.fixture) add_fixture(*library, *options.fixture, assets);

  auto selection = std::make_shared<selection::Selection>();
  auto approvals = std::make_shared<approvals::Approvals>();
  // The image services' keys come from the session's keychain (a test's private keyring).
  auto redraw_settings = std::make_shared<ai_settings::RedrawSettingsStore>(
      options.data_dir / "redraw.json", std::make_unique<sources::KeychainStore>());
  server::RedrawConsent consent{std::move(redraw_settings), approvals, options.answer_time};
  auto events = [](std::string_view event, std::string_view payload) -> Result<void, std::string> {
    json parsed = json::parse(payload, nullptr, false);
    print_line({{"event", event}, {"payload", parsed}});
    return {};
  };
  auto handle = server::start(library, options.data_dir, options.export_dir, selection,
                              std::move(consent), events);
  if (!handle) usage_error(handle.error().message);
  print_line({{"url", handle->url}, {"assets", std::move(assets)}});

  std::string pending;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        obey(pending.substr(0, end), *selection, *approvals);
        pending.erase(0, end + 1);
      }
    }
  }
  server::ServerThread thread = server::stop(std::move(*handle));
  thread.wait_for(std::chrono::seconds(30));
  return 0;
}
