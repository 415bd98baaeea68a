// Speech recognition for voice search. A recognition blocks its caller for its whole length, so
// each one runs on a thread of its own ("zorv-speech"); the speech commands read its outcome
// from the shared result slot. The recognizer itself is a platform service behind
// SpeechRecognizer (speech_pocketsphinx.h: the local dictation recognizer of this build).
//
// The owner (WindowsSpeech) admits one recognition at a time, identified by a request id the
// page chooses, and remembers the ids it retired or that were cancelled, so a cancelled or used
// id never starts a recognition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace zorvex::platform {

// A finished recognition: the recognized text, or an error code ("speech-canceled",
// "speech-provider-unavailable", "speech-platform-failed", ...).
struct SpeechError {
  std::string code;
  friend bool operator==(const SpeechError&, const SpeechError&) = default;
};
using SpeechOutcome = std::variant<std::string, SpeechError>;

// What the owner asks of a running recognition; written by the owner, read by the recognizer.
enum SpeechStop : int {
  kSpeechListening = 0,        // keep listening
  kSpeechEndRequested = 1,     // the user finished speaking: stop capturing, deliver what was heard
  kSpeechCancelRequested = 2,  // abandon the recognition
};

// One admitted recognition, shared between its thread, the owner and the awaiting command.
struct SpeechSharedState {
  std::string request_id;
  std::atomic<int> control{kSpeechListening};  // a SpeechStop
  std::mutex slot_mutex;                        // guards outcome
  std::optional<SpeechOutcome> outcome;         // the latest finished recognition
  std::atomic<bool> finished{false};            // set after the outcome is stored
  std::mutex thread_mutex;                      // guards thread
  std::optional<std::thread> thread;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Blocks for one recognition with the language attribute of speech_language_attribute; reads
  // state.control on every pass and never writes it.
  virtual SpeechOutcome recognize(SpeechSharedState& state, const std::string& language) = 0;
  // Whether a usable dictation recognizer exists; never opens the microphone.
  virtual bool probe() { return false; }
};

// This platform has no speech recognizer: every recognition reports it.
class NoSpeechRecognizer final : public SpeechRecognizer {
 public:
  SpeechOutcome recognize(SpeechSharedState&, const std::string&) override {
    return SpeechError{"speech-provider-unavailable"};
  }
};

// The language attribute of a tag ("en-US" gives "Language=409"): one of eight five-byte tags,
// ASCII case ignored. Error: "speech-language-unsupported".
Result<std::string> speech_language_attribute(std::string_view tag);

// The most UTF-16 code units a recognized text may have.
inline constexpr std::size_t kSpeechTextLimit = 512;

// The verdict on a recognizer's final text: the text unchanged, or "speech-result-too-large"
// (over 512 UTF-16 units), "speech-recognition-failed" (not UTF-8), "speech-no-match" (only
// white space).
SpeechOutcome judge_speech_text(std::string text);

// The body of the speech thread: runs one recognition, turns an escaping exception into
// "speech-platform-failed", stores the outcome (replacing an earlier one) and marks the thread
// finished.
void speech_worker_main(std::shared_ptr<SpeechSharedState> state, std::string language,
                        SpeechRecognizer& recognizer);

// Starts the thread "zorv-speech" for one recognition; it ends by itself.
std::thread start_speech_thread(std::shared_ptr<SpeechSharedState> state, std::string language,
                                std::shared_ptr<SpeechRecognizer> recognizer);

// The request id rule: 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_speech_request_id(std::string_view id);

// The speech owner (managed state). Created open, with no recognition and no remembered id.
class WindowsSpeech {
 public:
  static constexpr std::size_t kRememberedIds = 128;

  explicit WindowsSpeech(std::shared_ptr<SpeechRecognizer> recognizer = std::make_shared<NoSpeechRecognizer>());

  SpeechRecognizer& recognizer() { return *recognizer_; }
  const std::shared_ptr<SpeechRecognizer>& recognizer_handle() const { return recognizer_; }

  // Admits a capability probe. Errors: "application-closing", "speech-busy" (a recognition is
  // active or a probe is in flight). The caller calls probe_ended when the probe job ends.
  Result<void> admit_probe();
  void probe_ended() { probes_in_flight_.fetch_sub(1); }
  unsigned probes_in_flight() const { return probes_in_flight_.load(); }

  // Whether `id` may still start a recognition. Error: "application-closing".
  Result<bool> permission(const std::string& id) const;

  // Admits a recognition of `id` and starts its thread with `language` (an attribute). Errors:
  // "application-closing", "speech-canceled" (the id was cancelled or already ran),
  // "speech-busy", "speech-platform-failed" (no thread).
  Result<std::shared_ptr<SpeechSharedState>> start(const std::string& id, const std::string& language);

  // Asks the active recognition of `id` to deliver what it heard. Error: "speech-owner-mismatch"
  // (another request's recognition is active).
  Result<void> end(const std::string& id);

  // Remembers `id` as cancelled and gives its active recognition, if any, asked to cancel.
  std::shared_ptr<SpeechSharedState> cancel(const std::string& id);

  // Ends the owner's hold on a finished session: joins its thread, clears it from `active` and
  // remembers its id. Error: "speech-stop-unconfirmed" (not finished, the thread failed, or the
  // recognizer's stop was unconfirmed: the session then stays active).
  Result<void> retire(const std::shared_ptr<SpeechSharedState>& session);

  // Window focus lost: the active recognition, if any, is asked to cancel. Returns at once.
  void cancel_on_focus_loss();

  // The main window's input focus, as its focus events report it (focused from the start: the
  // window is shown in front when it opens).
  void set_main_focused(bool focused) { main_focused_.store(focused); }
  bool main_focused() const { return main_focused_.load(); }

  // Sets closing (never cleared) and gives the active session, if any.
  std::shared_ptr<SpeechSharedState> begin_shutdown();

  // Makes `state` the active recognition without admission (the close tests' stuck recognition).
  void begin(std::shared_ptr<SpeechSharedState> state);
  std::shared_ptr<SpeechSharedState> active() const;
  bool remembers(const std::string& id) const;

 private:
  void remember_locked(const std::string& id);

  std::shared_ptr<SpeechRecognizer> recognizer_;
  mutable std::mutex mutex_;  // guards finished_ids_, active_, closing_
  std::deque<std::string> finished_ids_;
  std::shared_ptr<SpeechSharedState> active_;
  bool closing_ = false;
  std::atomic<unsigned> probes_in_flight_{0};
  std::atomic<bool> main_focused_{true};
};

// The session's outcome once it has finished, checking every 20 ms on a timer for at most
// `limit`. Errors (as outcomes): "speech-stop-unconfirmed" past the limit,
// "speech-platform-failed" for a finished session without an outcome.
boost::asio::awaitable<SpeechOutcome> await_speech_outcome(std::shared_ptr<SpeechSharedState> session,
                                                           std::chrono::milliseconds limit);

// The limits of the commands' waits.
inline constexpr std::chrono::milliseconds kSpeechStartWait{20000};
inline constexpr std::chrono::milliseconds kSpeechCancelWait{2000};

// Closes the owner, cancels the active recognition and waits for its thread to mark itself
// finished, then for running probes, checking every 20 ms for at most `limit` each. Errors:
// "speech-stop-unconfirmed".
Result<void> shutdown_speech(WindowsSpeech& speech,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace zorvex::platform
