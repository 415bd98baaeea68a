#include "platform/speech_pocketsphinx.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <pocketsphinx.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sphinxbase/err.h>

namespace zorvex::platform {
namespace {

constexpr std::array<std::string_view, 8> kTags = {"en-us", "en-gb", "de-de", "fr-fr",
                                                   "es-es", "it-it", "ja-jp", "zh-cn"};
constexpr unsigned kRate = 16000;
constexpr std::size_t kChunkSamples = kRate / 50;  // 20 ms, one pass of the listening loop

void quiet_decoder_log() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });  // the decoder logs every step otherwise
}

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// Loads the model of `dir` (checked to be there first: the decoder ends the process on some
// missing files rather than failing).
Decoder load_decoder(const std::filesystem::path& dir) {
  quiet_decoder_log();
  const std::string tag = dir.filename().string();
  const std::string hmm = (dir / tag).string(), lm = (dir / (tag + ".lm.bin")).string(),
                    dict = (dir / ("cmudict-" + tag + ".dict")).string();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-samprate", "16000", nullptr);
  if (!config) return nullptr;
  Decoder decoder(ps_init(config));
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  return decoder;
}

struct CaptureDeleter {
  void operator()(pa_simple* capture) const { pa_simple_free(capture); }
};
using Capture = std::unique_ptr<pa_simple, CaptureDeleter>;

// The default source, 16 kHz mono, read in 20 ms fragments; `error` is the sound server's code
// when it cannot be opened.
Capture open_capture(int& error) {
  const pa_sample_spec spec{.format = PA_SAMPLE_S16LE, .rate = kRate, .channels = 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kChunkSamples * sizeof(std::int16_t));
  return Capture(pa_simple_new(nullptr, "Zorvex", PA_STREAM_RECORD, nullptr, "Voice search", &spec, nullptr, &attr,
                               &error));
}

// The size and modification time of a model folder's files: a probe's verdict holds while
// these stay the same, so asking for the capabilities again does not load the model again.
std::optional<std::string> model_signature(const std::filesystem::path& dir) {
  const std::string tag = dir.filename().string();
  std::string signature = dir.string();
  for (const auto& file : {dir / tag / "mdef", dir / tag / "means", dir / (tag + ".lm.bin"), dir / ("cmudict-" + tag + ".dict")}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto changed = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    signature += '\n' + std::to_string(size) + ' ' + std::to_string(changed.time_since_epoch().count());
  }
  return signature;
}

// Only a sound server that refuses us is a permission matter: with no server to reach or no
// recording source there is simply no microphone, and the user must not be told they declined.
std::string capture_failure_code(int error) {
  return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY ? "speech-permission-denied"
                                                           : "speech-microphone-unavailable";
}

int stop_of(const SpeechSharedState& state) { return state.control.load(std::memory_order_acquire); }

// The final text of the utterance just ended, or nothing when the decoder heard no words.
std::optional<std::string> hypothesis(ps_decoder_t* decoder) {
  std::int32_t score = 0;
  const char* text = ps_get_hyp(decoder, &score);
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

// The listening loop: capture is open and the utterance started.
SpeechOutcome listen(SpeechSharedState& state, ps_decoder_t* decoder, Capture& capture, bool& in_utterance,
                     const PocketSphinxOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.listen_limit;
  std::optional<Clock::time_point> stopped;
  bool heard = false;
  std::array<std::int16_t, kChunkSamples> chunk{};
  for (;;) {
    const int stop = stop_of(state);
    if (stop == kSpeechCancelRequested) return SpeechError{"speech-canceled"};
    if (Clock::now() >= deadline) return SpeechError{"speech-timeout"};
    if (stop == kSpeechEndRequested && !stopped) {
      capture.reset();  // capture stops; what was heard so far is decoded
      stopped = Clock::now();
      in_utterance = false;
      if (ps_end_utt(decoder) < 0) return SpeechError{"speech-stop-unconfirmed"};
      if (auto text = hypothesis(decoder)) return judge_speech_text(std::move(*text));
    }
    if (stopped) {
      if (Clock::now() - *stopped >= options.final_wait) return SpeechError{"speech-no-match"};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int error = 0;
    if (pa_simple_read(capture.get(), chunk.data(), sizeof chunk, &error) < 0) {
      return SpeechError{"speech-platform-failed"};  // the sound server or the source went away
    }
    if (ps_process_raw(decoder, chunk.data(), chunk.size(), FALSE, FALSE) < 0) {
      return SpeechError{"speech-recognition-failed"};
    }
    const bool in_speech = ps_get_in_speech(decoder) != 0;
    if (in_speech) heard = true;
    if (!heard || in_speech) continue;
    // A pause after speech: the phrase is complete.
    in_utterance = false;
    if (ps_end_utt(decoder) < 0) return SpeechError{"speech-stop-unconfirmed"};
    if (auto text = hypothesis(decoder)) return judge_speech_text(std::move(*text));
    // Noise without words: listen on for the phrase.
    heard = false;
    if (ps_start_utt(decoder) < 0) return SpeechError{"speech-platform-failed"};
    in_utterance = true;
  }
}

}  // namespace

PocketSphinxOptions default_pocketsphinx_options() {
  PocketSphinxOptions options;
  const char* root = std::getenv("ZORVEX_SPEECH_MODEL_DIR");
  options.model_root = root && *root ? std::filesystem::path(root) : std::filesystem::path("/usr/share/pocketsphinx/model");
  return options;
}

std::optional<std::filesystem::path> pocketsphinx_model_dir(const std::filesystem::path& root,
                                                            const std::string& attribute) {
  for (const auto tag : kTags) {
    const auto tag_attribute = speech_language_attribute(tag);
    if (!tag_attribute || *tag_attribute != attribute) continue;
    const std::string name(tag);
    const auto dir = root / name;
    std::error_code error;
    const bool complete = std::filesystem::is_regular_file(dir / name / "mdef", error) &&
                          std::filesystem::is_regular_file(dir / (name + ".lm.bin"), error) &&
                          std::filesystem::is_regular_file(dir / ("cmudict-" + name + ".dict"), error);
    if (complete) return dir;
    return std::nullopt;
  }
  return std::nullopt;
}

struct PocketSphinxRecognizer::KeptDecoder {
  std::string signature;
  Decoder decoder;
};

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxOptions options) : options_(std::move(options)) {}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

SpeechOutcome PocketSphinxRecognizer::recognize(SpeechSharedState& state, const std::string& language) {
  if (stop_of(state) == kSpeechCancelRequested) return SpeechError{"speech-canceled"};
  const auto dir = pocketsphinx_model_dir(options_.model_root, language);
  if (!dir) return SpeechError{"speech-language-unavailable"};
  // The kept decoder serves while its model's files are unchanged; a model whose files cannot
  // be read for a signature is loaded every time.
  const auto signature = model_signature(*dir);
  Decoder decoder;
  {
    std::lock_guard lock(kept_mutex_);
    if (kept_ && signature && kept_->signature == *signature) decoder = std::move(kept_->decoder);
    kept_.reset();
  }
  if (!decoder) decoder = load_decoder(*dir);
  if (!decoder) return SpeechError{"speech-language-unavailable"};
  const auto keep = [this, &signature, &decoder] {
    if (!signature) return;
    std::lock_guard lock(kept_mutex_);
    kept_ = std::make_unique<KeptDecoder>(KeptDecoder{*signature, std::move(decoder)});
  };
  // Loading takes a while; a cancel meanwhile never opens the microphone.
  if (stop_of(state) == kSpeechCancelRequested) {
    keep();
    return SpeechError{"speech-canceled"};
  }
  int capture_error = 0;
  Capture capture = open_capture(capture_error);
  if (!capture) {
    keep();
    return SpeechError{capture_failure_code(capture_error)};
  }
  if (ps_start_utt(decoder.get()) < 0) return SpeechError{"speech-provider-unavailable"};
  bool in_utterance = true;
  SpeechOutcome outcome = listen(state, decoder.get(), capture, in_utterance, options_);
  // Stop confirmation: the capture is closed and the decoder's utterance ended, always.
  capture.reset();
  if (in_utterance && ps_end_utt(decoder.get()) < 0) return SpeechError{"speech-stop-unconfirmed"};
  // Only a decoder whose last utterance ended is kept for the next recognition.
  keep();
  return outcome;
}

bool PocketSphinxRecognizer::probe() {
  for (const auto tag : kTags) {
    const auto attribute = speech_language_attribute(tag);
    if (!attribute) continue;
    const auto dir = pocketsphinx_model_dir(options_.model_root, *attribute);
    if (!dir) continue;
    const auto signature = model_signature(*dir);
    std::lock_guard lock(probe_mutex_);
    if (signature && probed_ && probed_->signature == *signature) return probed_->loads;
    const bool loads = load_decoder(*dir) != nullptr;
    if (signature) probed_ = ProbedModel{*signature, loads};
    return loads;
  }
  return false;
}

}  // namespace zorvex::platform
