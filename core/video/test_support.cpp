#include "core/video/test_support.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/child_process.h"

namespace lumetto::video::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumetto-video-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void make_clip(const std::vector<std::string>& args) {
  std::vector<std::string> line{"-v", "error", "-y", "-nostdin"};
  line.insert(line.end(), args.begin(), args.end());
  auto done = process::run({.program = "/usr/bin/ffmpeg", .args = line});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->status.success()) << done->error_tail;
}

}  // namespace lumetto::video::test

namespace lumetto::video::test {
namespace {

namespace fs = std::filesystem;

void copy_part(const fs::path& from, const fs::path& to, double fraction) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  bytes.resize(static_cast<std::size_t>(bytes.size() * fraction));
  std::ofstream(to, std::ios::binary) << bytes;
}

void scribble_middle(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t state = 12345;
  for (std::size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  std::ofstream(to, std::ios::binary) << bytes;
}

Clips make_clips() {
  static TempDir dir;
  Clips c;
  c.folder = dir.path();
  auto at = [&](const char* name) { return dir.path() / name; };
  c.colors = at("colors.mp4");
  make_clip({"-f", "lavfi", "-i",
             "color=red:s=64x48:r=10:d=1[a];color=lime:s=64x48:r=10:d=1[b];"
             "color=blue:s=64x48:r=10:d=1[c];[a][b][c]concat=n=3",
             "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart",
             c.colors.string()});
  const fs::path stored = at("stored.mp4");
  make_clip({"-f", "lavfi", "-i",
             "color=red:s=960x1080:r=5:d=1[l];color=blue:s=960x1080:r=5:d=1[r];[l][r]hstack",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stored.string()});
  c.rotated = at("rotated.mp4");
  make_clip({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", c.rotated.string()});
  c.tagged = at("tagged.mp4");
  make_clip({"-i", c.colors.string(), "-c", "copy", "-movflags", "use_metadata_tags",
             "-metadata", "creation_time=2024-05-01T01:02:03Z", "-metadata",
             "com.apple.quicktime.make=Apple", "-metadata", "com.apple.quicktime.model=iPhone 15 Pro",
             c.tagged.string()});
  const std::string source = "testsrc2=size=320x180:rate=10:duration=2";
  for (auto [path, transfer] : {std::pair{&c.hlg, "arib-std-b67"}, std::pair{&c.pq, "smpte2084"}}) {
    *path = at(transfer == std::string("smpte2084") ? "pq.mp4" : "hlg.mp4");
    make_clip({"-f", "lavfi", "-i", source, "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
               "-vf",
               std::string("zscale=tin=bt709:pin=bt709:min=bt709:t=") + transfer +
                   ":p=bt2020:m=bt2020nc:npl=100,format=yuv420p10le",
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace", "bt2020nc",
               "-c:a", "aac", path->string()});
  }
  c.sdr = at("sdr.mp4");
  make_clip({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", c.sdr.string()});
  c.audio_only = at("audio-only.mp4");
  make_clip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
             c.audio_only.string()});
  c.truncated = at("truncated.mp4");
  copy_part(stored, c.truncated, 0.4);  // the index comes last in this clip
  c.garbage = at("garbage.mp4");
  scribble_middle(c.colors, c.garbage);
  c.playlist = at("playlist.mp4");
  std::ofstream(c.playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n"
                            << c.colors.string() << "\n#EXT-X-ENDLIST\n";
  return c;
}

}  // namespace

const Clips& clips() {
  static const Clips made = make_clips();
  return made;
}

double mean_luma(const std::vector<std::uint8_t>& rgb) {
  double sum = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    sum += 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
  }
  return rgb.empty() ? 0 : sum / (rgb.size() / 3);
}

}  // namespace lumetto::video::test
