// Speech recognition for voice search. A recognition blocks its caller for its whole length, so
// each one runs on a thread of its own ("zorv-speech"); the speech commands read its outcome
// from the shared result slot. The recognizer itself is a platform service behind
// SpeechRecognizer; this build's platform has none installed (NoSpeechRecognizer).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/error.h"

namespace zorvex::platform {

// A finished recognition: the recognized text, or an error code ("speech-canceled",
// "speech-provider-unavailable", "speech-platform-failed", ...).
struct SpeechError {
  std::string code;
  friend bool operator==(const SpeechError&, const SpeechError&) = default;
};
using SpeechOutcome = std::variant<std::string, SpeechError>;

// Shared between a recognition's thread and the speech commands.
struct SpeechSharedState {
  // 0: running; 2: cancellation asked (the recognizer polls it).
  std::atomic<int> control{0};
  std::mutex slot_mutex;                 // guards outcome
  std::optional<SpeechOutcome> outcome;  // the latest finished recognition
  std::atomic<bool> finished{false};     // set after the outcome is stored
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Blocks for one recognition in `language` (a language tag).
  virtual SpeechOutcome recognize(SpeechSharedState& state, const std::string& language) = 0;
};

// This platform has no speech recognizer: every recognition reports it.
class NoSpeechRecognizer final : public SpeechRecognizer {
 public:
  SpeechOutcome recognize(SpeechSharedState&, const std::string&) override {
    return SpeechError{"speech-provider-unavailable"};
  }
};

// The body of the speech thread: runs one recognition, turns an escaping exception into
// "speech-platform-failed", stores the outcome (replacing an earlier one) and marks the thread
// finished.
void speech_worker_main(std::shared_ptr<SpeechSharedState> state, std::string language,
                        SpeechRecognizer& recognizer);

// Starts the thread "zorv-speech" for one recognition; it ends by itself.
std::thread start_speech_thread(std::shared_ptr<SpeechSharedState> state, std::string language,
                                std::shared_ptr<SpeechRecognizer> recognizer);

// The speech owner (managed state): the recognition in progress, if any. Created with none.
class WindowsSpeech {
 public:
  // Records `state` as the recognition in progress (the speech commands start it).
  void begin(std::shared_ptr<SpeechSharedState> state);
  // Asks the recognition in progress, if any, to stop (window focus lost, close).
  void release_on_exit();
  // The recognition in progress, or null.
  std::shared_ptr<SpeechSharedState> active() const;

 private:
  mutable std::mutex mutex_;  // guards active_
  std::shared_ptr<SpeechSharedState> active_;
};

// Asks the recognition in progress to stop and waits for its thread to mark itself finished,
// checking every 20 ms for at most `limit`. Errors: "speech-stop-unconfirmed".
Result<void> shutdown_speech(WindowsSpeech& speech,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace zorvex::platform
