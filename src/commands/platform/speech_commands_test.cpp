/*
 * Drives the speech commands through the command table with a fake application, a real
 * WindowsSpeech owner and a recognizer that loops until it is told to stop. A start is dispatched
 * without waiting for its reply, since that comes once an end, a cancel, a lost focus or the
 * shutdown stops the recognition. The test therefore waits for the recognizer's listening flag,
 * stops it, and reads the recorded reply last. Many replies are compared as whole strings, which
 * also fixes their key order.
 */
#include "commands/platform/speech_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/frame/native_state.h"
#include "lib/command_table_test_support.h"
#include "lib/window_events.h"
#include "platform/speech_recognition.h"

namespace zorvex::platform_commands {
namespace {

using namespace std::chrono_literals;
using platform::SpeechError;
using platform::SpeechOutcome;
using platform::SpeechSharedState;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;
using zorvex::testing::answer_on;
using zorvex::testing::outcome_of;
using zorvex::testing::outcome_on;

// Listens as a platform recognizer does: until it is asked to end (it then delivers `heard`) or
// to cancel, reading the stop state every few milliseconds.
class ListeningRecognizer final : public platform::SpeechRecognizer {
 public:
  SpeechOutcome recognize(SpeechSharedState& state, const std::string& language) override {
    // Pushed before listening is set, so a test that has seen the flag can read the vector without
    // a lock.
    languages.push_back(language);
    listening.store(true);
    // There is no timeout: a test that starts a recognition must also cause its end or cancel.
    for (;;) {
      // One load serves both comparisons, so a request arriving between them is handled on the
      // next round.
      const int stop = state.control.load();
      if (stop == platform::kSpeechCancelRequested) return cancel_outcome;
      if (stop == platform::kSpeechEndRequested) return heard;
      std::this_thread::sleep_for(2ms);
    }
  }
  bool probe() override { return available; }

  // The outcomes and available are plain fields read by the recognizer's side; a test changes them
  // before the start or probe that should see them.
  SpeechOutcome heard = std::string("news");
  // Replaced by speech-stop-unconfirmed to play a recognizer that cannot confirm it stopped.
  SpeechOutcome cancel_outcome = SpeechError{"speech-canceled"};
  bool available = true;
  std::atomic<bool> listening{false};
  std::vector<std::string> languages;
};

class SpeechCommands : public ::testing::Test {
 protected:
  // The commands look both objects up with try_state; without the owner they would answer
  // speech-platform-failed.
  void SetUp() override {
    app_.manage(state_);
    app_.manage(owner_);
  }

  // Starts a recognition of `id` and waits until the recognizer listens.
  std::unique_ptr<RecordedCall> start(const std::string& id, const std::string& language = "en-US") {
    // The recognizer is shared by all starts of a test, so a flag left from the previous one would
    // end the wait below too early.
    recognizer_->listening.store(false);
    auto call = std::make_unique<RecordedCall>(
        "main", "speech_start", R"({"requestId":")" + id + R"(","language":")" + language + R"(","allowCloud":false})");
    dispatch_command(app_, call->call);
    // Waits for about a second at least (500 times 2 ms) before giving up, and stops early if the
    // start was answered, that is refused. It reports no failure itself; the test's next
    // expectations do.
    for (int i = 0; i < 500 && !recognizer_->listening.load() && call->replies->empty(); ++i) std::this_thread::sleep_for(2ms);
    return call;
  }
  // The id is pasted in unescaped, so it must not contain a quote or a backslash.
  std::string id_args(const std::string& id) { return R"({"requestId":")" + id + R"("})"; }

  FakeApp app_;
  std::shared_ptr<command_frame::NativeState> state_ = std::make_shared<command_frame::NativeState>();
  // Declared before owner_, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<ListeningRecognizer> recognizer_ = std::make_shared<ListeningRecognizer>();
  std::shared_ptr<platform::WindowsSpeech> owner_ = std::make_shared<platform::WindowsSpeech>(recognizer_);
};

TEST_F(SpeechCommands, EndDeliversTheTextAsTheStartsReplyAndTheIdIsUsedUp) {
  auto call = start("a1");
  // answer_on gives the bare reply or error code, while outcome_on and outcome_of put "ok: " or
  // "error: " before it.
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("a1")), "null");
  EXPECT_EQ(outcome_of(*call), R"(ok: {"cloudPossible":false,"provider":"windows-sapi-local","requestId":"a1","text":"news"})");
  EXPECT_EQ(recognizer_->languages, std::vector<std::string>{"Language=409"});
  // Holds as soon as the reply is there, because await_start retires the session before it
  // answers.
  EXPECT_EQ(owner_->active(), nullptr);
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("a1")), R"({"granted":false})");
  // The language is valid in lower case, so the refusal comes from the id. A used id gets
  // speech-canceled although its recognition ended normally.
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"a1","language":"en-us","allowCloud":true})"),
            "error: speech-canceled");
  // allowCloud changes nothing, and the next recognition works.
  auto next = start("a2");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("a2")), "null");
  EXPECT_EQ(outcome_of(*next), R"(ok: {"cloudPossible":false,"provider":"windows-sapi-local","requestId":"a2","text":"news"})");
}

TEST_F(SpeechCommands, OneRecognitionAtATime) {
  auto call = start("first");
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"second","language":"en-US","allowCloud":false})"),
            "error: speech-busy");
  // The probe is refused too while a recognition is active.
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"), "error: speech-busy");
  // An active recognition of another id makes the end a mismatch; with none active, as for
  // "nobody" below, the answer is null.
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("second")), "speech-owner-mismatch");
  // A cancel is not undone by a later end.
  EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("first")), "ok: null");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("first")), "null");
  EXPECT_EQ(outcome_of(*call), "error: speech-canceled");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("nobody")), "null");  // none active
  // "second" was refused, not used: it may start now.
  auto second = start("second");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("second")), "null");
  EXPECT_EQ(outcome_of(*second).substr(0, 4), "ok: ");
}

TEST_F(SpeechCommands, ACancelBeforeTheStartUsesTheIdUp) {
  // Nothing is running, so the cancel answers at once, but the id is remembered as used.
  EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("early")), "ok: null");
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("early")), R"({"granted":false})");
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"early","language":"en-US","allowCloud":false})"),
            "error: speech-canceled");
  EXPECT_TRUE(recognizer_->languages.empty());  // nothing listened
}

TEST_F(SpeechCommands, RequestIdsAndLanguagesAreCheckedBeforeAdmission) {
  // The longest id allowed is 128 characters; the first case below has 129 and is refused.
  const std::string longest(128, 'x');
  for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{
           {std::string(129, 'x'), "speech-invalid-request"},
           {"", "speech-invalid-request"},
           {"a b", "speech-invalid-request"},
           {"a.b", "speech-invalid-request"},
           {longest, R"({"granted":true})"},
           {"A-z_09", R"({"granted":true})"}}) {
    EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args(id)), expected) << id;
    // Valid ids are left out because end and cancel would answer null for them, not the granted
    // reply.
    if (expected == "speech-invalid-request") {
      EXPECT_EQ(answer_on(app_, "speech_end", id_args(id)), expected);
      EXPECT_EQ(answer_on(app_, "speech_cancel", id_args(id)), expected);
    }
  }
  // A tag with an extra part, one missing from the table and the empty one are all refused. The
  // same id "l" serves each round, since a refused language does not use it up.
  for (const auto* language : {"en", "en-US-x", "pt-br", ""}) {
    EXPECT_EQ(outcome_on(app_, "speech_start", std::string(R"({"requestId":"l","language":")") + language +
                                                   R"(","allowCloud":false})"),
              "error: speech-language-unsupported")
        << language;
  }
  // The error names the missing field, so allowCloud is required although it has no effect.
  EXPECT_NE(answer_on(app_, "speech_start", R"({"requestId":"l","language":"en-US"})").find("allowCloud"), std::string::npos);
  EXPECT_EQ(owner_->active(), nullptr);
  EXPECT_TRUE(recognizer_->languages.empty());
}

TEST_F(SpeechCommands, TheLanguageTableGivesItsAttributes) {
  for (const auto& [tag, attribute] : std::vector<std::pair<std::string, std::string>>{
           {"EN-US", "Language=409"}, {"en-gb", "Language=809"}, {"de-DE", "Language=407"}, {"fr-fr", "Language=40C"},
           {"es-es", "Language=C0A"}, {"it-it", "Language=410"}, {"ja-jp", "Language=411"}, {"zh-CN", "Language=804"}}) {
    // A refused tag becomes "?" and shows up as a mismatch, instead of reading a value that is not
    // there. The mixed spellings check that case is ignored.
    EXPECT_EQ(platform::speech_language_attribute(tag).value_or("?"), attribute) << tag;
  }
}

TEST_F(SpeechCommands, FocusDecidesWhetherVoiceSearchListens) {
  shell::WindowEvent blur(shell::WindowEvent::Kind::Focused, "main", false);
  shell::WindowEvent focus(shell::WindowEvent::Kind::Focused, "main", true);
  // Starts without any focus event before it: the owner takes the window as focused until told
  // otherwise.
  auto call = start("f1");
  on_window_event(app_, blur);
  EXPECT_EQ(outcome_of(*call), "error: speech-canceled");
  // Refused before the owner's start, so "f2" stays unused and can start once the focus is back.
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"f2","language":"en-US","allowCloud":false})"),
            "error: speech-background");
  on_window_event(app_, focus);
  auto again = start("f2");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("f2")), "null");
  EXPECT_EQ(outcome_of(*again).substr(0, 4), "ok: ");
}

TEST_F(SpeechCommands, ARecognizerWhoseStopIsUnconfirmedKeepsTheOwnerBusy) {
  recognizer_->cancel_outcome = SpeechError{"speech-stop-unconfirmed"};
  auto call = start("stuck");
  // The recognizer returns after the cancel, but with the unconfirmed code, so retiring the
  // session fails and both waiting calls get that code.
  EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("stuck")), "error: speech-stop-unconfirmed");
  EXPECT_EQ(outcome_of(*call), "error: speech-stop-unconfirmed");
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"later","language":"en-US","allowCloud":false})"),
            "error: speech-busy");
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"), "error: speech-busy");
  // The session is still held, so a repeated cancel finds it and reports the same failure instead
  // of null.
  EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("stuck")), "error: speech-stop-unconfirmed");
}

TEST_F(SpeechCommands, AfterTheShutdownOnlyEndAndCancelAnswer) {
  auto call = start("s1");
  // Given the owner alone, while state_->closing stays unset, so the application-closing answers
  // below come from the owner's own checks and not from app_closing.
  EXPECT_TRUE(platform::shutdown_speech(*owner_).has_value());
  EXPECT_EQ(outcome_of(*call), "error: speech-canceled");
  EXPECT_EQ(outcome_on(app_, "speech_start", R"({"requestId":"s2","language":"en-US","allowCloud":false})"),
            "error: application-closing");
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"), "error: application-closing");
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("s2")), "application-closing");
  // End and cancel have no closing check and nothing is active any more, so both answer null.
  EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("s2")), "ok: null");
  EXPECT_EQ(answer_on(app_, "speech_end", id_args("s2")), "null");
}

TEST_F(SpeechCommands, TheCapabilitiesSayWhetherARecognizerLoads) {
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"),
            R"(ok: {"cloudConsentRequired":true,"onDeviceAvailable":true,"permissionGranted":true,"platform":"linux","serviceAvailable":false})");
  recognizer_->available = false;
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"),
            R"(ok: {"cloudConsentRequired":true,"onDeviceAvailable":false,"permissionGranted":true,"platform":"linux","serviceAvailable":false})");
  // Each probe gave its count back before its reply was sent, so none is left here.
  EXPECT_EQ(owner_->probes_in_flight(), 0u);
  // Here the flag of the application itself is set, which app_closing reads before the owner is
  // asked.
  state_->closing->store(true);
  EXPECT_EQ(outcome_on(app_, "speech_capabilities"), "error: application-closing");
}

TEST_F(SpeechCommands, The129thRememberedIdPushesTheFirstOut) {
  // The bound is inclusive: id0 to id128 are 129 ids, one more than the 128 the owner remembers,
  // so id0 is dropped.
  for (int i = 0; i <= 128; ++i) EXPECT_EQ(outcome_on(app_, "speech_cancel", id_args("id" + std::to_string(i))), "ok: null");
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("id0")), R"({"granted":true})");
  // Asking about id0 did not store it again, or id1, now the oldest, would have been pushed out in
  // turn.
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("id1")), R"({"granted":false})");
  EXPECT_EQ(answer_on(app_, "speech_request_permission", id_args("id128")), R"({"granted":false})");
}

}  // namespace
}  // namespace zorvex::platform_commands
