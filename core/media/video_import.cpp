// The video branch of an import: probed facts, an SDR copy of HDR videos, and the proxy
// frame from which the first preview is made.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/json/write.h"
#include "core/media/import.h"
#include "core/media/import_steps.h"
#include "core/video/frames.h"
#include "core/video/probe.h"

namespace lumetto::library {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kProxyLongSide = 2048;
constexpr int kProxyQuality = 93;

// Text that is not valid UTF-8 is repaired first, so the JSON stays valid: a lone byte 0xFF is
// stored as the replacement character.
void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, error::lossy_utf8(*text));
  } else {
    out += "null";
  }
}

}  // namespace

// Builds the object by hand, which fixes the order of the keys. Missing texts are written as null
// rather than left out, so each key is present in every row.
std::string media_json(const video::MediaInfo& info) {
  std::string out = "{\"width\":";
  json::write_uint(out, info.width);
  out += ",\"height\":";
  json::write_uint(out, info.height);
  out += ",\"duration_ms\":";
  json::write_uint(out, info.duration_ms);
  out += ",\"fps\":";
  json::write_f64(out, info.fps);
  out += ",\"codec\":";
  json::write_string(out, error::lossy_utf8(info.codec));
  out += info.hdr ? ",\"hdr\":true" : ",\"hdr\":false";
  out += info.has_audio ? ",\"has_audio\":true" : ",\"has_audio\":false";
  out += ",\"rotation\":";
  json::write_int(out, info.rotation);
  out += ",\"recorded_at\":";
  write_optional_text(out, info.recorded_at);
  out += ",\"camera\":";
  write_optional_text(out, info.camera);
  out += "}";
  return out;
}

namespace detail {

// Makes all the pictures before it places the original. Placing an owned file takes it away from
// item.path, and every earlier step still reads from there.
CoreResult<PreparedImport> prepare_video(const fs::path& library_root, const ImportItem& item,
                                         std::string id) {
  // Asked first, so that without the tools the import fails before a render folder is made.
  auto tools = video::ffmpeg_or_error();
  if (!tools) return fail(std::move(tools).error());
  // ffprobe would wait for ever on a pipe or a device given a video's name.
  struct stat info;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(item.path.c_str(), &info) != 0) return fail(error::io_error(errno, item.path));
  if (!S_ISREG(info.st_mode)) {
    return fail(IoError{0, error::lossy_utf8(item.path.native()) + " is not a regular file"});
  }
  auto facts = video::probe(tools->ffprobe, item.path);
  if (!facts) return fail(std::move(facts).error());

  const fs::path folder = render_folder(library_root, id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::io_error(ec.value(), folder));

  // An HDR video is read through its SDR copy, with the copy's own facts.
  fs::path source = item.path;
  // Two sets of facts are kept apart: these describe the file that the frame is read from, while
  // `facts` stays with the original and goes into the row. An HDR video is therefore still stored
  // as HDR.
  video::MediaInfo source_facts = *facts;
  if (facts->hdr) {
    source = folder / std::string(video::kHdCopyName);
    LUMETTO_TRY(video::make_sdr_copy(item.path, source, false));
    auto copy_facts = video::probe(tools->ffprobe, source);
    if (!copy_facts) return fail(std::move(copy_facts).error());
    source_facts = *std::move(copy_facts);
  }
  // Milliseconds become seconds and then a tenth of them: 10000 ms gives 1.0 s. The length is that
  // of the file being read, which for HDR is the copy.
  const double tenth_in = static_cast<double>(source_facts.duration_ms) / 1000.0 * 0.1;
  auto frame = video::read_frame(tools->ffmpeg, source, source_facts, kProxyLongSide, tenth_in);
  if (!frame) return fail(std::move(frame).error());
  LUMETTO_TRY(store_jpeg(folder / "proxy.jpg", *frame, kProxyQuality));
  LUMETTO_TRY(write_first_preview(library_root, id, *frame));

  PreparedImport prepared;
  prepared.kind = Kind::video;
  prepared.width = facts->width;
  prepared.height = facts->height;
  prepared.duration_ms = facts->duration_ms;
  prepared.media_json = media_json(*facts);
  prepared.exif.camera = facts->camera;
  prepared.exif.taken_at = facts->recorded_at;
  // Without a recording time this falls back on the file's own time, so it has to run before
  // place_original can move the file.
  prepared.taken_at = facts->recorded_at ? *facts->recorded_at : modified_or_now(item.path);
  auto placed = place_original(library_root, item, id);
  if (!placed) return fail(std::move(placed).error());
  // The id is moved only here because place_original above still reads it.
  prepared.id = std::move(id);
  prepared.path = *std::move(placed);
  prepared.file_name = item.file_name;
  return prepared;
}

}  // namespace detail
}  // namespace lumetto::library
