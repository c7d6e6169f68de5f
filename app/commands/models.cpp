/*
 * Serves the model list, download and removal commands. Each handler reads what it needs from the
 * call and passes a job to json_job with the call's pool; the job returns finished JSON text or an
 * error. Download progress takes a side path: the installer calls a throttled reporter, which
 * emits events through the app handle while the job is still running.
 */
#include "app/commands/models.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/commands/json_job.h"
#include "base/json/write.h"
#include "mcp/notifier.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;

// Writes the array by hand. Names and labels go through write_string for escaping; the size test
// adds a comma before each item but the first.
CoreResult<std::string> models_json(const library::Library& library) {
  auto rows = models::list_models(library);
  if (!rows) return fail(std::move(rows).error());
  std::string out = "[";
  for (const models::ModelStatus& row : *rows) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    json::write_string(out, row.name);
    out += ",\"label\":";
    json::write_string(out, row.label);
    out += ",\"bytes\":";
    json::write_uint(out, row.bytes);
    out += ",\"ready\":";
    out += row.ready ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

CoreResult<std::string> fetch_job(library::Library& library, const std::shared_ptr<shell::AppHandle>& app,
                                  const std::string& name) {
  // An unknown name fails before the model lock is taken.
  auto spec = models::model_spec(name);
  if (!spec) return fail(std::move(spec).error());
  // Always reports success, so sending progress cannot fail the download.
  const notifier::EventSink sink = [app](std::string_view event, std::string_view payload) {
    app->emit(event, payload);
    return Result<void, std::string>{};
  };
  // Holds sink and name by reference, so it must not be used after fetch_job returns.
  auto progress = throttled_progress([&](std::uint64_t done, std::uint64_t total) {
    (void)emit_model_progress(sink, name, done, total);
  });
  auto installed = models::install_model(library, **spec, progress);
  if (!installed) return fail(std::move(installed).error());
  return std::string("null");
}

// Only the data folder's models/, whatever LUMETTO_MODEL_STORE names.
CoreResult<std::string> remove_job(library::Library& library) {
  // Held across both measuring and deleting, so another holder of the lock cannot change the
  // folder in between.
  std::lock_guard lock(library.model_lock());
  const fs::path folder = library.root() / "models";
  const std::uint64_t bytes = models::folder_bytes(folder);
  std::error_code ec;
  // A missing folder is not an error for remove_all, so the answer is then 0.
  fs::remove_all(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));
  std::string out;
  json::write_uint(out, bytes);
  return out;
}

boost::asio::awaitable<Answer> list_models(Call call) {
  auto job = [library = call.state->library] { return models_json(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> fetch_model(Call call) {
  auto name = string_arg(call, "name");
  if (!name) co_return fail(std::move(name).error());
  // The name is moved into the job, which may run after this handler has suspended.
  auto job = [library = call.state->library, app = call.app, name = std::move(*name)] {
    return fetch_job(*library, app, name);
  };
  co_return co_await json_job(*call.pool, std::move(job));
}

boost::asio::awaitable<Answer> remove_models(Call call) {
  auto job = [library = call.state->library] { return remove_job(*library); };
  co_return co_await json_job(*call.pool, std::move(job));
}

}  // namespace

models::Progress throttled_progress(std::function<void(std::uint64_t, std::uint64_t)> send) {
  return [send = std::move(send), last = std::uint64_t{0}](std::uint64_t done, std::uint64_t total) mutable {
    // At least 1, so small and zero totals work. With total 1000 the step is 10: after 20 is sent,
    // 29 is dropped and 31 passes.
    const std::uint64_t step = total / 100 >= 2 ? total / 100 : 1;
    if (done != total && done < last + step) return;
    last = done;
    send(done, total);
  };
}

void register_models(Registry& registry) {
  (void)registry.add("models", &list_models);
  (void)registry.add("fetch_model", &fetch_model);
  (void)registry.add("remove_models", &remove_models);
}

}  // namespace lumetto::commands
