/*
 * Turns a camera file into a library photo whose shooting settings are saved as an edit. The
 * look's operations and the camera's are folded into one list, checked and described in a note;
 * then the file is imported and the list applied to the new asset. The look and the settings are
 * checked before import_items takes the file, so a refusal at that stage leaves it in place.
 */
#include "core/media/captures.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>

#include "core/edit/merge.h"
#include "core/edit/presets.h"
#include "core/media/apply_ops.h"
#include "core/media/import.h"
#include "core/library/sql.h"
#include "core/library/uuid.h"

namespace lumetto::library {
namespace {

using edit::EditOp;

// The camera's setting added to the look's, or taking its place.
void fold(std::vector<EditOp>& ops, const EditOp& camera) {
  // Clamping after each addition makes the order matter: exposures 2, 2 and -1 give 2, because the
  // sum is held at 3 before the -1. A kind not yet in the list is appended as given, with no clamp
  // here.
  auto same = std::find_if(ops.begin(), ops.end(),
                           [&](const EditOp& op) { return op.kind_index() == camera.kind_index(); });
  if (same == ops.end()) {
    ops.push_back(camera);
  } else if (auto* exposure = same->get_if<EditOp::Exposure>()) {
    exposure->ev = std::clamp(exposure->ev + camera.get_if<EditOp::Exposure>()->ev, -3.0f, 3.0f);
  } else if (auto* temperature = same->get_if<EditOp::Temperature>()) {
    temperature->amount =
        std::clamp(temperature->amount + camera.get_if<EditOp::Temperature>()->amount, -100.0f, 100.0f);
  } else if (auto* tint = same->get_if<EditOp::Tint>()) {
    tint->amount = std::clamp(tint->amount + camera.get_if<EditOp::Tint>()->amount, -100.0f, 100.0f);
  } else {
    *same = camera;
  }
}

// "lumetto-20240501-123456.jpg" in local time.
std::string capture_name(TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "lumetto-%Y%m%d-%H%M%S.jpg", &local);
  return text;
}

CoreResult<std::string> captured_asset_id(Library& library, const std::string& reference) {
  auto conn = library.lock();
  auto query =
      Statement::prepare(conn.db(), "SELECT id FROM assets WHERE source = ?1 AND source_ref = ?2");
  if (!query) return fail(std::move(query).error());
  query->bind(1, source_text(Source::camera)).bind(2, reference);
  auto row = query->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(DbError{0, "the imported capture has no row"});
  return query->text(0);
}

// How the photo was taken: "Disposable 필터, 뽀샤시로 찍었어요."; empty with neither part.
std::string capture_note(const std::optional<std::string>& look_name,
                         const std::vector<EditOp>& camera_ops) {
  // Looks at the camera's own operations and not at the folded list, so an exposure that belongs
  // to the look doesn't count as a manual setting.
  std::vector<std::string> parts;
  if (look_name) parts.push_back(*look_name + " 필터");
  auto soft = [](const EditOp& op) { return op.get_if<EditOp::SkinSoften>() != nullptr; };
  if (std::any_of(camera_ops.begin(), camera_ops.end(), soft)) parts.push_back("뽀샤시");
  if (std::any_of(camera_ops.begin(), camera_ops.end(), std::not_fn(soft))) parts.push_back("프로 설정");
  if (parts.empty()) return {};
  std::string note;
  for (const std::string& part : parts) note += (note.empty() ? "" : ", ") + part;
  // The particle follows the last sound: 설정 ends in a consonant and takes 으로, while 필터 and 뽀샤시 end
  // in a vowel and take 로.
  return note + (note.ends_with("설정") ? "으로 찍었어요." : "로 찍었어요.");
}

}  // namespace

CoreResult<Asset> import_captures(Library& library, const std::filesystem::path& file,
                                  const std::optional<std::string>& look_id,
                                  const std::vector<EditOp>& camera_ops) {
  std::optional<std::string> look_name;
  std::vector<EditOp> ops;
  if (look_id) {
    auto preset = presets::find_preset(*look_id);
    if (!preset) return fail(std::move(preset).error());
    look_name = preset->name;
    ops = std::move(preset->ops);
  }
  for (const EditOp& camera : camera_ops) fold(ops, camera);
  // Only a check: the folded list is what gets applied.
  if (auto merged = recipe::merge_ops(edit::Recipe{}, ops); !merged) {
    return fail(std::move(merged).error());
  }
  const std::string note = capture_note(look_name, camera_ops);

  // Finds the new row again after the import. The file name could not do that, as two shots in one
  // second share it.
  const std::string reference = new_uuid_v4();
  auto report = import_items(library, Source::camera,
                             {{.source_ref = reference,
                               .path = file,
                               .file_name = capture_name(library.now()),
                               .owned = true}});
  if (!report) return fail(std::move(report).error());
  // A refused file is listed in the report while the call itself succeeds. One item was sent, so
  // the first failure is this file's.
  if (!report->failures.empty()) return fail(error::Unsupported{report->failures.front().message});
  auto id = captured_asset_id(library, reference);
  if (!id) return fail(std::move(id).error());
  if (!ops.empty()) LUMETTO_TRY(apply_ops(library, *id, ops, note));
  // Read after the apply, so the returned asset carries the new version number.
  return asset_where(library, *id, Where::live);
}

}  // namespace lumetto::library
