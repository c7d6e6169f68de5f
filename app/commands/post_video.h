// take_post_video: a video post draft rendered in its placement's shape, size, frame rate and
// file-size limit (cached per draft), copied under a free name with its cover, and taken into
// Photos, the share sheet, the post folder or the platform's page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.h"
#include "base/error/core_error.h"
#include "core/edit/render/picture.h"
#include "core/library/database.h"
#include "core/library/fit.h"
#include "core/publish/drafts/drafts.h"
#include "core/video/render.h"

namespace lumetto::commands {

void register_post_video(Registry& registry);

enum class PostDestination { apple_photos, share, file, compose };

struct PreparedPost {
  publish::PostDraft draft;
  std::filesystem::path video;
  std::filesystem::path cover;
};

// The command's job: the cached render copied to <stem>_<platform>_<placement>[_n].mp4 in
// the destination's folder, its cover beside it, the draft marked prepared.
CoreResult<PreparedPost> prepare_post_video(library::Library& library, std::string_view post_id,
                                            PostDestination destination,
                                            const std::filesystem::path& post_folder,
                                            const std::filesystem::path& temporary_folder,
                                            std::shared_ptr<shell::AppHandle> app);

// The draft's render in the asset's render folder, post_<id>_<16 hex>.mp4, made when missing.
CoreResult<std::filesystem::path> render_post_video(library::Library& library,
                                                    std::string_view post_id,
                                                    const video::RenderProgress& progress);

// What every frame of one render shares.
struct PostFrameContext {
  const edit::Recipe& recipe;
  std::uint32_t full_width = 1;  // of the edited frame at full size, for the look's scale
  double fps = 30;
  float clip_start = 0;  // seconds of the edited video
  edit::AspectRatio aspect = edit::AspectRatio::Original;
  library::Fit fit;
  std::uint32_t content_width = 0, content_height = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
};

// Decoded frame n with the look, fitted into the canvas, cut to even sides.
CoreResult<render::RgbImage> process_post_frame(const PostFrameContext& context,
                                                render::RgbImage frame, std::uint32_t n);

namespace detail {
// Test seam: when set, the file-size limit every render is held to instead of the
// placement's.
void set_post_max_bytes_for_testing(std::optional<std::uint64_t> max_bytes);
}  // namespace detail

}  // namespace lumetto::commands
