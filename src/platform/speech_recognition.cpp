#include "platform/speech_recognition.h"

#include "common/thread_name.h"

namespace zorvex::platform {

void speech_worker_main(std::shared_ptr<SpeechSharedState> state, std::string language,
                        SpeechRecognizer& recognizer) {
  SpeechOutcome outcome;
  try {
    outcome = recognizer.recognize(*state, language);
  } catch (...) {
    // A crash inside the platform recognizer never leaves the thread.
    outcome = SpeechError{"speech-platform-failed"};
  }
  {
    std::lock_guard lock(state->slot_mutex);
    state->outcome = std::move(outcome);
  }
  // Written after the store, so a reader that sees it set finds the outcome in the slot.
  state->finished.store(true);
}

std::thread start_speech_thread(std::shared_ptr<SpeechSharedState> state, std::string language,
                                std::shared_ptr<SpeechRecognizer> recognizer) {
  return std::thread([state = std::move(state), language = std::move(language),
                      recognizer = std::move(recognizer)]() mutable {
    set_current_thread_name("zorv-speech");
    speech_worker_main(std::move(state), std::move(language), *recognizer);
  });
}

void WindowsSpeech::begin(std::shared_ptr<SpeechSharedState> state) {
  std::lock_guard lock(mutex_);
  active_ = std::move(state);
}

void WindowsSpeech::release_on_exit() {
  std::lock_guard lock(mutex_);
  if (active_ && !active_->finished.load()) active_->control.store(2);  // the recognizer polls it
}

std::shared_ptr<SpeechSharedState> WindowsSpeech::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

Result<void> shutdown_speech(WindowsSpeech& speech, std::chrono::milliseconds limit) {
  speech.release_on_exit();
  const auto state = speech.active();
  if (!state) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state->finished.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("speech-stop-unconfirmed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace zorvex::platform
