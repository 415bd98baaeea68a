#include "platform/windows_speech.h"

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

}  // namespace zorvex::platform
