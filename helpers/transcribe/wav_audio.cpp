/*
 * Turns a WAV file into mono 16-bit samples at 16 kHz. open() walks the chunks, checks the format
 * and stops with the file at the first sample byte; read() then takes one block, decodes it and
 * averages the channels. At 16 kHz the samples go straight out, while other rates collect in
 * pending_ and pass through resample(), which carries its position from block to block. data_left_
 * says how much is still to be read, and read() is to be called until it is zero.
 */
#include "helpers/transcribe/wav_audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumetto::transcribe {
namespace {

constexpr uint64_t kUnknownSize = 0xFFFFFFFFu;
constexpr size_t kFramesPerRead = 4096;
constexpr size_t kMaxBlockBytes = 1 << 20;
constexpr int kMaxChannels = 64;
constexpr int kMaxRate = 1000000;
// Zeros of the sinc on each side of its centre; more of them give a sharper filter at more work
// per sample.
constexpr double kZeroCrossings = 8.0;
constexpr double kPi = 3.14159265358979323846;

uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, because shifting an int by 24 can reach its sign
  // bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Full scale is 1.0: 0.25 gives 8192, and 1.0 gives 32768, which is clamped to 32767. NaN and
// infinities become silence, as clamping would let NaN through to lround().
int16_t to_int16(float value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int16_t>(std::lround(std::clamp(value * 32768.0f, -32768.0f, 32767.0f)));
}

}  // namespace

std::variant<WavAudio, std::string> WavAudio::open(const std::filesystem::path& path) {
  WavAudio audio;
  // Opened without blocking: a FIFO named like a recording would wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat info;
  // Asked of the open descriptor, so the answer concerns the very file that will be read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::string("not a regular file");
  }
  // From here the stream owns the descriptor, and the returns below close it through `audio`. If
  // fdopen() fails, the descriptor is still ours to close.
  audio.file_.reset(fdopen(fd, "rb"));
  if (!audio.file_) {
    ::close(fd);
    return std::string(std::strerror(errno));
  }
  std::FILE* file = audio.file_.get();

  unsigned char riff[12];
  // Bytes 4 to 7, the overall size, are not looked at.
  if (std::fread(riff, 1, sizeof riff, file) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::string("not a WAV file");
  }

  bool have_format = false;
  int bits = 0;
  int block_align = 0;
  for (;;) {
    unsigned char header[8];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
      return std::string(have_format ? "the WAV file has no audio data"
                                     : "the WAV file has no format description");
    }
    // Kept in 64 bits so that adding the padding byte cannot wrap around.
    const uint64_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      unsigned char format[40] = {};
      const size_t wanted = std::min<uint64_t>(size, sizeof format);
      if (size < 16 || std::fread(format, 1, wanted, file) != wanted) {
        return std::string("the WAV format description is damaged");
      }
      uint32_t tag = le16(format);
      if (tag == 0xFFFE && size >= 40) tag = le16(format + 24);  // extensible: sub-format GUID
      audio.channels_ = static_cast<int>(le16(format + 2));
      // Limited before the cast, since a huge rate would turn negative as an int. One above the
      // maximum is still refused below.
      audio.sample_rate_ =
          static_cast<int>(std::min<uint32_t>(le32(format + 4), uint32_t{kMaxRate} + 1));
      block_align = static_cast<int>(le16(format + 12));
      bits = static_cast<int>(le16(format + 14));
      if (tag == 1 && bits == 8) {
        audio.encoding_ = Encoding::kUnsigned8;
      } else if (tag == 1 && (bits == 16 || bits == 24 || bits == 32)) {
        audio.encoding_ = Encoding::kSigned;
      } else if (tag == 3 && (bits == 32 || bits == 64)) {
        audio.encoding_ = Encoding::kFloat;
      } else {
        return std::string("the WAV encoding is not supported");
      }
      audio.bytes_per_sample_ = bits / 8;
      if (audio.channels_ > kMaxChannels) return std::string("the WAV file has too many channels");
      // Samples must be packed without padding: two channels of 24 bits need a block of 2 * 3 = 6
      // bytes.
      if (audio.channels_ < 1 || audio.sample_rate_ < 1000 || audio.sample_rate_ > kMaxRate ||
          block_align != audio.channels_ * audio.bytes_per_sample_) {
        return std::string("the WAV format description is damaged");
      }
      have_format = true;
      // Skips what was not read, plus the padding byte after an odd size: for 41 bytes that is 41
      // - 40 + 1 = 2.
      if (std::fseek(file, static_cast<long>(size - wanted + (size & 1)), SEEK_CUR) != 0) {
        return std::string("the WAV format description is damaged");
      }
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format) return std::string("the WAV file has no format description");
      audio.data_left_ = size == kUnknownSize ? UINT64_MAX : size;
      break;
    } else if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
      return std::string("the WAV file is damaged");
    }
  }

  audio.step_ = static_cast<double>(audio.sample_rate_) / kRecognizerRate;
  // Keep what the recogniser listens to (up to about 7 kHz) and nothing that would
  // fold back from above 8 kHz.
  audio.cutoff_ = 0.9 * std::min(1.0, 1.0 / audio.step_);
  // At 44.1 kHz the step is 2.75625, the cut-off about 0.327 and the reach 8 / 0.327, or 24.5
  // input samples to each side.
  audio.half_width_ = kZeroCrossings / audio.cutoff_;
  return audio;
}

float WavAudio::decode_sample(const unsigned char* bytes) const {
  switch (encoding_) {
    case Encoding::kUnsigned8:
      return (bytes[0] - 128) / 128.0f;
    case Encoding::kFloat:
      if (bytes_per_sample_ == 4) {
        float value;
        std::memcpy(&value, bytes, 4);
        return value;
      } else {
        double value;
        std::memcpy(&value, bytes, 8);
        return static_cast<float>(value);
      }
    case Encoding::kSigned:
      break;
  }
  // Place the little-endian bytes at the top of a 32-bit word to keep the sign.
  uint32_t word = 0;
  // For 16 bits the shifts are 16 and 24: -1000 is stored as 18 FC, becomes FC180000 and divides
  // to -1000 / 32768.
  for (int i = 0; i < bytes_per_sample_; ++i)
    word |= uint32_t{bytes[i]} << (8 * (4 - bytes_per_sample_ + i));
  return static_cast<float>(static_cast<int32_t>(word) / 2147483648.0);
}

// Puts out the samples whose kernel is covered by the input so far. A first block of 4096 samples
// at 44.1 kHz gives 1478 outputs; the next one needs input from index 4050 on, so 46 samples stay
// in pending_.
void WavAudio::resample(std::vector<int16_t>& out) {
  const auto available = pending_start_ + static_cast<int64_t>(pending_.size());
  for (;; ++produced_) {
    // Computed from the count each time, so rounding errors do not add up over a long recording.
    const double at = produced_ * step_;
    const auto last = static_cast<int64_t>(std::floor(at + half_width_));
    if (last >= available) break;
    double sum = 0.0;
    double weights = 0.0;
    // At the start of the audio there is nothing before index 0, so the left half of the kernel is
    // cut short.
    for (auto n = std::max(pending_start_, static_cast<int64_t>(std::ceil(at - half_width_)));
         n <= last; ++n) {
      const double distance = at - static_cast<double>(n);
      const double x = kPi * cutoff_ * distance;
      const double u = kPi * distance / half_width_;
      const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
      // The window is 1 at the centre (0.42 + 0.5 + 0.08) and 0 at the edges (0.42 - 0.5 + 0.08).
      const double blackman = 0.42 + 0.5 * std::cos(u) + 0.08 * std::cos(2.0 * u);
      sum += sinc * blackman * pending_[n - pending_start_];
      weights += sinc * blackman;
    }
    // Dividing by the weights keeps the level steady, even where the kernel is cut short.
    out.push_back(to_int16(weights > 0.0 ? static_cast<float>(sum / weights) : 0.0f));
  }
  const auto needed_from = static_cast<int64_t>(std::ceil(produced_ * step_ - half_width_));
  const auto drop =
      std::clamp<int64_t>(needed_from - pending_start_, 0, static_cast<int64_t>(pending_.size()));
  pending_.erase(pending_.begin(), pending_.begin() + drop);
  // Moves together with the erase, so an input index still finds its own sample.
  pending_start_ += drop;
}

bool WavAudio::read(std::vector<int16_t>& out, std::string& error) {
  const size_t frame_bytes = static_cast<size_t>(channels_) * bytes_per_sample_;
  // The byte limit matters for wide frames: 64 channels of 8 bytes make 512 bytes, which allows
  // 2048 frames instead of 4096.
  const size_t frames = std::min(kFramesPerRead, kMaxBlockBytes / frame_bytes);
  const size_t wanted = std::min<uint64_t>(data_left_, frames * frame_bytes);
  if (wanted == 0) return true;
  std::vector<unsigned char> bytes(wanted);
  const size_t got = std::fread(bytes.data(), 1, wanted, file_.get());
  if (got < wanted) {
    if (std::ferror(file_.get())) {
      error = std::strerror(errno);
      return false;
    }
    data_left_ = 0;  // the file ends early: take what is there
  } else {
    data_left_ -= got;
  }
  // An incomplete frame at the end is dropped: 7 bytes of 16-bit mono give 3 samples.
  for (size_t frame = 0; frame + frame_bytes <= got; frame += frame_bytes) {
    float sum = 0.0f;
    for (int channel = 0; channel < channels_; ++channel) {
      sum += decode_sample(bytes.data() + frame + channel * bytes_per_sample_);
    }
    // No resampling at the recogniser's own rate, so 16-bit mono samples come through unchanged.
    if (sample_rate_ == kRecognizerRate) {
      out.push_back(to_int16(sum / channels_));
    } else {
      pending_.push_back(sum / channels_);
    }
  }
  if (sample_rate_ != kRecognizerRate) resample(out);
  return true;
}

}  // namespace lumetto::transcribe
