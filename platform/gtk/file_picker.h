// The file picker of the desktop: a GTK file chooser for photos and videos, modal over
// the app's window. Everything here runs on the GTK main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"

typedef struct _GtkWindow GtkWindow;

namespace lumetto::gtk {

struct ChosenFile {
  std::string uri;                               // what the picker calls the file
  std::optional<std::filesystem::path> path;     // none when the file is not local
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual bool on_main_thread() const = 0;
  // Shows the picker over `parent`. `done` runs once on the main thread with the chosen
  // files, none when the user cancelled.
  virtual Result<void, std::string> show(GtkWindow* parent,
                                         std::function<void(std::vector<ChosenFile>)> done) = 0;
};

// GtkFileChooserNative (the desktop portal where there is one) with photo and video
// filters and several files at a time.
std::unique_ptr<FilePicker> native_file_picker();

}  // namespace lumetto::gtk
