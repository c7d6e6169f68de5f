/*
 * Gives the video tests temporary folders, scoped environment variables and a shared set of small
 * clips made with the real ffmpeg. clips() builds the set in a side folder under a file lock and
 * renames it into place when complete, so later test processes find it ready. Both guards undo
 * their work in the destructor. Failures are reported through GoogleTest, so these helpers belong
 * inside a running test.
 */
#include "core/video/test_support.h"

#include <stdlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/checkout.h"
#include "platform/process/child_process.h"

namespace lumetto::video::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumetto-video-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer. A
  // constructor cannot use ASSERT, so a failure is only recorded and the test runs on.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file that cannot be removed, which would be fatal in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before the change, because setenv may make the pointer from getenv invalid. The
  // variable is process-wide, so guards for the same name have to end in the reverse of their
  // order.
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not set before is removed again, not left as an empty string.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The args must end with the output path. The options put in front let ffmpeg overwrite a file
// without asking and keep it off the terminal's input. A failed ASSERT returns only from this
// function: the test is marked as failed, but the caller goes on.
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
  // Cuts the end off; the size is rounded down to whole bytes.
  bytes.resize(static_cast<std::size_t>(bytes.size() * fraction));
  std::ofstream(to, std::ios::binary) << bytes;
}

// Overwrites the middle third and keeps the first and last as they were. The fixed seed gives the
// same noise on each run.
void scribble_middle(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t state = 12345;
  for (std::size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; ++i) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, since the low bits of such a generator repeat after few steps.
    bytes[i] = static_cast<char>(state >> 24);
  }
  std::ofstream(to, std::ios::binary) << bytes;
}

// Every test process (ctest runs one per test) shares one set, made once under a lock
// in the build folder; a new layout of the set needs a new folder name.
Clips make_clips(const fs::path& folder) {
  // Only names the paths and creates nothing, so the same layout serves the folder being built and
  // the final one.
  Clips c;
  c.folder = folder;
  auto at = [&](const char* name) { return folder / name; };
  c.colors = at("colors.mp4");
  c.rotated = at("rotated.mp4");
  c.tagged = at("tagged.mp4");
  c.hlg = at("hlg.mp4");
  c.pq = at("pq.mp4");
  c.sdr = at("sdr.mp4");
  c.audio_only = at("audio-only.mp4");
  c.truncated = at("truncated.mp4");
  c.garbage = at("garbage.mp4");
  c.playlist = at("playlist.mp4");
  return c;
}

// Writes into the building folder. The final paths are needed for the playlist alone, which holds
// a full path and would otherwise point to a folder that is gone after the rename.
void fill_clips(const fs::path& building, const Clips& final_clips) {
  Clips c = make_clips(building);
  make_clip({"-f", "lavfi", "-i",
             "color=red:s=64x48:r=10:d=1[a];color=lime:s=64x48:r=10:d=1[b];"
             "color=blue:s=64x48:r=10:d=1[c];[a][b][c]concat=n=3",
             "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart",
             c.colors.string()});
  // An input for the rotated and truncated clips; it stays in the folder but has no field in
  // Clips.
  const fs::path stored = building / "stored.mp4";
  make_clip({"-f", "lavfi", "-i",
             "color=red:s=960x1080:r=5:d=1[l];color=blue:s=960x1080:r=5:d=1[r];[l][r]hstack",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stored.string()});
  // Copies the stream untouched and adds only the rotation tag, so the stored frames stay
  // 1920x1080.
  make_clip({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", c.rotated.string()});
  make_clip({"-i", c.colors.string(), "-c", "copy", "-movflags", "use_metadata_tags",
             "-metadata", "creation_time=2024-05-01T01:02:03Z", "-metadata",
             "com.apple.quicktime.make=Apple", "-metadata", "com.apple.quicktime.model=iPhone 15 Pro",
             c.tagged.string()});
  const std::string source = "testsrc2=size=320x180:rate=10:duration=2";
  // The same SDR pattern is converted to each HDR transfer in 10 bits, and the file is tagged to
  // match what zscale produced.
  for (auto [path, transfer] : {std::pair{&c.hlg, "arib-std-b67"}, std::pair{&c.pq, "smpte2084"}}) {
    make_clip({"-f", "lavfi", "-i", source, "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
               "-vf",
               std::string("zscale=tin=bt709:pin=bt709:min=bt709:t=") + transfer +
                   ":p=bt2020:m=bt2020nc:npl=100,format=yuv420p10le",
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace", "bt2020nc",
               "-c:a", "aac", path->string()});
  }
  make_clip({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", c.sdr.string()});
  make_clip({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
             c.audio_only.string()});
  copy_part(stored, c.truncated, 0.4);  // the index comes last in this clip
  scribble_middle(c.colors, c.garbage);
  std::ofstream(c.playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n"
                            << final_clips.colors.string() << "\n#EXT-X-ENDLIST\n";
}

}  // namespace

const Clips& clips() {
  static const Clips made = [] {
    const fs::path folder = fs::path(lumetto::checkout::binary_dir()) / "core" / "video" / "test-clips-1";
    Clips c = make_clips(folder);
    // The lock file lies beside the folder, not in it, because the folder's existence is the sign
    // that the set is complete.
    const fs::path lock_path = folder.string() + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    // Checked only once the lock is held, so a process that waited finds the finished folder and
    // builds nothing.
    if (!fs::exists(folder)) {
      std::string building = folder.string() + ".building-XXXXXX";
      EXPECT_NE(::mkdtemp(building.data()), nullptr);
      fill_clips(building, c);
      std::error_code ec;
      // The rename makes the whole set appear at once. After any failure in the current test it is
      // left out, so a partial set never gets the final name and a later process tries again.
      if (!::testing::Test::HasFailure()) fs::rename(building, folder, ec);
      EXPECT_FALSE(ec) << ec.message();
      // After a rename nothing is left under this name; otherwise it clears the unfinished set.
      fs::remove_all(building, ec);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return c;
  }();
  return made;
}

// Expects interleaved 8-bit red, green and blue. The weights add up to 1, so the result stays
// within 0 to 255; pure green gives 0.587 * 255 = 149.7. An empty buffer gives 0.
double mean_luma(const std::vector<std::uint8_t>& rgb) {
  double sum = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    sum += 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
  }
  return rgb.empty() ? 0 : sum / (rgb.size() / 3);
}

}  // namespace lumetto::video::test
