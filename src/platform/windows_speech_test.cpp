/*
 * Checks how a recognizer's result, or its exception, ends up in the shared state with the
 * finished flag set. One test goes through start_speech_thread; the others call speech_worker_main
 * directly, so everything happens on the test's own thread and no join is needed.
 */
#include "platform/windows_speech.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvex::platform {
namespace {

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  explicit ScriptedRecognizer(std::function<SpeechOutcome()> script) : script_(std::move(script)) {}
  SpeechOutcome recognize(SpeechSharedState&, const std::string& language) override {
    languages.push_back(language);
    return script_();
  }
  // Filled on the speech thread in the first test, so it is read there only after the join.
  std::vector<std::string> languages;

 private:
  std::function<SpeechOutcome()> script_;
};

TEST(SpeechThread, StoresTheOutcomeThenMarksItselfFinished) {
  auto state = std::make_shared<SpeechSharedState>();
  auto recognizer = std::make_shared<ScriptedRecognizer>([] { return SpeechOutcome(std::string("news channel")); });
  // The join ends the worker before outcome is read without slot_mutex.
  start_speech_thread(state, "en-US", recognizer).join();
  EXPECT_TRUE(state->finished.load());
  EXPECT_EQ(state->outcome, SpeechOutcome(std::string("news channel")));
  EXPECT_EQ(recognizer->languages, std::vector<std::string>{"en-US"});
}

TEST(SpeechThread, ACrashingRecognizerReportsPlatformFailure) {
  auto state = std::make_shared<SpeechSharedState>();
  ScriptedRecognizer crashing([]() -> SpeechOutcome { throw std::runtime_error("COM went away"); });
  speech_worker_main(state, "en", crashing);
  EXPECT_TRUE(state->finished.load());
  EXPECT_EQ(state->outcome, SpeechOutcome(SpeechError{"speech-platform-failed"}));
}

TEST(SpeechThread, ASecondRecognitionReplacesTheFirstOutcome) {
  auto state = std::make_shared<SpeechSharedState>();
  ScriptedRecognizer first([] { return SpeechOutcome(std::string("first")); });
  speech_worker_main(state, "en", first);
  // The same state is used again: the error of this second run must replace the stored text
  // "first".
  NoSpeechRecognizer none;
  speech_worker_main(state, "en", none);
  EXPECT_EQ(state->outcome, SpeechOutcome(SpeechError{"speech-provider-unavailable"}));
}

}  // namespace
}  // namespace zorvex::platform
