// A span of a video file as a GInputStream, for the window's asset scheme.
#pragma once

#include <gio/gio.h>

#include "app/shell/asset_scheme.h"

namespace lumetto::shell {

// Reads the span a piece at a time (at most asset_scheme::kSendPiece per read); asynchronous
// reads run on GIO's worker threads, never on the main loop. A file that fails or ends early
// fails the read.
GInputStream* span_stream_new(asset_scheme::FileSpan file);

}  // namespace lumetto::shell
