// Redraw of a spot, or of the whole photo, by an outside image service: the picture sent, the
// mask OpenAI gets, and the patch made from the picture that comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/edit/render/picture.h"
#include "core/library/assets.h"
#include "core/library/database.h"
#include "core/vision/erase.h"

namespace lumetto::redraw {

struct RedrawRequest {
  std::string prompt;
  std::string extra;  // standing instructions sent after the prompt; not kept in the patch
  std::string model;
  std::string key;
  std::optional<edit::Target> target;  // none: the whole photo
  edit::Provider provider = edit::Provider::Gemini;
};

struct RedrawResult {
  edit::ErasePatch patch;
  std::uint32_t result_width = 0;  // the service's picture, before any resizing
  std::uint32_t result_height = 0;
  bool smaller = false;  // clearly smaller than the photo's stored size
};

// Checks the prompt, the model and the key before anything is read from the library, sends the
// photo as it is shown with the ops' patches, and stores the answer as a new patch.
CoreResult<RedrawResult> redraw(library::Library& library, std::string_view asset_id,
                                std::span<const edit::EditOp> ops, const RedrawRequest& request);

// The original with the ops' patches pasted in, inside 2048 x 2048 (Lanczos 3), 8-bit RGB:
// exactly what is sent.
CoreResult<render::RgbImage> source_image(library::Library& library, const library::Asset& asset,
                                          std::span<const edit::EditOp> ops);

// OpenAI's mask as PNG bytes: black, transparent where the spread mask is set, opaque elsewhere.
CoreResult<std::vector<std::uint8_t>> openai_mask(const render::Mask& spread);

// The region of the resized answer with the spread mask as alpha (opaque without one).
erase::Patch patch_image(const render::RgbImage& answer, const render::Mask* spread,
                         const erase::Bounds& region);

// Cloud "{service}가 보낸 그림을 읽지 못했어요. 다시 해 주세요."
CoreError unreadable_picture(edit::Provider provider);

}  // namespace lumetto::redraw
