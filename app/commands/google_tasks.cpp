/*
 * Turns three commands into background jobs: the browser sign-in, the import of picked photos and
 * the upload of an edited one. Each entry point moves shares of the state into a closure, queues
 * it on the pool and returns; the closure does the work and sends one event with the outcome. An
 * import goes from a picker session through the item list and parallel downloads to the library
 * pipeline, then removes the staging folder and the session. A process-wide slot, taken before
 * queuing and given back before the event, keeps imports from overlapping.
 */
#include "app/commands/google_tasks.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/import.h"
#include "core/library/assets.h"
#include "core/media/exports.h"
#include "core/media/import.h"
#include "core/media/staging.h"
#include "core/sources/google_photos.h"

namespace lumetto::google_tasks {
namespace {

namespace fs = std::filesystem;
using google_account::GoogleAccountStore;
using Json = nlohmann::ordered_json;

constexpr std::size_t kDownloadThreads = 4;
constexpr std::uint8_t kUploadQuality = 92;

// The staging folder and the cancel flag exist once per process, so one import at a time.
std::atomic<bool> importing{false};

// The length is passed along, so a zero byte inside the text does not cut the line short.
void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Bytes that are not valid UTF-8 are replaced, because the default handler would throw on them and
// the closing event would be lost.
std::string text_of(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// {"ok": value, "error": null}, or {"ok": null, "error": text} after the stderr line.
void report(shell::AppHandle& app, std::string_view event, const CoreResult<Json>& outcome) {
  // The ordered type keeps the order of insertion, so both branches put ok before error in the
  // text sent.
  Json payload = Json::object();
  if (outcome) {
    payload["ok"] = *outcome;
    payload["error"] = nullptr;
  } else {
    const std::string text = error::core_error_text(outcome.error());
    write_stderr("[lumetto] " + std::string(event) + " failed: " + text + "\n");
    payload["ok"] = nullptr;
    payload["error"] = text;
  }
  app.emit(event, text_of(payload));
}

// The closure holds its own share of the handle, which keeps it alive for as long as the opener
// exists.
Opener opener_of(std::shared_ptr<shell::AppHandle> app) {
  return [app = std::move(app)](std::string_view url) { return app->open_url(url); };
}

// ---- Import

// A text in double quotes with quote, backslash and control characters escaped, so that a
// file name from Google keeps the log line one line.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters; as unsigned values they reach the last branch and are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      // No leading zero is written: 0x1b gives 1b between the braces, 0x07 gives just 7.
      if (byte >= 0x10) out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string summary_line(const library::ImportReport& report) {
  std::string pairs;
  for (const library::ImportFailure& failure : report.failures) {
    if (!pairs.empty()) pairs += ", ";
    pairs += "(" + in_quotes(error::lossy_utf8(failure.path.native())) + ", " +
             in_quotes(failure.message) + ")";
  }
  return "[lumetto] google import: " + std::to_string(report.imported) + " added, " +
         std::to_string(report.skipped) + " already there, " +
         std::to_string(report.failures.size()) + " failed [" + pairs + "]\n";
}

// Shares held by value, so the job does not depend on the Call it was built from, which may be
// gone when the pool gets to it.
struct ImportJob {
  std::shared_ptr<GoogleAccountStore> store;
  std::shared_ptr<library::Library> library;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<shell::AppHandle> app;
};

std::string display_name(const google_photos::Item& item) {
  if (item.media_file && item.media_file->filename) return *item.media_file->filename;
  return item.id;
}

// Removes the staging folder with what the pipeline left in it.
struct StagingGuard {
  fs::path folder;
  // The overload with an error code reports a failed removal there and does not throw it out of
  // the destructor; the folder then simply stays.
  ~StagingGuard() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

using Download = std::optional<CoreResult<google_photos::DownloadedItem>>;

// Every item on threads of the import's own, one HTTP client each; the results in item order.
CoreResult<std::vector<Download>> download_all(const ImportJob& job,
                                               const std::vector<google_photos::Item>& items,
                                               const fs::path& folder) {
  // Two items get two threads, 250 items get four. An empty list gets none, and the result is an
  // empty vector.
  const std::size_t workers = std::min(kDownloadThreads, items.size());
  // The vector is complete before the first thread starts. Growing it later would move the clients
  // and break the references the threads hold.
  std::vector<http::Client> clients;
  for (std::size_t i = 0; i < workers; ++i) {
    auto client = http::Client::create();
    if (!client) return fail(google_account::connect_error(client.error()));
    clients.push_back(std::move(*client));
  }
  std::vector<Download> results(items.size());
  // Each index is handed out once, so a slot in results has a single writer and needs no lock. The
  // count in done follows the order of finishing, not that of the items.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  auto work = [&](http::Client& client) {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      // A failed download is kept in its slot and the thread goes on with the next item, so one
      // bad photo does not end the import.
      results[i] = google_photos::download_item(*job.store, client, items[i], folder);
      // Two threads may count 5 and 6 and still emit 6 first, so the last event sent need not
      // carry the highest count.
      events::emit_import_progress(*job.app, ++done, items.size());
    }
  };
  std::optional<std::string> pool_failure;
  {
    std::vector<std::jthread> threads;
    try {
      for (http::Client& client : clients) threads.emplace_back(work, std::ref(client));
    } catch (const std::system_error& e) {
      // Threads that did start still work through the list before the join returns; only after
      // that does the import fail as a whole.
      pool_failure = e.what();
    }
  }  // joined here, also when only some threads started
  if (pool_failure) return fail(error::Cloud{*pool_failure});
  return results;
}

CoreResult<library::ImportReport> import_picked(const ImportJob& job, http::Client& client,
                                  std::string_view session_id) {
  auto items = google_photos::list_items(*job.store, client, session_id);
  if (!items) return fail(std::move(items).error());
  auto folder = library::make_staging_folder(job.library->root(), "lumetto-google-");
  if (!folder) return fail(std::move(folder).error());
  // From here on each return removes the folder, including those for failed downloads and a failed
  // pipeline.
  StagingGuard guard{*folder};
  // Tells the window the total before the first download has finished.
  events::emit_import_progress(*job.app, 0, items->size());
  auto downloads = download_all(job, *items, *folder);
  if (!downloads) return fail(std::move(downloads).error());

  library::ImportList batch;
  std::vector<library::ImportFailure> download_failures;
  for (std::size_t i = 0; i < items->size(); ++i) {
    // After a successful download_all no slot is empty, because its threads take indexes until the
    // list is used up.
    auto& result = *(*downloads)[i];
    if (result) {
      batch.add({result->id, result->path, result->filename, true});
    } else {
      download_failures.push_back(
          {fs::path(display_name((*items)[i])), error::core_error_text(result.error())});
    }
  }
  // The downloads were the progress; the pipeline reports none of its own.
  auto report = library::import_items(*job.library, library::Source::google_photos, batch);
  if (!report) return fail(std::move(report).error());
  // Download failures are added behind the pipeline's own, in item order, and count in the same
  // failed total.
  report->failures.insert(report->failures.end(), download_failures.begin(), download_failures.end());
  return report;
}

// Opens the picker and waits for the pick; deadline and cancel give the empty summary.
CoreResult<library::ImportReport> pick_and_import(const ImportJob& job, http::Client& client,
                                    google_photos::Session session) {
  auto link = google_photos::picker_link(session);
  if (!link) {
    return fail(google_photos::unexpected_reply("waiting for the pick",
                                                "the picker page is not an https address", ""));
  }
  if (auto opened = opener_of(job.app)(*link); !opened) {
    // A browser that does not open is only logged. The wait below still runs and ends by a pick,
    // the deadline or a cancel.
    write_stderr("[lumetto] could not open the Google Photos picker: " + opened.error() + "\n");
  }
  auto picked = google_photos::wait_for_pick(*job.store, client, std::move(session), *job.cancel);
  if (!picked) return fail(std::move(picked).error());
  if (!*picked) return library::ImportReport{};
  return import_picked(job, client, (*picked)->id);
}

CoreResult<Json> run_import(const ImportJob& job) {
  auto client = http::Client::create();
  if (!client) return fail(google_account::connect_error(client.error()));
  auto session = google_photos::create_session(*job.store, *client);
  if (!session) return fail(std::move(session).error());
  // Copied first, because the session is moved away in the next line and the id is still needed to
  // delete it.
  const std::string id = session->id;
  auto summary = pick_and_import(job, *client, std::move(*session));
  // Stands before the error check, so the session is deleted after a failure or a cancel as well
  // as after a success.
  google_photos::delete_session(*job.store, *client, id);
  if (!summary) return fail(std::move(summary).error());
  write_stderr(summary_line(*summary));
  // Parsed back from text so that the summary is nested under ok as an object instead of a quoted
  // string.
  return Json::parse(commands::import_summary_json(*summary));
}

// ---- Upload

CoreResult<std::string> run_upload(GoogleAccountStore& store, library::Library& library,
                                   const std::string& asset_id, const Opener& open) {
  // A video or a missing photo is refused before the browser could open.
  auto asset = library::asset_where(library, asset_id, library::Where::live);
  if (!asset) return fail(std::move(asset).error());
  if (asset->kind == library::Kind::video) {
    return fail(error::InvalidEdit{"this is a video; saving or sharing videos is not available yet"});
  }
  // Without the upload scope the stored client signs in again through the browser. If no client
  // secret can be had, the upload ends here and no page opens.
  if (!google_account::is_connected(store, google_account::upload_scope())) {
    auto client = google_account::client_secret(store);
    if (!client) return fail(std::move(client).error());
    LUMETTO_TRY(sign_in(store, *client, google_account::upload_scope(), open));
  }
  // Rendered only after the sign-in, so a declined consent costs no JPEG work.
  auto photo = library::edited_jpeg(library, asset_id, kUploadQuality);
  if (!photo) return fail(std::move(photo).error());
  auto client = http::Client::create();
  if (!client) return fail(google_account::connect_error(client.error()));
  // This is a view and not a copy, so photo has to outlive the upload of the bytes.
  const std::string_view bytes(reinterpret_cast<const char*>(photo->bytes.data()), photo->bytes.size());
  auto token = google_photos::upload_bytes(store, *client, bytes);
  if (!token) return fail(std::move(token).error());
  return google_photos::upload_to_album(store, *client, *token, photo->name);
}

}  // namespace

// The listener has to exist before the browser is sent to the consent page that redirects to it.
// For the same reason open must return without waiting for that page: the listener is passed on to
// finish_sign_in only afterwards.
CoreResult<void> sign_in(GoogleAccountStore& store, const google_account::OAuthClient& client,
                         std::string_view scope, const Opener& open) {
  auto start = google_account::start_sign_in(store, client, scope);
  if (!start) return fail(std::move(start).error());
  if (auto opened = open(start->authorization_url); !opened) return fail(error::Cloud{opened.error()});
  return google_account::finish_sign_in(store, client, std::move(start->listener), std::move(start->scopes));
}

void connect(const commands::Call& call, google_account::OAuthClient client) {
  auto run = [store = call.state->google, app = call.app, client = std::move(client)] {
    auto done = sign_in(*store, client, google_account::picker_scope(), opener_of(app));
    // A null value means success, so the event then holds null for both ok and error, and error
    // alone tells the outcomes apart.
    CoreResult<Json> outcome = Json();
    if (!done) outcome = fail(std::move(done).error());
    report(*app, "google-connected", outcome);
  };
  call.pool->submit({std::move(run), [] {}});
}

Result<void, std::string> import(const commands::Call& call) {
  bool idle = false;
  // Testing and claiming the slot are one atomic step, so of two calls at the same moment only one
  // starts. The cancel flag is cleared after the claim; the other order would let a refused call
  // undo a cancel meant for the running import.
  if (!importing.compare_exchange_strong(idle, true)) return fail(std::string(kImportRunning));
  call.state->google_import_cancel->store(false);
  ImportJob job{call.state->google, call.state->library, call.state->google_import_cancel, call.app};
  auto run = [job] {
    auto outcome = run_import(job);
    importing.store(false);  // before the event, so the window may start the next import
    report(*job.app, "google-import-finished", outcome);
  };
  // The second callback gives the slot back without an import having run. A slot left taken would
  // refuse each later import until the process ends.
  call.pool->submit({std::move(run), [] { importing.store(false); }});
  return {};
}

void upload(const commands::Call& call, std::string asset_id) {
  auto run = [store = call.state->google, library = call.state->library, app = call.app,
              id = std::move(asset_id)] {
    auto url = run_upload(*store, *library, id, opener_of(app));
    CoreResult<Json> outcome = Json();
    if (url) {
      outcome = Json(*url);
    } else {
      outcome = fail(std::move(url).error());
    }
    report(*app, "google-upload-finished", outcome);
  };
  // There is no slot for uploads: each call queues its own job, and the second callback has
  // nothing to release.
  call.pool->submit({std::move(run), [] {}});
}

}  // namespace lumetto::google_tasks
