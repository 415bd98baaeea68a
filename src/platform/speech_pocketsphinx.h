// The local dictation recognizer of this build: PocketSphinx with the acoustic model, language
// model and dictionary installed per language under one model folder, fed 16 kHz mono from the
// sound server's default source (PulseAudio's simple API; PipeWire desktops serve it too).
// Nothing leaves the machine. The microphone is open only while a recognition listens.
//
// A language's model folder is ROOT/TAG (TAG the lower-case language tag, "en-us"), holding
// the acoustic model folder TAG, TAG.lm.bin and cmudict-TAG.dict, as Debian installs them. ROOT
// is $ZORVEX_SPEECH_MODEL_DIR, else /usr/share/pocketsphinx/model.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/speech_recognition.h"

namespace zorvex::platform {

struct PocketSphinxOptions {
  std::filesystem::path model_root;
  std::chrono::milliseconds listen_limit{15000};  // from the moment capture starts
  std::chrono::milliseconds final_wait{700};      // for a final text after the end of speech
};

// The options this process runs with (the model folder from the environment).
PocketSphinxOptions default_pocketsphinx_options();

// The model folder of a language attribute ("Language=409"), when its files are all there.
std::optional<std::filesystem::path> pocketsphinx_model_dir(const std::filesystem::path& root,
                                                            const std::string& attribute);

class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketSphinxRecognizer(PocketSphinxOptions options = default_pocketsphinx_options());
  // Errors (as outcomes): "speech-canceled", "speech-language-unavailable" (no model, or it does
  // not load), "speech-permission-denied" (the sound server refuses access),
  // "speech-microphone-unavailable" (no sound server answers, or it has no source to record),
  // "speech-provider-unavailable" (the decoder does not start), "speech-platform-failed"
  // (the capture closed while listening), "speech-timeout", "speech-no-match",
  // "speech-result-too-large", "speech-recognition-failed", "speech-stop-unconfirmed".
  SpeechOutcome recognize(SpeechSharedState& state, const std::string& language) override;
  // A model of some supported language loads; the sound server is not touched. The verdict is
  // kept while the model's files stay unchanged (loading takes seconds).
  bool probe() override;
  ~PocketSphinxRecognizer() override;

 private:
  struct ProbedModel {
    std::string signature;
    bool loads = false;
  };
  struct KeptDecoder;
  PocketSphinxOptions options_;
  std::mutex probe_mutex_;
  std::optional<ProbedModel> probed_;
  // The decoder of the last recognition that ended cleanly, with its model's signature: the next
  // recognition of the same model starts without loading it again (that takes seconds).
  std::mutex kept_mutex_;
  std::unique_ptr<KeptDecoder> kept_;
};

}  // namespace zorvex::platform
