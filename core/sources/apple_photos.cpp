/*
 * Lets the user pick photos in a GTK file picker, copies each pick into a staging folder, and
 * separately copies a given file into the user's pictures folder. The picker's callback passes the
 * results to did_finish_picking, which sends the count and then shares the files among a few
 * detached threads. Each pick ends in one message, Picked or ItemFailed, in no fixed order, so a
 * receiver can tell from the count when it has them all. Both kinds of copy go through
 * sources::copy_exclusively, which gets its target names from a callback.
 */
#include "core/sources/apple_photos.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error/core_error.h"
#include "core/sources/exclusive_copy.h"
#include "platform/paths/paths.h"

namespace lumetto::apple_photos {
namespace {

constexpr std::string_view kUsageKey = "NSPhotoLibraryAddUsageDescription";

constexpr std::size_t kCopiers = 4;

// The picked files not yet copied, taken one at a time by the copiers.
struct CopyQueue {
  std::mutex mutex;
  std::deque<gtk::ChosenFile> files;
  std::optional<gtk::ChosenFile> take() {
    // The lock covers only the removal, so the slow copying runs outside it and the copiers do not
    // hold each other up.
    std::lock_guard lock(mutex);
    if (files.empty()) return std::nullopt;
    gtk::ChosenFile next = std::move(files.front());
    files.pop_front();
    return next;
  }
};

// Main thread only: whether a picker is showing.
bool picker_open = false;

// The text after the last dot of the file's name; none for ".name" or "name".
std::optional<std::string> extension_of(const std::string& file_name) {
  // "a.tar.gz" gives "gz"; a name that ends in a dot, such as "name.", gives none.
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == file_name.size()) return {};
  return file_name.substr(dot + 1);
}

// "<pid>-<nanoseconds since 1970>[.ext]"; the clock has moved on by the next attempt.
std::string staging_name(const std::optional<std::string>& extension) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 would put a minus sign into the name, so the count is held at 0 or above.
  const auto nanos = std::max<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 0);
  std::string name = std::to_string(::getpid()) + "-" + std::to_string(nanos);
  if (extension) name += "." + *extension;
  return name;
}

}  // namespace

void open_picker(gtk::FilePicker& picker, GtkWindow* main_window, PickSender sender,
                 std::filesystem::path staging_folder) {
  // The thread check must come first, because `picker_open` is a plain bool with no lock and may
  // be read on the main thread only.
  if (!picker.on_main_thread()) return sender.send(PickerFailed{"not on the main thread"});
  if (picker_open) return sender.send(PickerFailed{"the photo picker is already open"});
  if (!main_window) return sender.send(PickerFailed{"the window has no native handle"});
  // Set before show, so that a callback that ran during show would have the last word on the flag.
  picker_open = true;
  auto shown = picker.show(main_window, [sender, staging_folder](std::vector<gtk::ChosenFile> results) {
    // Cleared before the copying starts, so a new picker can be opened while copies still run.
    picker_open = false;
    did_finish_picking(std::move(results), sender, staging_folder);
  });
  if (!shown) {
    // Without this a failed show would leave every later call refused as already open.
    picker_open = false;
    sender.send(PickerFailed{shown.error()});
  }
}

void did_finish_picking(std::vector<gtk::ChosenFile> results, const PickSender& sender,
                        const std::filesystem::path& staging_folder) {
  // Sent before any outcome, and it includes the picks that fail below. An empty selection sends 0
  // and nothing more.
  sender.send(Count{results.size()});
  auto queue = std::make_shared<CopyQueue>();
  for (gtk::ChosenFile& chosen : results) {
    if (chosen.uri.empty()) {
      sender.send(ItemFailed{"the photo has no identifier"});
    } else {
      // No lock is needed here, as the copier threads start only after this loop.
      queue->files.push_back(std::move(chosen));
    }
  }
  // A few copiers share the queue, however many files were picked; each holds its own
  // sender, so the channel stays open until the last copy ends.
  const std::size_t copiers = std::min(kCopiers, queue->files.size());
  // Nine queued files give four copiers, two give two, and none gives zero.
  std::size_t started = 0;
  for (; started < copiers; ++started) {
    try {
      // The thread is detached and can outlive this call, so it holds the queue by shared pointer
      // and has its own copies of the sender and the folder.
      std::thread([queue, sender, staging_folder] {
        while (auto chosen = queue->take()) copy_picked_file(*chosen, sender, staging_folder);
      }).detach();
    } catch (const std::system_error&) {
      // The system can refuse a new thread; the copiers already started still empty the queue.
      break;
    }
  }
  // Either the queue is empty and the loop ends at once, or no thread could be started and the
  // copies run here, blocking the caller until they are done.
  if (started == 0) {
    while (auto chosen = queue->take()) copy_picked_file(*chosen, sender, staging_folder);
  }
}

void copy_picked_file(const gtk::ChosenFile& chosen, const PickSender& sender,
                      const std::filesystem::path& staging_folder) {
  if (!chosen.path) return sender.send(ItemFailed{"the photo has no file"});
  const std::string file_name = chosen.path->filename().string();
  const auto extension = extension_of(file_name);
  auto copy = sources::copy_exclusively(*chosen.path, staging_folder,
                                        [&](int) { return staging_name(extension); });
  if (!copy) return sender.send(ItemFailed{copy.error()});
  PickedFile picked{chosen.uri, std::move(*copy), std::nullopt};
  // The staged copy has a generated name, so the original one travels beside it, converted because
  // file names on Linux need not be valid UTF-8.
  if (!file_name.empty()) picked.file_name = error::lossy_utf8(file_name);
  sender.send(Picked{std::move(picked)});
}

const InfoTable& app_info() {
  static const InfoTable kInfo = {
      {std::string(kUsageKey), "편집한 사진과 동영상을 사진 폴더에 저장해요."},
  };
  return kInfo;
}

Result<void, std::string> save_to_photos(const std::filesystem::path& file, bool /*is_video*/,
                                         const InfoTable& info) {
  // Photos and videos go into the same folder, so the kind changes nothing here.
  if (!info.contains(kUsageKey)) {
    return fail(std::string("이 빌드에는 사진 보관함 사용 설명이 들어 있지 않아 저장할 수 없어요."));
  }
  const std::string denied =
      "사진 보관함에 추가할 권한이 없어요. 시스템 설정 > 개인정보 보호 및 보안 > 사진에서 Lumetto를 허용해 주세요.";
  const auto pictures = paths::pictures_dir();
  if (!pictures) return fail(denied);
  std::error_code ec;
  std::filesystem::create_directories(*pictures, ec);
  // Creating a file in a folder takes both write and search permission, hence W_OK with X_OK. Any
  // unusable folder gets the same text.
  if (ec || !std::filesystem::is_directory(*pictures) || ::access(pictures->c_str(), W_OK | X_OK) != 0) {
    return fail(denied);
  }
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot belongs to the stem, so ".photo" has no extension. Unlike in extension_of, the
  // extension keeps its dot.
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  auto copy = sources::copy_exclusively(file, *pictures, [&](int attempt) {
    // The first attempt uses the name as it is; attempt 1 turns "photo.jpg" into "photo_2.jpg",
    // and attempt 2 gives "photo_3.jpg".
    return attempt == 0 ? name : stem + "_" + std::to_string(attempt + 1) + extension;
  });
  if (!copy) return fail(std::move(copy).error());
  return {};
}

}  // namespace lumetto::apple_photos
