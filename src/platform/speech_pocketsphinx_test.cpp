// The local recognizer on real audio: espeak-ng phrases played into a sound server the test
// starts for itself. On a machine without those tools the tests say so and skip.
#include "platform/speech_pocketsphinx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "platform/speech_sound_server_testing.h"

namespace zorvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string describe(const SpeechOutcome& outcome) {
  if (const auto* error = std::get_if<SpeechError>(&outcome)) return "error " + error->code;
  return "text \"" + std::get<std::string>(outcome) + "\"";
}

class LocalRecognizer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = testing::missing_sound_tools(); !missing.empty()) GTEST_SKIP() << "cannot run: " << missing;
    dir_ = std::filesystem::temp_directory_path() / ("zorvex-speech-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    server_ = std::make_unique<testing::SoundServer>(dir_ / "pulse");
    if (!server_->start()) GTEST_SKIP() << "cannot run: the test's PulseAudio daemon did not start";
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path phrase(const std::string& text) {
    auto wav = dir_ / (std::to_string(next_++) + ".wav");
    EXPECT_TRUE(testing::speak(text, wav)) << text;
    return wav;
  }

  // A recognition on a thread of its own, as the owner runs it: by the test's one recognizer,
  // which keeps its model loaded between recognitions as the program's does.
  std::future<SpeechOutcome> listen(SpeechSharedState& state) {
    return std::async(std::launch::async, [this, &state] { return recognizer_.recognize(state, "Language=409"); });
  }
  // By a recognizer of its own with these options.
  std::future<SpeechOutcome> listen(SpeechSharedState& state, PocketSphinxOptions options, std::string language) {
    return std::async(std::launch::async, [&state, options = std::move(options), language = std::move(language)] {
      PocketSphinxRecognizer recognizer(options);
      return recognizer.recognize(state, language);
    });
  }

  // Waits until the recognizer has its model loaded and its capture open.
  void until_listening() {
    for (int i = 0; i < 400 && !capture_open(); ++i) std::this_thread::sleep_for(20ms);
  }
  static bool capture_open() {
    FILE* out = popen("pactl list short source-outputs 2>/dev/null", "r");
    if (!out) return false;
    char line[256];
    const bool any = fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    return any;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::SoundServer> server_;
  PocketSphinxRecognizer recognizer_;
  int next_ = 0;
};

TEST_F(LocalRecognizer, ASpokenPhraseBecomesTextWhenTheSpeakerPauses) {
  const auto news = phrase("news");
  SpeechSharedState state;
  auto outcome = listen(state);
  until_listening();
  ASSERT_TRUE(capture_open());
  ASSERT_TRUE(server_->play(news));
  const auto spoken = Clock::now();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  const auto result = outcome.get();
  std::printf("\"news\" heard as %s, %lld ms after the end of speech\n", describe(result).c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spoken).count()));
  // What the words are is the engine's (the rate test prints how well it does); the pause after
  // speech must give a final text.
  EXPECT_TRUE(std::holds_alternative<std::string>(result)) << describe(result);
  // The microphone is closed once the recognition is over.
  EXPECT_FALSE(capture_open());
}

TEST_F(LocalRecognizer, EndAndCancelStopTheCaptureAndTheNextRecognitionWorks) {
  {  // An end request over silence: nothing was said, known after the final wait.
    SpeechSharedState state;
    auto outcome = listen(state);
    until_listening();
    const auto ended = Clock::now();
    state.control.store(kSpeechEndRequested);
    EXPECT_EQ(outcome.get(), SpeechOutcome(SpeechError{"speech-no-match"}));
    const auto waited = Clock::now() - ended;
    // The capture is read in blocking 20 ms fragments, so the end is seen when the fragment in
    // hand arrives; the first one waits for the sound server to start the stream (most of a
    // second on the test's null sink). The owner's 2 s cancel wait bounds it.
    std::printf("no-match %lld ms after the end request\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_GE(waited, 680ms);
    EXPECT_LT(waited, 2000ms + 700ms);
    EXPECT_FALSE(capture_open());
  }
  {  // A cancel while listening ends once the fragment in hand has arrived (see above).
    SpeechSharedState state;
    auto outcome = listen(state);
    until_listening();
    const auto canceled = Clock::now();
    state.control.store(kSpeechCancelRequested);
    EXPECT_EQ(outcome.get(), SpeechOutcome(SpeechError{"speech-canceled"}));
    const auto took = Clock::now() - canceled;
    std::printf("canceled %lld ms after the request\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2000ms);
    EXPECT_FALSE(capture_open());
  }
  {  // An end request in mid-phrase delivers what was heard so far.
    const auto wav = phrase("weather");
    SpeechSharedState state;
    auto outcome = listen(state);
    until_listening();
    ASSERT_TRUE(server_->play(wav));
    state.control.store(kSpeechEndRequested);
    const auto result = outcome.get();
    EXPECT_TRUE(std::holds_alternative<std::string>(result) || result == SpeechOutcome(SpeechError{"speech-no-match"}))
        << describe(result);
  }
}

TEST_F(LocalRecognizer, FailuresAnswerTheirCodeAndTheNextRecognitionWorks) {
  const auto news = phrase("news");
  struct Case {
    const char* what;
    std::function<void(SpeechSharedState&, PocketSphinxOptions&, std::string&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a cancel before the capture opens",
       [](SpeechSharedState& state, PocketSphinxOptions&, std::string&) { state.control.store(kSpeechCancelRequested); },
       "speech-canceled"},
      {"a model folder that is missing",
       [this](SpeechSharedState&, PocketSphinxOptions& options, std::string&) { options.model_root = dir_ / "no-models"; },
       "speech-language-unavailable"},
      {"a supported language without a model",
       [](SpeechSharedState&, PocketSphinxOptions&, std::string& language) { language = "Language=809"; },
       "speech-language-unavailable"},
      {"no sound server",
       [this](SpeechSharedState&, PocketSphinxOptions&, std::string&) { server_->stop(); },
       "speech-microphone-unavailable"},
      {"silence past the listening limit",
       [](SpeechSharedState&, PocketSphinxOptions& options, std::string&) { options.listen_limit = 1500ms; },
       "speech-timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpeechSharedState state;
    auto options = default_pocketsphinx_options();
    std::string language = "Language=409";
    c.arrange(state, options, language);
    const auto started = Clock::now();
    EXPECT_EQ(listen(state, options, language).get(), SpeechOutcome(SpeechError{c.code}));
    EXPECT_LT(Clock::now() - started, 10s);
    if (c.code == "speech-microphone-unavailable") {
      ASSERT_TRUE(server_->start());  // the next case has its sound server again
    }
  }
  {  // The sound server goes away while listening.
    SpeechSharedState state;
    auto outcome = listen(state);
    until_listening();
    server_->stop();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), SpeechOutcome(SpeechError{"speech-platform-failed"}));
  }
  ASSERT_TRUE(server_->start());
  SpeechSharedState state;
  auto outcome = listen(state);
  until_listening();
  ASSERT_TRUE(server_->play(news));
  const auto again = outcome.get();
  EXPECT_TRUE(std::holds_alternative<std::string>(again)) << describe(again);
}

TEST_F(LocalRecognizer, TheProbeLoadsAModelWithoutTouchingTheSoundServer) {
  server_->stop();
  EXPECT_TRUE(PocketSphinxRecognizer().probe());
  auto options = default_pocketsphinx_options();
  options.model_root = dir_ / "no-models";
  EXPECT_FALSE(PocketSphinxRecognizer(options).probe());
}

TEST_F(LocalRecognizer, AProbesVerdictHoldsOnlyWhileTheModelFilesStayTheSame) {
  server_->stop();
  const auto root = dir_ / "models";
  std::filesystem::create_directories(root);
  std::filesystem::copy(default_pocketsphinx_options().model_root / "en-us", root / "en-us",
                        std::filesystem::copy_options::recursive);
  auto options = default_pocketsphinx_options();
  options.model_root = root;
  PocketSphinxRecognizer recognizer(options);
  EXPECT_TRUE(recognizer.probe());
  EXPECT_TRUE(recognizer.probe());
  // A recognition loads the model (and keeps it) before it finds no sound server.
  SpeechSharedState state;
  EXPECT_EQ(recognizer.recognize(state, "Language=409"), SpeechOutcome(SpeechError{"speech-microphone-unavailable"}));
  // A language model that no longer loads: the next probe looks again, and so does the next
  // recognition rather than using the decoder it kept.
  std::ofstream(root / "en-us" / "en-us.lm.bin", std::ios::trunc) << "not a language model";
  EXPECT_FALSE(recognizer.probe());
  EXPECT_EQ(recognizer.recognize(state, "Language=409"), SpeechOutcome(SpeechError{"speech-language-unavailable"}));
}

// Short search phrases, channel names and categories of the shared US playlist, each spoken once:
// how many come back as said, and how long after the end of speech. Printed, not asserted: the
// engine's accuracy is its own.
TEST_F(LocalRecognizer, RecognitionRateOfTwentySearchPhrases) {
  const std::vector<std::string> phrases = {
      "news",    "weather", "sports",    "movies",         "music",  "kids",   "comedy",
      "cooking", "fox news", "bloomberg", "classic movies", "travel", "history", "nature",
      "country", "family",  "court tv",  "faith",          "western", "gospel"};
  int matched = 0;
  long long total_ms = 0;
  int timed = 0;
  for (const auto& said : phrases) {
    const auto wav = phrase(said);
    SpeechSharedState state;
    auto outcome = listen(state);
    until_listening();
    ASSERT_TRUE(server_->play(wav));
    const auto spoken = Clock::now();
    if (outcome.wait_for(3s) != std::future_status::ready) state.control.store(kSpeechEndRequested);
    const auto result = outcome.get();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spoken).count();
    const bool same = result == SpeechOutcome(said);
    matched += same;
    if (std::holds_alternative<std::string>(result)) {
      total_ms += ms;
      ++timed;
    }
    std::printf("%-16s -> %-32s %5lld ms %s\n", said.c_str(), describe(result).c_str(), static_cast<long long>(ms),
                same ? "match" : "");
  }
  std::printf("recognized %d of %zu phrases as said; mean time from end of speech to text %lld ms over %d texts\n",
              matched, phrases.size(), timed ? total_ms / timed : 0LL, timed);
  EXPECT_GT(timed, 0);  // the recognizer heard something at all
}

}  // namespace
}  // namespace zorvex::platform
