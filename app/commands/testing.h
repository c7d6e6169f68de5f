// Test fixtures for command handlers: a real library in a private data folder, settings
// stores over in-memory secrets, a blocking pool, and a window side that records what the
// commands asked of it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/registry.h"
#include "core/library/test_support.h"

namespace lumetto::commands::testing {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingApp final : public shell::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) override;
  Result<void, std::string> run_on_main(std::function<void()> job) override;  // runs it at once
  bool main_window_open() override { return main_window; }
  Result<void, std::string> open_url(std::string_view url) override;
  Result<void, std::string> share_files(std::vector<std::filesystem::path> paths) override;
  // The test's picker over a stand-in window (never touched), while main_window is set.
  PhotoPicker photo_picker() override;

  std::vector<Event> events() const;
  std::vector<std::string> opened() const;
  // The thread each open_url ran on, in order.
  std::vector<std::thread::id> opener_threads() const;
  std::vector<std::vector<std::filesystem::path>> shared() const;

  bool main_window = true;
  std::optional<std::string> open_failure;  // open_url fails with this text when set
  gtk::FilePicker* picker = nullptr;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::vector<std::thread::id> opener_threads_;
  std::vector<std::vector<std::filesystem::path>> shared_;
};

class Harness {
 public:
  // A data folder with library.db, renders/ and originals/; the export folder beside it.
  explicit Harness(library::Clock clock = {});
  ~Harness();

  const std::filesystem::path& data_dir() const { return dir_.path(); }
  library::Library& library() { return *state->library; }

  // A call of `name` with the argument object.
  Call call(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // Runs a handler to its answer: a task on a run time of its own, an inline one at once.
  Answer run(TaskHandler handler, Call call);
  Answer run(InlineHandler handler, Call call);
  // The same through a registry filled by `register_group`, by name.
  Answer run(void (*register_group)(Registry&), std::string_view name,
             nlohmann::json args = nlohmann::json::object());

  std::shared_ptr<app::AppState> state;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  tools::BlockingPool pool;

 private:
  library::testing::TempDir dir_;
};

// The JSON an answer holds; a test failure when it failed or holds bytes.
nlohmann::json json_of(const Answer& answer);

}  // namespace lumetto::commands::testing
