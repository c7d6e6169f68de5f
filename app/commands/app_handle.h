// What a command may ask of the window side. The desktop window and the HTTP test mode each
// implement it; a command never knows which transport asked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/gtk/file_picker.h"

namespace lumetto::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event to every window and listener. Callable from any thread. A name with a
  // character outside letters, digits, "-", "/", ":" and "_", and any failed send, is
  // dropped without reaching the caller.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // Queues `job` on the main thread; the failure text when it cannot be queued.
  virtual Result<void, std::string> run_on_main(std::function<void()> job) = 0;

  // Whether the window "main" exists. Main thread or not.
  virtual bool main_window_open() = 0;

  // Opens a URL (or a file URI) with the desktop's default handler.
  virtual Result<void, std::string> open_url(std::string_view url) = 0;

  // Hands the files to the share sheet on the window "main": fails with "the main window is
  // not open" without it, else succeeds once the hand-over is queued.
  virtual Result<void, std::string> share_files(std::vector<std::filesystem::path> paths) = 0;

  // Main thread: the picker of photos and videos and the window "main" it is modal over
  // (null when that window is not open); no picker where the transport has none.
  struct PhotoPicker {
    gtk::FilePicker* picker = nullptr;
    GtkWindow* window = nullptr;
  };
  virtual PhotoPicker photo_picker() { return {}; }
};

}  // namespace lumetto::shell
