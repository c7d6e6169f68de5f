// Picking photos and videos for import, and saving edited ones where the desktop keeps
// pictures. On Linux the photo library is the XDG Pictures folder and the picker is the
// desktop's file chooser; the messages and texts are those of the photo library.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "core/sources/pick_channel.h"
#include "platform/gtk/file_picker.h"

namespace lumetto::apple_photos {

// Main thread: shows the picker over the main window. The first message is PickerFailed
// or Count(n); n messages follow, Picked or ItemFailed, as the copies finish.
void open_picker(gtk::FilePicker& picker, GtkWindow* main_window, PickSender sender,
                 std::filesystem::path staging_folder);

// Main thread: the picker is closed; sends Count and starts one copy per chosen file.
void did_finish_picking(std::vector<gtk::ChosenFile> results, const PickSender& sender,
                        const std::filesystem::path& staging_folder);

// Worker: copies one chosen file into the staging folder and reports it.
void copy_picked_file(const gtk::ChosenFile& chosen, const PickSender& sender,
                      const std::filesystem::path& staging_folder);

// The app's information table, as its bundle would carry it.
using InfoTable = std::map<std::string, std::string, std::less<>>;
const InfoTable& app_info();

// Copies the file into the Pictures folder under its own name (NAME_2.ext, ... when
// taken). Fails with the Korean text of a missing usage description or of missing
// access, or with the system's text.
Result<void, std::string> save_to_photos(const std::filesystem::path& file, bool is_video,
                                         const InfoTable& info = app_info());

}  // namespace lumetto::apple_photos
