/*
 * Wraps an asset_scheme::FileSpan in a GObject so that GIO can read it like other input streams.
 * The stream owns a heap-held span from init to finalize: span_stream_new moves the caller's file
 * into it, reads draw from it, and close swaps in an empty one.
 */
#include "app/shell/span_stream.h"

#include <algorithm>
#include <utility>

namespace lumetto::shell {
namespace {

struct SpanStream {
  GInputStream parent;
  asset_scheme::FileSpan* file;
};
struct SpanStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(SpanStream, span_stream, G_TYPE_INPUT_STREAM)

gssize span_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                        GError** error) {
  auto* file = reinterpret_cast<SpanStream*>(stream)->file;
  // The cap may make a read shorter than asked for, which GIO allows; callers ask again for the
  // rest.
  auto got = file->read(static_cast<char*>(buffer), std::min<gsize>(count, asset_scheme::kSendPiece));
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the video file could not be read");
    return -1;
  }
  return static_cast<gssize>(*got);
}

gboolean span_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<SpanStream*>(stream);
  *self->file = asset_scheme::FileSpan();
  return TRUE;
}

void span_stream_finalize(GObject* object) {
  delete reinterpret_cast<SpanStream*>(object)->file;
  G_OBJECT_CLASS(span_stream_parent_class)->finalize(object);
}

void span_stream_class_init(SpanStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = span_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = span_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = span_stream_close;
}

// GObject zero-fills instances and runs no C++ constructors, so the span lives behind a pointer
// that finalize deletes.
void span_stream_init(SpanStream* self) { self->file = new asset_scheme::FileSpan(); }

}  // namespace

GInputStream* span_stream_new(asset_scheme::FileSpan file) {
  auto* stream = static_cast<SpanStream*>(g_object_new(span_stream_get_type(), nullptr));
  *stream->file = std::move(file);
  return G_INPUT_STREAM(stream);
}

}  // namespace lumetto::shell
