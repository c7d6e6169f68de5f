// The share sheet of the desktop: a popover near the window's top right with "Open with…",
// "Show in folder" and "Copy" for the files the post commands staged.
#pragma once

#include <filesystem>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace lumetto::share {

struct ShareRequest {
  GtkWindow* window = nullptr;  // the window "main"; null when it is gone
  std::vector<std::filesystem::path> paths;
};

// Marks the calling thread as the one that may show pickers (the GTK main thread).
void set_main_thread();

// Shows the popover over the files; a failure is one line on standard error and nothing
// shown. Main thread only.
void present_picker(ShareRequest request);

// The popover shown last (kept alive until the next share replaces it), or null.
GtkWidget* current_picker();

}  // namespace lumetto::share
