// The runner of lumetto-transcribe: its line protocol read into heard segments.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/video/subtitles.h"

namespace lumetto::transcribe {

// The segments the helper heard in the audio file, in the order printed, seconds from the
// file's start. Only a last `done` line with true is success; a last failed line gives its
// text, and no such line "no answer from the helper".
CoreResult<std::vector<Heard>> run_helper(const std::filesystem::path& audio,
                                          std::string_view language);

}  // namespace lumetto::transcribe
