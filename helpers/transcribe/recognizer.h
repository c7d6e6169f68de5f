#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

struct ps_decoder_s;

namespace lumetto::transcribe {

// One word the recogniser heard, in seconds from the start of the audio.
struct HeardWord {
  double start = 0;
  double end = 0;
  std::string text;
};
using HeardFn = std::function<void(const HeardWord&)>;

// The en-US model in Debian's layout: acoustic model folder, language model, dictionary.
bool speech_model_present(const std::filesystem::path& model_dir);

// PocketSphinx over 16 kHz mono samples. The audio is cut into utterances at pauses
// of half a second after sound, and each utterance's words are reported as soon as
// it ends.
class Recognizer {
 public:
  // The error text says why the model could not be loaded.
  static std::variant<Recognizer, std::string> load(const std::filesystem::path& model_dir);

  // False with `error` set when the decoder fails.
  bool process(std::span<const int16_t> samples, const HeardFn& heard, std::string& error);
  bool finish(const HeardFn& heard, std::string& error);

 private:
  struct FreeDecoder {
    void operator()(ps_decoder_s* decoder) const;
  };
  Recognizer() = default;
  bool end_utterance(const HeardFn& heard, std::string& error);

  std::unique_ptr<ps_decoder_s, FreeDecoder> decoder_;
  int64_t samples_per_frame_ = 160;
  int64_t samples_fed_ = 0;
  int64_t utterance_start_ = 0;
  bool heard_sound_ = false;  // in the current utterance
  int quiet_pieces_ = 0;      // in a row, at the end of what was fed
};

}  // namespace lumetto::transcribe
