/*
 * Feeds 16 kHz samples to PocketSphinx and hands back words with their times. load() builds the
 * decoder and opens the first utterance, process() feeds pieces and closes an utterance at a long
 * enough pause, and finish() closes the last one. Both go through end_utterance(), which reads out
 * the decoder's segments and turns frame numbers into seconds. The times rest on samples_fed_ and
 * utterance_start_, so they hold only if the samples come in order and without gaps. finish()
 * leaves no utterance open, so it has to be the last call.
 */
#include "helpers/transcribe/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <optional>

#include "helpers/transcribe/wav_audio.h"

namespace lumetto::transcribe {
namespace {

// Loudness is judged per piece of 0.1 s.
constexpr size_t kPieceSamples = kRecognizerRate / 10;
// Quieter than -45 dBFS counts as a pause. The library's own voice detector drops
// the silent frames, which would shift every word time, so it stays off.
constexpr double kQuietEnergy = 184.0 * 184.0;
constexpr int kPausePieces = 5;
constexpr char kDecoderFault[] = "the speech recogniser failed while analysing the audio";

std::filesystem::path acoustic_model(const std::filesystem::path& dir) { return dir / "en-us"; }
std::filesystem::path language_model(const std::filesystem::path& dir) {
  return dir / "en-us.lm.bin";
}
std::filesystem::path dictionary(const std::filesystem::path& dir) {
  return dir / "cmudict-en-us.dict";
}

// Fillers such as <s>, <sil> and [NOISE] are not words; "the(2)" names the second
// pronunciation of "the".
std::string spoken_word(const char* word) {
  std::string text = word ? word : "";
  if (text.empty() || text.front() == '<' || text.front() == '[') return {};
  // The last "(" counts, and only behind at least one character: "the(2)" has it at index 3 and is
  // cut to "the", while a lone "(" or ")" stays as it is.
  if (const auto open = text.rfind('(');
      open != std::string::npos && open > 0 && text.back() == ')') {
    text.erase(open);
  }
  return text;
}

}  // namespace

bool speech_model_present(const std::filesystem::path& model_dir) {
  // With an error code the checks return false for a missing or unreadable folder instead of
  // throwing.
  std::error_code ignored;
  return std::filesystem::is_regular_file(acoustic_model(model_dir) / "mdef", ignored) &&
         std::filesystem::is_regular_file(language_model(model_dir), ignored) &&
         std::filesystem::is_regular_file(dictionary(model_dir), ignored);
}

void Recognizer::FreeDecoder::operator()(ps_decoder_s* decoder) const { ps_free(decoder); }

std::variant<Recognizer, std::string> Recognizer::load(const std::filesystem::path& model_dir) {
  err_set_logfp(nullptr);  // the library logs freely; standard error stays for progress lines
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic_model(model_dir).c_str(), "-lm",
                  language_model(model_dir).c_str(), "-dict", dictionary(model_dir).c_str(),
                  "-remove_silence", "no", nullptr);
  if (!config) return std::string("the recogniser settings were refused");
  Recognizer recognizer;
  recognizer.decoder_.reset(ps_init(config));
  // Read before the settings are released. A rate of 100 frames per second gives 16000 / 100 = 160
  // samples per frame.
  const int32 frame_rate = cmd_ln_int32_r(config, "-frate");
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!recognizer.decoder_) return std::string("the model files could not be loaded");
  if (frame_rate > 0) recognizer.samples_per_frame_ = kRecognizerRate / frame_rate;
  // process() expects an open utterance, so the first one is started here.
  if (ps_start_utt(recognizer.decoder_.get()) < 0) return std::string(kDecoderFault);
  return recognizer;
}

bool Recognizer::process(std::span<const int16_t> samples, const HeardFn& heard,
                         std::string& error) {
  while (!samples.empty()) {
    const auto piece = samples.first(std::min(samples.size(), kPieceSamples));
    samples = samples.subspan(piece.size());
    // The two flags mean that the search runs along with the data and that more data of this
    // utterance may follow.
    if (ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE) < 0) {
      error = kDecoderFault;
      return false;
    }
    // Counted before the pause check, because end_utterance() uses the total as the limit for word
    // ends and as the start of the next utterance.
    samples_fed_ += static_cast<int64_t>(piece.size());
    double energy = 0.0;
    for (const int16_t sample : piece) energy += static_cast<double>(sample) * sample;
    // Compares sums instead of means: a full piece is quiet below 33856 * 1600 = 54169600, and a
    // shorter one has a limit in proportion.
    if (energy < kQuietEnergy * static_cast<double>(piece.size())) {
      ++quiet_pieces_;
    } else {
      quiet_pieces_ = 0;
      heard_sound_ = true;
    }
    // Silence before the first sound does not end an utterance. After a cut heard_sound_ is false
    // again, so a long pause is cut once although quiet_pieces_ keeps growing.
    if (heard_sound_ && quiet_pieces_ >= kPausePieces) {
      if (!end_utterance(heard, error)) return false;
      if (ps_start_utt(decoder_.get()) < 0) {
        error = kDecoderFault;
        return false;
      }
    }
  }
  return true;
}

bool Recognizer::finish(const HeardFn& heard, std::string& error) {
  return end_utterance(heard, error);
}

bool Recognizer::end_utterance(const HeardFn& heard, std::string& error) {
  if (ps_end_utt(decoder_.get()) < 0) {
    error = kDecoderFault;
    return false;
  }
  const auto seconds = [](int64_t sample) { return static_cast<double>(sample) / kRecognizerRate; };
  // Frame numbers run on across utterances; each utterance opens with its <s> filler
  // at its own first frame.
  std::optional<int> first_frame_of_utterance;
  // ps_seg_next() releases the iterator when it runs off the end; leaving this loop early would
  // need ps_seg_free().
  for (ps_seg_t* segment = ps_seg_iter(decoder_.get()); segment; segment = ps_seg_next(segment)) {
    int first_frame = 0;
    int last_frame = 0;
    ps_seg_frames(segment, &first_frame, &last_frame);
    // Taken before fillers are skipped, since the opening filler marks where the utterance begins.
    if (!first_frame_of_utterance) first_frame_of_utterance = first_frame;
    HeardWord word{.text = spoken_word(ps_seg_word(segment))};
    if (word.text.empty()) continue;
    // With utterance_start_ 32000 and a first frame of 200, frame 230 begins at 32000 + 30 * 160 =
    // 36800, which is 2.3 s.
    const auto frame_start = [&](int64_t frame) {
      return utterance_start_ + (frame - *first_frame_of_utterance) * samples_per_frame_;
    };
    word.start = seconds(frame_start(first_frame));
    // The last frame belongs to the word, so the word ends where the next frame begins, but not
    // beyond the audio fed so far.
    word.end = seconds(std::min(frame_start(last_frame + 1), samples_fed_));
    if (word.end > word.start) heard(word);
  }
  utterance_start_ = samples_fed_;
  heard_sound_ = false;
  return true;
}

}  // namespace lumetto::transcribe
