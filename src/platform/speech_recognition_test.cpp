/*
 * Checks the speech thread, the verdict on final texts and the owner's shutdown without audio or a
 * platform recognizer. Scripted recognizers return, throw or wait as each test needs. Some tests
 * call the worker body directly on their own thread, while others start a real thread and join it
 * before reading the outcome, which is why they read the slot without its lock.
 */
#include "platform/speech_recognition.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zorvex::platform {
namespace {

// The script does not receive the session, so one that must watch the control value captures the
// state itself.
class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  explicit ScriptedRecognizer(std::function<SpeechOutcome()> script) : script_(std::move(script)) {}
  SpeechOutcome recognize(SpeechSharedState&, const std::string& language) override {
    languages.push_back(language);
    return script_();
  }
  // Filled on whichever thread runs the recognition, so a test reads it only after joining that
  // thread.
  std::vector<std::string> languages;

 private:
  std::function<SpeechOutcome()> script_;
};

TEST(SpeechThread, StoresTheOutcomeThenMarksItselfFinished) {
  auto state = std::make_shared<SpeechSharedState>();
  auto recognizer = std::make_shared<ScriptedRecognizer>([] { return SpeechOutcome(std::string("news channel")); });
  // The worker passes the language through untouched, so a plain tag serves here instead of an
  // attribute.
  start_speech_thread(state, "en-US", recognizer).join();
  EXPECT_TRUE(state->finished.load());
  EXPECT_EQ(state->outcome, SpeechOutcome(std::string("news channel")));
  EXPECT_EQ(recognizer->languages, std::vector<std::string>{"en-US"});
}

TEST(SpeechThread, ACrashingRecognizerReportsPlatformFailure) {
  auto state = std::make_shared<SpeechSharedState>();
  ScriptedRecognizer crashing([]() -> SpeechOutcome { throw std::runtime_error("COM went away"); });
  // Runs on the test's own thread: an exception that escaped the worker would reach the test.
  speech_worker_main(state, "en", crashing);
  EXPECT_TRUE(state->finished.load());
  EXPECT_EQ(state->outcome, SpeechOutcome(SpeechError{"speech-platform-failed"}));
}

TEST(SpeechThread, ASecondRecognitionReplacesTheFirstOutcome) {
  auto state = std::make_shared<SpeechSharedState>();
  ScriptedRecognizer first([] { return SpeechOutcome(std::string("first")); });
  speech_worker_main(state, "en", first);
  NoSpeechRecognizer none;
  // Reuses a state whose finished flag is already set; only the stored outcome changes.
  speech_worker_main(state, "en", none);
  EXPECT_EQ(state->outcome, SpeechOutcome(SpeechError{"speech-provider-unavailable"}));
}

TEST(SpeechText, TheVerdictOnAFinalText) {
  // Four bytes but two units, which separates the limit from the byte length: with 510 letters the
  // text has 514 bytes and 512 units, and passes.
  const std::string emoji = "\xF0\x9F\x93\xBA";  // two UTF-16 units
  const std::vector<std::pair<std::string, SpeechOutcome>> cases = {
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), SpeechError{"speech-result-too-large"}},
      {std::string(510, 'a') + emoji, std::string(510, 'a') + emoji},
      {std::string(511, 'a') + emoji, SpeechError{"speech-result-too-large"}},
      {" \r\n\t\xC2\xA0\xE3\x80\x80", SpeechError{"speech-no-match"}},  // ASCII, no-break and ideographic spaces
      {"", SpeechError{"speech-no-match"}},
      {"  news  ", std::string("  news  ")},  // delivered with its spaces
      {"news \xC3\x28", SpeechError{"speech-recognition-failed"}},
      {"\xED\xA0\x80", SpeechError{"speech-recognition-failed"}},  // a surrogate written as UTF-8
  };
  // The printed size is in bytes and identifies the failing row.
  for (const auto& [text, verdict] : cases) EXPECT_EQ(judge_speech_text(text), verdict) << text.size();
}

TEST(WindowsSpeech, ShutdownAsksTheRecognitionToStopAndWaitsForIt) {
  WindowsSpeech speech;
  // This already closes the owner for good. The sessions below still get in because begin skips
  // admission.
  EXPECT_TRUE(shutdown_speech(speech).has_value());  // nothing running
  auto state = std::make_shared<SpeechSharedState>();
  speech.begin(state);
  // A recognizer that stops once asked, as a platform recognizer polls its control value.
  auto polite = std::make_shared<ScriptedRecognizer>([state] {
    while (state->control.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return SpeechOutcome(SpeechError{"speech-canceled"});
  });
  // The test keeps the thread handle itself, so the session has none and retire has nothing to
  // join.
  std::thread thread = start_speech_thread(state, "en", polite);
  // Succeeds only if shutdown sets the cancel value, since the script loops until it sees it.
  EXPECT_TRUE(shutdown_speech(speech).has_value());
  thread.join();
  EXPECT_EQ(state->outcome, SpeechOutcome(SpeechError{"speech-canceled"}));

  // One that never stops is reported, and the stop does not wait longer than its limit.
  auto stuck = std::make_shared<SpeechSharedState>();
  // No thread ever runs for this session, so its flag stays false: the 60 ms pass and retire
  // refuses it.
  speech.begin(stuck);
  EXPECT_EQ(shutdown_speech(speech, std::chrono::milliseconds(60)).error().code, "speech-stop-unconfirmed");
}

}  // namespace
}  // namespace zorvex::platform
