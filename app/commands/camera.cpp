/*
 * Turns a photo, sent as a request body or taken by a ManualCamera, into a library asset, and runs
 * the manual camera's other steps. A command first decodes its arguments, then hands the device or
 * file work to the blocking pool through platform_step, and last shapes the result as JSON. Both
 * ways of getting a photo end in import_shot, which stages a file, imports it and removes it. The
 * registered manual commands pass desktop_camera() to the camera_* functions, which work the same
 * over any other ManualCamera.
 */
#include "app/commands/camera.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/commands/assets.h"
#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/edit/recipe_reader.h"
#include "core/media/captures.h"
#include "core/media/staging.h"

namespace lumetto::commands {
namespace fs = std::filesystem;

namespace {

// Holds no state, so one instance can serve steps running at the same time. Closing succeeds while
// the other steps refuse, so closing a camera that never opened is no failure.
class DesktopCamera final : public ManualCamera {
 public:
  bool available() const override { return false; }
  Result<CameraLimits, std::string> open(shell::AppHandle&, const Frame&) override {
    return fail(std::string(kPhoneOnly));
  }
  Result<void, std::string> place(shell::AppHandle&, const Frame&) override {
    return fail(std::string(kPhoneOnly));
  }
  Result<std::optional<AppliedSettings>, std::string> set(shell::AppHandle&, const Wanted&) override {
    return fail(std::string(kPhoneOnly));
  }
  Result<std::vector<std::uint8_t>, std::string> capture(shell::AppHandle&) override {
    return fail(std::string(kPhoneOnly));
  }
  Result<void, std::string> close(shell::AppHandle&) override { return {}; }
};

// Visible ASCII and tab only, as a header value must be to be read as text.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    // Bytes from 127 up are refused, which rules out all non-ASCII UTF-8 text. An empty value
    // passes.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Words the value that was received, such as "integer `5`", for the first half of an invalid type
// message.
std::string found(const nlohmann::json& value) {
  return json::describe(json::from_nlohmann(nlohmann::json(value)), json::kCommand);
}

// Integers are accepted as well, so 1 becomes 1.0, but a number inside a string is not converted:
// "2" gives invalid type: string "2", expected f64.
Result<double, std::string> f64_of(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return fail(json::invalid_type(found(value), "f64").message);
}

// Both the narrowing to float and the wording of a refusal are left to json::read_f32.
Result<float, std::string> f32_of(const nlohmann::json& value) {
  float out = 0;
  auto read = json::read_f32(json::from_nlohmann(nlohmann::json(value)), json::kCommand, out);
  if (!read) return fail(std::move(read).error().message);
  return out;
}

// The fields of a record given as an object (any key order, unknown keys ignored, missing
// ones named in declared order) or as an array of exactly the fields' count.
template <class Read>
Result<void, std::string> read_fields(const nlohmann::json& value, std::string_view name,
                                      const std::vector<std::string_view>& keys,
                                      const std::vector<bool>& required, Read read) {
  // A bad field is reported before a missing one, because the missing ones are looked for only
  // after the loop. For a Frame, {"height":1,"other":"x"} reads height, skips other and then names
  // x, the first key in declared order that was not seen.
  if (value.is_object()) {
    std::vector<bool> seen(keys.size(), false);
    for (const auto& [key, field] : value.items()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (key != keys[i]) continue;
        // A key given as null counts as seen; whether null is acceptable is for read to decide.
        seen[i] = true;
        if (auto status = read(i, field); !status) return status;
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!seen[i] && required[i]) return fail(json::missing_field(keys[i]).message);
    }
    return {};
  }
  // The required list plays no part in the array form: every position must be there, and an
  // optional field is left out by giving null.
  if (value.is_array()) {
    // The elements are read before the length is judged, so a short array with a wrong type in it
    // is refused for the type. Of a longer array only the first keys.size() elements are read.
    const std::size_t n = std::min(value.size(), keys.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto status = read(i, value[i]); !status) return status;
    }
    if (value.size() < keys.size()) {
      // Three elements for a Frame give "invalid length 3, expected struct Frame with 4 elements".
      const std::string what = std::string(name) + " with " + std::to_string(keys.size()) + " elements";
      return fail(json::invalid_length(value.size(), what).message);
    }
    if (value.size() > keys.size()) {
      return fail(json::invalid_length(value.size(), "fewer elements in array").message);
    }
    return {};
  }
  return fail(json::invalid_type(found(value), name).message);
}

// A platform step on the pool: its value, its failure text, or the pool's text for a step
// that ended without a result.
template <class F>
auto platform_step(tools::BlockingPool& pool, F step)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  // Two results are nested here: the outer one tells whether the pool ran the step to its end, the
  // inner one is the step's own. Only the outer one is unwrapped, so the step's failure reaches
  // the caller unchanged.
  auto outcome = co_await tools::run_blocking(pool, std::move(step));
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return std::move(*outcome);
}

// A new file "<prefix><nanoseconds>.jpg" in the staging area holding the bytes, created
// exclusively; the failure is the system's text with its code.
Result<fs::path, std::string> write_shot(const fs::path& library_root, std::string_view prefix,
                                         const std::vector<std::uint8_t>& bytes) {
  auto area = library::staging_area(library_root);
  if (!area) return fail(error::core_error_text(area.error()));
  auto os_error = [](int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  };
  for (int attempt = 0;; ++attempt) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count; the floor of 0 keeps a minus sign out
    // of the file name.
    const auto nanos =
        std::max<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 0);
    const fs::path path = *area / (std::string(prefix) + std::to_string(nanos) + ".jpg");
    // O_EXCL makes a name already taken fail instead of overwriting another shot, and O_NOFOLLOW
    // refuses a link in the last part of the path. Mode 0600 keeps the photo readable by its owner
    // alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is tried again. Attempts 0 to 99 go round once more, so the 101st
    // collision is returned as a failure; any other error is returned at once.
    if (fd < 0) {
      // The clock has moved on by the next attempt.
      if (errno == EEXIST && attempt < 100) continue;
      return fail(os_error(errno));
    }
    std::size_t written = 0;
    int problem = 0;
    // A write may take fewer bytes than it was given, so the loop goes on from the count written
    // so far. An interrupted call is repeated, and a return of 0, which sets no errno, is reported
    // as EIO.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // Closing can bring up a write error that was held back until then, so it counts as a failure
    // too, unless an earlier error is already recorded.
    if (::close(fd) != 0 && problem == 0) problem = errno;
    // The error code was saved in problem, so the removal of the partial file can't overwrite it
    // through errno.
    if (problem != 0) {
      ::unlink(path.c_str());
      return fail(os_error(problem));
    }
    return path;
  }
}

// A missing key and a malformed frame fail at different steps: json_arg's message is passed on as
// it is, while the reader's bare message is wrapped here with the command and argument names.
Result<Frame, std::string> frame_arg(Call& call) {
  auto value = json_arg(call, "frame");
  if (!value) return fail(std::move(value).error());
  auto frame = frame_from_value(*value);
  if (!frame) return fail(invalid_args(call.name, "frame", frame.error()));
  return *frame;
}

}  // namespace

// Made at the first call and kept until the process exits, so the reference that steps on the pool
// hold stays valid.
ManualCamera& desktop_camera() {
  static DesktopCamera camera;
  return camera;
}

Result<Frame, std::string> frame_from_value(const nlohmann::json& value) {
  Frame frame;
  // These pointers must stand in the same order as the key names given to read_fields, since the
  // index is all that links a value to its field.
  double* fields[] = {&frame.x, &frame.y, &frame.width, &frame.height};
  auto read = [&](std::size_t i, const nlohmann::json& field) -> Result<void, std::string> {
    auto number = f64_of(field);
    if (!number) return fail(std::move(number).error());
    *fields[i] = *number;
    return {};
  };
  auto status = read_fields(value, "struct Frame", {"x", "y", "width", "height"},
                            {true, true, true, true}, read);
  if (!status) return fail(std::move(status).error());
  return frame;
}

Result<Wanted, std::string> wanted_from_value(const nlohmann::json& value) {
  Wanted wanted;
  auto read = [&](std::size_t i, const nlohmann::json& field) -> Result<void, std::string> {
    // Null means the same as a missing key: the setting stays empty and is left to the camera.
    if (field.is_null()) return {};
    if (i == 0) {
      auto number = f64_of(field);
      if (!number) return fail(std::move(number).error());
      wanted.shutter = *number;
      return {};
    }
    // Here i is 1 for iso or 2 for focus, following the key list below; a new key would need a
    // case of its own.
    auto number = f32_of(field);
    if (!number) return fail(std::move(number).error());
    (i == 1 ? wanted.iso : wanted.focus) = *number;
    return {};
  };
  // Nothing is required, so {} is valid and fixes nothing, while the array form [null,100,null]
  // fixes iso alone.
  auto status = read_fields(value, "struct Wanted", {"shutter", "iso", "focus"},
                            {false, false, false}, read);
  if (!status) return fail(std::move(status).error());
  return wanted;
}

// Ranges become two-element arrays, smallest first: limits of 32 to 3200, 1/8000 to 30 and a true
// focus give {"iso":[32.0,3200.0],"shutter":[0.000125,30.0],"focus":true}.
std::string limits_json(const CameraLimits& limits) {
  std::string out = "{\"iso\":[";
  json::write_f32(out, limits.iso_min);
  out += ",";
  json::write_f32(out, limits.iso_max);
  out += "],\"shutter\":[";
  json::write_f64(out, limits.shutter_min);
  out += ",";
  json::write_f64(out, limits.shutter_max);
  out += "],\"focus\":";
  out += limits.focus ? "true" : "false";
  return out + "}";
}

// Without settings the whole answer is null. An iso that is not a number still leaves the object
// in place, with "iso":null inside it.
std::string applied_json(const std::optional<AppliedSettings>& applied) {
  if (!applied) return "null";
  std::string out = "{\"shutter\":";
  json::write_f64(out, applied->shutter);
  out += ",\"iso\":";
  json::write_f32(out, applied->iso);
  return out + "}";
}

Result<std::vector<edit::EditOp>, std::string> camera_header_ops(std::string_view header) {
  json::TextReader reader(header, json::kCommand);
  std::vector<edit::EditOp> ops;
  json::Status status = recipe::ops_from_json(reader, ops);
  // The array alone is not enough: finish refuses whatever follows it, so "[] x" fails at column
  // 4. It runs only after a good read, which keeps the first error.
  if (status) status = reader.finish();
  if (!status) return fail(status.error().text());
  return ops;
}

// The Call is held by reference across the wait, so the caller has to keep it alive until this
// ends; the callers here hold it in their own coroutine frames.
boost::asio::awaitable<Result<library::Asset, std::string>> import_shot(
    Call& call, std::vector<std::uint8_t> photo, std::string_view prefix,
    std::optional<std::string> look, std::vector<edit::EditOp> ops) {
  // The job owns all it needs. The prefix is copied from a view into a string, and the shared
  // pointer keeps the library alive while the job runs on the pool.
  auto job = [library = call.state->library, photo = std::move(photo), prefix = std::string(prefix),
              look = std::move(look), ops = std::move(ops)]() -> Result<library::Asset, std::string> {
    auto path = write_shot(library->root(), prefix, photo);
    if (!path) return fail(std::move(path).error());
    auto asset = library::import_captures(*library, *path, look, ops);
    // The file is removed before the import's result is looked at, so a failed import leaves
    // nothing in staging either. A failed removal is ignored, which keeps it from hiding that
    // result.
    std::error_code ignored;
    fs::remove(*path, ignored);
    if (!asset) return fail(error::core_error_text(asset.error()));
    return std::move(*asset);
  };
  co_return co_await platform_step(*call.pool, std::move(job));
}

namespace {

// The body is judged before the headers, so a JSON body is refused for the missing photo whatever
// the headers say. No file is written until both headers have been dealt with.
boost::asio::awaitable<Answer> save_capture(Call call) {
  auto* body = std::get_if<app_decode::RawBytes>(&call.body);
  if (body == nullptr) co_return fail(std::string(kNoPhotoBody));
  std::optional<std::string> look;
  // An empty or unreadable look is dropped and the photo is saved without one. The camera header
  // below is stricter: unreadable text is a failure.
  if (auto found = call.headers.find("look");
      found != call.headers.end() && !found->second.empty() && is_header_text(found->second)) {
    look = found->second;
  }
  std::vector<edit::EditOp> ops;
  if (auto found = call.headers.find("camera"); found != call.headers.end()) {
    if (!is_header_text(found->second)) co_return fail(std::string(kHeaderNotText));
    auto read = camera_header_ops(found->second);
    if (!read) co_return fail(std::move(read).error());
    ops = std::move(*read);
  }
  auto asset = co_await import_shot(call, std::move(body->bytes), "lumetto-shot-", std::move(look),
                                    std::move(ops));
  if (!asset) co_return fail(std::move(asset).error());
  co_return json_reply(commands::asset_json(*asset));
}

// A handler receives only the Call, so this wrapper and the four below supply the camera.
boost::asio::awaitable<Answer> manual_camera_open(Call call) {
  co_return co_await camera_open(desktop_camera(), std::move(call));
}
boost::asio::awaitable<Answer> manual_camera_place(Call call) {
  co_return co_await camera_place(desktop_camera(), std::move(call));
}
boost::asio::awaitable<Answer> manual_camera_set(Call call) {
  co_return co_await camera_set(desktop_camera(), std::move(call));
}
boost::asio::awaitable<Answer> manual_camera_capture(Call call) {
  co_return co_await camera_capture(desktop_camera(), std::move(call));
}
boost::asio::awaitable<Answer> manual_camera_close(Call call) {
  co_return co_await camera_close(desktop_camera(), std::move(call));
}

}  // namespace

// The step copies the frame and call.app but refers to the camera, which therefore has to outlive
// the job on the pool.
boost::asio::awaitable<Answer> camera_open(ManualCamera& camera, Call call) {
  auto frame = frame_arg(call);
  if (!frame) co_return fail(std::move(frame).error());
  auto step = [&camera, app = call.app, frame = *frame] { return camera.open(*app, frame); };
  auto limits = co_await platform_step(*call.pool, std::move(step));
  if (!limits) co_return fail(std::move(limits).error());
  co_return json_reply(limits_json(*limits));
}

// Takes the same path as camera_open, but a successful step has no value to show, so the reply is
// null.
boost::asio::awaitable<Answer> camera_place(ManualCamera& camera, Call call) {
  auto frame = frame_arg(call);
  if (!frame) co_return fail(std::move(frame).error());
  auto step = [&camera, app = call.app, frame = *frame] { return camera.place(*app, frame); };
  auto placed = co_await platform_step(*call.pool, std::move(step));
  if (!placed) co_return fail(std::move(placed).error());
  co_return null_reply();
}

boost::asio::awaitable<Answer> camera_set(ManualCamera& camera, Call call) {
  auto value = json_arg(call, "wanted");
  if (!value) co_return fail(std::move(value).error());
  auto wanted = wanted_from_value(*value);
  if (!wanted) co_return fail(invalid_args(call.name, "wanted", wanted.error()));
  auto step = [&camera, app = call.app, wanted = *wanted] { return camera.set(*app, wanted); };
  auto applied = co_await platform_step(*call.pool, std::move(step));
  if (!applied) co_return fail(std::move(applied).error());
  // An empty optional is a success too: the camera reported no settings, and the window receives
  // null.
  co_return json_reply(applied_json(*applied));
}

// Both arguments are decoded before the camera fires, so a bad one never costs a photo; look is
// judged first when both are wrong. Unlike in save_capture, an empty look is passed on as a look,
// which the import then refuses as an unknown preset.
boost::asio::awaitable<Answer> camera_capture(ManualCamera& camera, Call call) {
  auto look = optional_string_arg(call, "look");
  if (!look) co_return fail(std::move(look).error());
  auto ops = app_decode::edit_ops_command_arg(call.name, "camera", call.body);
  if (!ops) co_return fail(std::move(ops).error());
  auto step = [&camera, app = call.app] { return camera.capture(*app); };
  auto photo = co_await platform_step(*call.pool, std::move(step));
  if (!photo) co_return fail(std::move(photo).error());
  auto asset = co_await import_shot(call, std::move(*photo), "lumetto-manual-", std::move(*look),
                                    std::move(*ops));
  if (!asset) co_return fail(std::move(asset).error());
  co_return json_reply(commands::asset_json(*asset));
}

// There are no arguments to decode, so a failure can come only from the camera or the pool.
boost::asio::awaitable<Answer> camera_close(ManualCamera& camera, Call call) {
  auto step = [&camera, app = call.app] { return camera.close(*app); };
  auto closed = co_await platform_step(*call.pool, std::move(step));
  if (!closed) co_return fail(std::move(closed).error());
  co_return null_reply();
}

void register_camera(Registry& registry) {
  (void)registry.add("save_capture", &save_capture);
  (void)registry.add("manual_camera_open", &manual_camera_open);
  (void)registry.add("manual_camera_place", &manual_camera_place);
  (void)registry.add("manual_camera_set", &manual_camera_set);
  (void)registry.add("manual_camera_capture", &manual_camera_capture);
  (void)registry.add("manual_camera_close", &manual_camera_close);
}

}  // namespace lumetto::commands
