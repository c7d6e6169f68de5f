// The folder and photo-picker imports (import_folder, import_from_apple_photos), their
// summary and the import-progress event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/commands/registry.h"
#include "core/media/import.h"
#include "core/sources/pick_channel.h"

namespace lumetto::events {

// "import-progress" {done, total}.
void emit_import_progress(shell::AppHandle& app, std::uint64_t done, std::uint64_t total);

}  // namespace lumetto::events

namespace lumetto::commands {

inline constexpr std::string_view kNoMainWindow = "the main window is not open";
inline constexpr std::string_view kPhotosLabel = "Apple 사진";
inline constexpr std::string_view kPhotoTooSlow = "사진을 내려받는 데 너무 오래 걸렸어요";
inline constexpr std::chrono::seconds kPhotoWait{900};

// {"imported":n,"skipped":n,"failed":[[path,message],...]}, in this order.
std::string import_summary_json(const library::ImportReport& report);

// The picker's side of the Photos import, on the pool: waits without limit for the count,
// then at most `per_item` for each picked file (reporting import-progress as they come),
// and imports what arrived with the source "apple_photos". Files that could not be staged,
// and the wait that ran out, are listed after the pipeline's failures under kPhotosLabel.
// A picker that did not open fails with its text.
Result<library::ImportReport, std::string> receive_picked_photos(
    apple_photos::PickReceiver& receiver, library::Library& library, shell::AppHandle& app,
    std::chrono::milliseconds per_item);

void register_import(Registry& registry);

}  // namespace lumetto::commands
