#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lumetto::transcribe {

inline constexpr int kRecognizerRate = 16000;

// Reads a WAV file (integer PCM of 8 to 32 bits or 32/64-bit float, any channel
// count and rate) as mono 16-bit samples at the recogniser's rate, block by block,
// so long recordings never sit in memory whole.
class WavAudio {
 public:
  // The error text says why the file is not audio we can read.
  static std::variant<WavAudio, std::string> open(const std::filesystem::path& path);

  // Appends the next block of samples to `out`; false with `error` set when reading fails.
  bool read(std::vector<int16_t>& out, std::string& error);
  bool finished() const { return data_left_ == 0; }

  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }

 private:
  enum class Encoding { kUnsigned8, kSigned, kFloat };

  WavAudio() = default;
  float decode_sample(const unsigned char* bytes) const;
  void resample(std::vector<int16_t>& out);

  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, CloseFile> file_;
  Encoding encoding_ = Encoding::kSigned;
  int channels_ = 0;
  int sample_rate_ = 0;
  int bytes_per_sample_ = 0;
  // Bytes of sample data left; streamed WAVs whose header never got its final size
  // are read up to the end of the file.
  uint64_t data_left_ = 0;

  // Windowed-sinc resampling: mono input samples still needed, from input index
  // pending_start_ on, and the number of samples put out so far.
  std::vector<float> pending_;
  int64_t pending_start_ = 0;
  int64_t produced_ = 0;
  double step_ = 1.0;        // input samples per output sample
  double cutoff_ = 1.0;      // low-pass cut-off as a fraction of the input's Nyquist rate
  double half_width_ = 0.0;  // kernel reach in input samples
};

}  // namespace lumetto::transcribe
