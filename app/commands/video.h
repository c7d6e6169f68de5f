// The video commands: video_file, cached_video_preview, make_video_preview, export_video_file
// and save_video_to_apple_photos, and the progress reporter of every video job.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/commands/registry.h"
#include "base/error/core_error.h"
#include "core/video/render.h"

namespace lumetto::commands {

void register_video(Registry& registry);

// The reporter of a video job ("preview", "export" or "post"): "video-progress" with
// {asset_id, job, done, total} about fifty times a job (every max(total / 50, 1) frames) and
// always when done reaches total. A failed emission is dropped.
video::RenderProgress video_progress(std::shared_ptr<shell::AppHandle> app, std::string asset_id,
                                     std::string job);

// A fresh, empty "<stem>.XXXXXX.partial.mp4" beside `final_path` ("<stem>.mp4"), created
// exclusively, so that two renders of one file never write into each other.
CoreResult<std::filesystem::path> unique_partial(const std::filesystem::path& final_path);

}  // namespace lumetto::commands
