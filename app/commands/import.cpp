/*
 * Answers the two import commands as coroutines that hand the slow work to the blocking pool and
 * turn the resulting report into one JSON summary. A folder import is a single pool job. A photo
 * import has two sides joined by a channel: a job queued on the main thread opens the picker,
 * while a pool job receives the count and then the files, and imports what came. The picked files
 * lie in a staging folder that has to outlast the pool job. Both imports report through the same
 * progress event.
 */
#include "app/commands/import.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/json_job.h"
#include "core/media/folder_import.h"
#include "core/media/staging.h"
#include "core/sources/apple_photos.h"

namespace lumetto::events {

void emit_import_progress(shell::AppHandle& app, std::uint64_t done, std::uint64_t total) {
  app.emit("import-progress",
           "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}");
}

}  // namespace lumetto::events

namespace lumetto::commands {
namespace fs = std::filesystem;

std::string import_summary_json(const library::ImportReport& report) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
  // "failed" first.
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const library::ImportFailure& failure : report.failures) {
    // dump() throws on invalid UTF-8, and a file name may hold any bytes, so both texts are
    // converted first.
    failed.push_back({error::lossy_utf8(failure.path.native()), error::lossy_utf8(failure.message)});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["imported"] = report.imported;
  out["skipped"] = report.skipped;
  out["failed"] = std::move(failed);
  return out.dump();
}

Result<library::ImportReport, std::string> receive_picked_photos(
    apple_photos::PickReceiver& receiver, library::Library& library, shell::AppHandle& app,
    std::chrono::milliseconds per_item) {
  using namespace apple_photos;
  // Stays 0 if the channel closes or the first message is not a count; the loop is then skipped
  // and an empty list is imported.
  std::uint64_t total = 0;
  if (auto first = receiver.receive()) {
    if (auto* failed = std::get_if<PickerFailed>(&*first)) return fail(std::move(failed->message));
    if (auto* count = std::get_if<Count>(&*first)) total = count->results;
  }
  events::emit_import_progress(app, 0, total);

  library::ImportList items;
  std::vector<std::string> unstaged;
  for (std::uint64_t k = 1; k <= total; ++k) {
    auto next = receiver.receive_for(per_item);
    auto* message = std::get_if<PickMessage>(&next);
    // One missed wait ends the loop: with 3 announced and 1 received, the second wait adds a
    // single text and the third is never begun.
    if (message == nullptr) {
      unstaged.emplace_back(kPhotoTooSlow);
      break;
    }
    if (auto* picked = std::get_if<Picked>(message)) {
      items.add({.source_ref = std::move(picked->file.asset_identifier),
                 .path = std::move(picked->file.path),
                 .file_name = std::move(picked->file.file_name),
                 .owned = true});
    } else if (auto* failed = std::get_if<ItemFailed>(message)) {
      unstaged.push_back(std::move(failed->message));
    }
    // Failed items count as done too, so the bar still reaches the total.
    events::emit_import_progress(app, k, total);
  }

  auto report = library::import_items(library, library::Source::apple_photos, items);
  if (!report) return fail(error::core_error_text(report.error()));
  for (std::string& text : unstaged) {
    report->failures.push_back({fs::path(std::string(kPhotosLabel)), std::move(text)});
  }
  return std::move(*report);
}

namespace {

boost::asio::awaitable<Answer> import_folder(Call call) {
  auto path = string_arg(call, "path");
  if (!path) co_return fail(std::move(path).error());
  auto job = [library = call.state->library, app = call.app,
              path = fs::path(std::move(*path))]() -> CoreResult<std::string> {
    // The callback refers to the job's own `app`, which lives as long as the job runs.
    auto report = import::import_folder(*library, path, [&app](std::size_t done, std::size_t total) {
      events::emit_import_progress(*app, done, total);
    });
    if (!report) return fail(std::move(report).error());
    return import_summary_json(*report);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

// The staging folder goes with everything in it once the import has ended.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    // The error_code overload keeps a filesystem error from leaving the destructor, which would
    // end the process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

boost::asio::awaitable<Answer> import_from_apple_photos(Call call) {
  auto made = library::make_staging_folder(call.state->library->root(), "lumetto-inbox-");
  if (!made) co_return fail(error::core_error_text(made.error()));
  // Held in the coroutine's frame, so the folder is removed on each return below, and on the
  // normal path only after the pool job is done.
  StagingFolder staging{*std::move(made)};
  if (!call.app->main_window_open()) co_return fail(std::string(kNoMainWindow));

  auto [sender, receiver] = apple_photos::pick_channel();
  // Only the queued job, and the copies it starts, hold a sender: a job that never runs
  // closes the channel.
  auto shown = call.app->run_on_main(
      [app = call.app, sender = std::move(sender), folder = staging.path] {
        auto picker = app->photo_picker();
        if (picker.picker == nullptr) {
          // The command is no longer waiting on this job's result, so the failure travels through
          // the channel and comes out of receive_picked_photos.
          return sender.send(apple_photos::PickerFailed{"the photo picker is not available"});
        }
        apple_photos::open_picker(*picker.picker, picker.window, sender, folder);
      });
  if (!shown) co_return fail(std::move(shown).error());

  // The lambda is not mutable, so a receiver captured by value would be const; the pointer gives
  // the non-const reference needed.
  auto job = [receiver = std::make_shared<apple_photos::PickReceiver>(std::move(receiver)),
              library = call.state->library, app = call.app] {
    return receive_picked_photos(*receiver, *library, *app, kPhotoWait);
  };
  auto report = co_await tools::run_blocking(*call.pool, std::move(job));
  // The outer result is the pool's, the inner one the import's own.
  if (!report) co_return fail(std::move(report).error());
  if (!*report) co_return fail(std::move(*report).error());
  co_return json_reply(import_summary_json(**report));
}

}  // namespace

void register_import(Registry& registry) {
  (void)registry.add("import_folder", &import_folder);
  (void)registry.add("import_from_apple_photos", &import_from_apple_photos);
}

}  // namespace lumetto::commands
