/*
 * Tests WavAudio on small files built byte by byte in a temporary folder. The fixture's helpers
 * write single chunks, write() wraps them in a RIFF header and saves them, and read_all() drains
 * the opened file. The tests cover exact samples, channel mixing, resampling, files that end early
 * and the text of each tested refusal.
 */
#include "helpers/transcribe/wav_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace lumetto::transcribe {
namespace {

class WavAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so it needs a writable string, which then
    // holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "wav-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  // Low half first, as WAV numbers are little-endian.
  static void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  }
  static std::string format_chunk(int tag, int channels, int rate, int bits) {
    std::string chunk = "fmt ";
    put32(chunk, 16);
    put16(chunk, tag);
    put16(chunk, channels);
    put32(chunk, rate);
    // Bytes per second, which open() does not check. The block size on the next line must match
    // the channels and bits.
    put32(chunk, rate * channels * bits / 8);
    put16(chunk, channels * bits / 8);
    put16(chunk, bits);
    return chunk;
  }
  // The declared size is separate from the bytes, so a test can announce more data than it writes.
  static std::string data_chunk(const std::string& bytes, uint32_t size) {
    std::string chunk = "data";
    put32(chunk, size);
    return chunk + bytes;
  }
  // Without `riff` the body is saved bare, for files that are no WAV at all.
  std::filesystem::path write(const std::string& name, const std::string& body, bool riff = true) {
    std::string file;
    if (riff) {
      file = "RIFF";
      // The size counts what follows it: the four letters "WAVE" and the body.
      put32(file, static_cast<uint32_t>(body.size() + 4));
      file += "WAVE";
    }
    file += body;
    const auto path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test opens it.
    std::ofstream(path, std::ios::binary) << file;
    return path;
  }
  static std::vector<int16_t> read_all(WavAudio& audio) {
    std::vector<int16_t> samples;
    std::string error;
    while (!audio.finished()) EXPECT_TRUE(audio.read(samples, error)) << error;
    return samples;
  }

  std::filesystem::path dir_;
};

TEST_F(WavAudioTest, ReadsSixteenKilohertzPcmSampleForSample) {
  std::string pcm;
  for (int16_t v : {0, 1000, -1000, 32767, -32768}) put16(pcm, static_cast<uint16_t>(v));
  // A list chunk before the data is skipped.
  std::string list = "LIST";
  put32(list, 3);
  list += "abc";
  // The padding byte after the odd size of 3. Without it the reader would look for the data chunk
  // one byte too late.
  list += '\0';
  auto opened = WavAudio::open(
      write("a.wav", format_chunk(1, 1, 16000, 16) + list + data_chunk(pcm, pcm.size())));
  ASSERT_TRUE(std::holds_alternative<WavAudio>(opened)) << std::get<std::string>(opened);
  const auto samples = read_all(std::get<WavAudio>(opened));
  // The extremes survive the way through float: -32768 becomes -1.0 and returns as -32768.
  EXPECT_EQ(samples, (std::vector<int16_t>{0, 1000, -1000, 32767, -32768}));
}

TEST_F(WavAudioTest, MixesChannelsOfEightBitAudio) {
  const std::string pcm = {'\x80', '\xC0', '\x40', '\x40'};  // (0 + .5) / 2, (-.5 - .5) / 2
  auto opened =
      WavAudio::open(write("a.wav", format_chunk(1, 2, 16000, 8) + data_chunk(pcm, pcm.size())));
  ASSERT_TRUE(std::holds_alternative<WavAudio>(opened));
  // 0.25 * 32768 is 8192 and -0.5 * 32768 is -16384.
  EXPECT_EQ(read_all(std::get<WavAudio>(opened)), (std::vector<int16_t>{8192, -16384}));
}

TEST_F(WavAudioTest, ResamplesOtherRatesKeepingSpeechAndDroppingWhatWouldFoldBack) {
  // One second of float audio at 44.1 kHz: a 1 kHz tone kept, a 12 kHz tone that a
  // plain decimation would fold onto 4 kHz removed.
  struct Case {
    double frequency;
    double min_rms, max_rms;
  };
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which lies inside the first
  // range.
  for (const Case c : {Case{1000, 0.33, 0.38}, Case{12000, 0.0, 0.01}}) {
    std::string pcm;
    for (int i = 0; i < 44100; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * c.frequency * i / 44100));
      // The float's bits are copied into an integer so that put32() can write them in file order.
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put32(pcm, bits);
    }
    // The size 0xFFFFFFFF stands for an unknown length, so this also covers reading up to the end
    // of the file.
    auto opened =
        WavAudio::open(write("f.wav", format_chunk(3, 1, 44100, 32) + data_chunk(pcm, 0xFFFFFFFF)));
    ASSERT_TRUE(std::holds_alternative<WavAudio>(opened));
    const auto samples = read_all(std::get<WavAudio>(opened));
    // The tolerance leaves room for outputs whose kernel reaches past the last input: 24.5 /
    // 2.75625 is about 9 samples.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 20);
    double energy = 0;
    // Leaves out 1000 samples at each end, where the tone's sudden start and stop would disturb
    // the measurement.
    for (size_t i = 1000; i + 1000 < samples.size(); ++i) energy += samples[i] * samples[i];
    const double rms = std::sqrt(energy / (samples.size() - 2000)) / 32767;
    EXPECT_GE(rms, c.min_rms) << c.frequency;
    EXPECT_LE(rms, c.max_rms) << c.frequency;
  }
}

TEST_F(WavAudioTest, TakesTheSamplesOfATruncatedFile) {
  std::string pcm;
  for (int i = 0; i < 3; ++i) put16(pcm, 100);
  pcm += 'x';  // half a sample at the end
  // The header announces 1000 bytes but 7 follow: three samples and a spare byte. The short read
  // ends the audio without an error.
  auto opened =
      WavAudio::open(write("a.wav", format_chunk(1, 1, 16000, 16) + data_chunk(pcm, 1000)));
  ASSERT_TRUE(std::holds_alternative<WavAudio>(opened));
  EXPECT_EQ(read_all(std::get<WavAudio>(opened)).size(), 3u);
}

TEST_F(WavAudioTest, RefusesWhatIsNotReadableAudio) {
  const std::string pcm(8, '\0');
  struct Case {
    std::string name;
    std::string body;
    bool riff;
    std::string error;
  };
  // Each case differs from a readable file in what its name says. The last one gives its string a
  // length, because the bytes contain zeros that would otherwise end it; its declared size of 4 is
  // below the required 16.
  const Case cases[] = {
      {"empty", "", false, "not a WAV file"},
      {"text", "hello, this is no audio file at all", false, "not a WAV file"},
      {"no chunks", "", true, "the WAV file has no format description"},
      {"data first", data_chunk(pcm, 8) + format_chunk(1, 1, 16000, 16), true,
       "the WAV file has no format description"},
      {"no data", format_chunk(1, 1, 16000, 16), true, "the WAV file has no audio data"},
      {"12-bit", format_chunk(1, 1, 16000, 12) + data_chunk(pcm, 8), true,
       "the WAV encoding is not supported"},
      {"a-law", format_chunk(6, 1, 8000, 8) + data_chunk(pcm, 8), true,
       "the WAV encoding is not supported"},
      {"no channels", format_chunk(1, 0, 16000, 16) + data_chunk(pcm, 8), true,
       "the WAV format description is damaged"},
      {"short format", "fmt " + std::string("\x04\0\0\0\1\0\1\0", 8), true,
       "the WAV format description is damaged"},
  };
  for (const auto& c : cases) {
    const auto opened = WavAudio::open(write(c.name, c.body, c.riff));
    ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << c.name;
    EXPECT_EQ(std::get<std::string>(opened), c.error) << c.name;
  }
  // Here the text comes from the system's error for the failed open, not from the WAV checks.
  const auto missing = WavAudio::open(dir_ / "missing.wav");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "No such file or directory");
}

}  // namespace
}  // namespace lumetto::transcribe
