/*
 * Runs one speech recognition at a time on its own thread and hands its outcome to whoever waits
 * for it. The owner admits a request id, shares a session object with the new thread, and steers
 * the recognizer only through that session's control value. The thread stores its outcome and then
 * sets the finished flag, which the waiting coroutine and the shutdown path poll. A session stays
 * active, and blocks further starts, until it is retired after finishing. Cancelled and retired
 * ids go into a bounded list that start consults.
 */
#include "platform/speech_recognition.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/utf8.h"
#include "common/thread_name.h"

namespace zorvex::platform {
namespace {

// Paces both the coroutine's timer and the blocking wait of shutdown, so a finished session is
// noticed about 20 ms late at worst.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct LanguageTag {
  std::string_view tag;
  unsigned lcid;
};
// Tags are stored in lower case because the lookup lowers its input before comparing. The ids are
// decimal here and printed in hexadecimal: 1033 becomes 409 and 3082 becomes C0A.
constexpr std::array kLanguages = {
    LanguageTag{"en-us", 1033}, LanguageTag{"en-gb", 2057}, LanguageTag{"de-de", 1031}, LanguageTag{"fr-fr", 1036},
    LanguageTag{"es-es", 3082}, LanguageTag{"it-it", 1040}, LanguageTag{"ja-jp", 1041}, LanguageTag{"zh-cn", 2052},
};

// Zero-width characters such as U+200B are not in this set, so a text made only of them counts as
// words.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of valid UTF-8 text, or nothing.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      points.push_back(lead);
      ++at;
      continue;
    }
    // A length of 0 marks a malformed sequence, and one of them rejects the whole text rather than
    // being skipped.
    const std::size_t length = json::utf8_sequence_length(text, at);
    if (length == 0) return std::nullopt;
    // The mask keeps the payload bits of the lead byte. For F0 9F 93 BA the length is 4, the mask
    // is 0x07 and the lead gives 0; the three following bytes add six bits each, giving U+1F4FA.
    char32_t point = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    points.push_back(point);
    at += length;
  }
  return points;
}

}  // namespace

Result<std::string> speech_language_attribute(std::string_view tag) {
  std::string lower(tag);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& language : kLanguages) {
    if (lower != language.tag) continue;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X", language.lcid);
    return "Language=" + std::string(digits);
  }
  return fail("speech-language-unsupported");
}

// The order of the checks decides the code: 600 blanks are too large, not a missing match. An
// empty text has no points, so the white space check holds for it and it is a missing match.
SpeechOutcome judge_speech_text(std::string text) {
  const auto points = decode_utf8(text);
  if (!points) return SpeechError{"speech-recognition-failed"};
  std::size_t units = 0;
  // Points above U+FFFF need a surrogate pair in UTF-16, so 511 letters and one emoji make 513
  // units and exceed the limit.
  for (const char32_t point : *points) units += point > 0xFFFF ? 2 : 1;
  if (units > kSpeechTextLimit) return SpeechError{"speech-result-too-large"};
  if (std::all_of(points->begin(), points->end(), unicode_space)) return SpeechError{"speech-no-match"};
  return text;
}

// The recognizer is taken by reference and must outlive the call; the shared state is kept alive
// by the pointer held here.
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
  state->finished.store(true, std::memory_order_release);
}

std::thread start_speech_thread(std::shared_ptr<SpeechSharedState> state, std::string language,
                                std::shared_ptr<SpeechRecognizer> recognizer) {
  // The closure owns the state, the language and the recognizer, so the thread can outlast its
  // starter. It is mutable because it moves the first two on; the recognizer stays in the closure
  // until the worker returns.
  return std::thread([state = std::move(state), language = std::move(language),
                      recognizer = std::move(recognizer)]() mutable {
    set_current_thread_name("zorv-speech");
    speech_worker_main(std::move(state), std::move(language), *recognizer);
  });
}

bool valid_speech_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

WindowsSpeech::WindowsSpeech(std::shared_ptr<SpeechRecognizer> recognizer) : recognizer_(std::move(recognizer)) {}

Result<void> WindowsSpeech::admit_probe() {
  std::lock_guard lock(mutex_);
  if (closing_) return fail("application-closing");
  // The check and the increment share one lock, so two callers cannot both be admitted. A probe
  // ending meanwhile lowers the counter without the lock.
  if (probes_in_flight_.load() > 0 || active_) return fail("speech-busy");
  probes_in_flight_.fetch_add(1);
  return {};
}

Result<bool> WindowsSpeech::permission(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (closing_) return fail("application-closing");
  // A used id is an ordinary false, not an error. The answer reserves nothing, so start checks the
  // list again.
  return std::find(finished_ids_.begin(), finished_ids_.end(), id) == finished_ids_.end();
}

Result<std::shared_ptr<SpeechSharedState>> WindowsSpeech::start(const std::string& id, const std::string& language) {
  auto session = std::make_shared<SpeechSharedState>();
  session->request_id = id;
  std::lock_guard lock(mutex_);
  if (closing_) return fail("application-closing");
  if (std::find(finished_ids_.begin(), finished_ids_.end(), id) != finished_ids_.end()) return fail("speech-canceled");
  if (active_) return fail("speech-busy");  // a probe in flight does not block a start
  // Set before the thread exists and undone if its creation fails. The owner's lock is held
  // throughout, so no other caller sees the session before its thread handle is stored. A failed
  // start leaves the id unremembered, and it may be tried again.
  active_ = session;
  try {
    std::thread thread = start_speech_thread(session, language, recognizer_);
    std::lock_guard thread_lock(session->thread_mutex);
    session->thread = std::move(thread);
  } catch (const std::system_error&) {
    active_.reset();
    return fail("speech-platform-failed");
  }
  return session;
}

Result<void> WindowsSpeech::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  // With nothing active the request succeeds, so an end that arrives after the recognition was
  // retired does no harm.
  if (!active_) return {};
  if (active_->request_id != id) return fail("speech-owner-mismatch");
  int listening = kSpeechListening;
  active_->control.compare_exchange_strong(listening, kSpeechEndRequested);  // a cancel stays a cancel
  return {};
}

std::shared_ptr<SpeechSharedState> WindowsSpeech::cancel(const std::string& id) {
  std::shared_ptr<SpeechSharedState> session;
  {
    std::lock_guard lock(mutex_);
    // Remembered even when no session matches, so a cancel that overtakes its own start still
    // makes that start fail.
    remember_locked(id);
    if (active_ && active_->request_id == id) session = active_;
  }
  // An unconditional exchange, unlike the one in end: a cancel also overrides an earlier end
  // request.
  if (session) session->control.exchange(kSpeechCancelRequested);
  return session;
}

// The session must not be null. The finished flag is required first, so the join waits only for a
// thread that has already stored its outcome.
Result<void> WindowsSpeech::retire(const std::shared_ptr<SpeechSharedState>& session) {
  if (!session->finished.load(std::memory_order_acquire)) return fail("speech-stop-unconfirmed");
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(session->thread_mutex);
    // Taking the handle out under the lock means just one caller can join it. A session without a
    // thread skips the join.
    thread.swap(session->thread);
  }
  if (thread && thread->joinable()) {
    try {
      thread->join();
    } catch (const std::system_error&) {
      return fail("speech-stop-unconfirmed");
    }
  }
  {
    std::lock_guard lock(session->slot_mutex);
    if (session->outcome && std::holds_alternative<SpeechError>(*session->outcome) &&
        std::get<SpeechError>(*session->outcome).code == "speech-stop-unconfirmed") {
      return fail("speech-stop-unconfirmed");  // the recognizer may still hold the microphone
    }
  }
  std::lock_guard lock(mutex_);
  // A repeated retire, or one for a session since replaced, leaves the current recognition alone.
  if (active_ == session) {
    active_.reset();
    remember_locked(session->request_id);
  }
  return {};
}

void WindowsSpeech::cancel_on_focus_loss() {
  std::lock_guard lock(mutex_);
  // The id is not remembered here; the session stays active until it is retired.
  if (active_) active_->control.exchange(kSpeechCancelRequested);
}

std::shared_ptr<SpeechSharedState> WindowsSpeech::begin_shutdown() {
  std::lock_guard lock(mutex_);
  // Start tests this flag under the same lock, so no recognition can be admitted after the active
  // session is returned.
  closing_ = true;
  return active_;
}

void WindowsSpeech::begin(std::shared_ptr<SpeechSharedState> state) {
  std::lock_guard lock(mutex_);
  active_ = std::move(state);
}

std::shared_ptr<SpeechSharedState> WindowsSpeech::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool WindowsSpeech::remembers(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return std::find(finished_ids_.begin(), finished_ids_.end(), id) != finished_ids_.end();
}

// The caller holds the owner's mutex. A known id keeps its place; at 128 entries the oldest makes
// room.
void WindowsSpeech::remember_locked(const std::string& id) {
  if (std::find(finished_ids_.begin(), finished_ids_.end(), id) != finished_ids_.end()) return;
  if (finished_ids_.size() >= kRememberedIds) finished_ids_.pop_front();
  finished_ids_.push_back(id);
}

boost::asio::awaitable<SpeechOutcome> await_speech_outcome(std::shared_ptr<SpeechSharedState> session,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so a session that has finished is reported even with a limit of
    // zero.
    if (session->finished.load(std::memory_order_acquire)) {
      std::lock_guard lock(session->slot_mutex);
      if (!session->outcome) co_return SpeechError{"speech-platform-failed"};
      // Copied, not moved, because retire still reads the outcome from the slot.
      co_return *session->outcome;
    }
    // Giving up only ends this wait: the recognition runs on and its control value is untouched.
    if (std::chrono::steady_clock::now() >= deadline) co_return SpeechError{"speech-stop-unconfirmed"};
    timer.expires_after(kPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

namespace {

// Checks `done` every 20 ms for at most `limit`.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace

Result<void> shutdown_speech(WindowsSpeech& speech, std::chrono::milliseconds limit) {
  if (const auto session = speech.begin_shutdown()) {
    session->control.exchange(kSpeechCancelRequested);  // the recognizer polls it
    // The result is ignored because retire tests the flag itself and reports a thread that did not
    // finish.
    poll_until([&] { return session->finished.load(std::memory_order_acquire); }, limit);
    if (auto retired = speech.retire(session); !retired) return retired;
  }
  // Probes get a fresh limit, so with the default the two waits may take about four seconds
  // together. A failed retire returns before this wait.
  if (!poll_until([&] { return speech.probes_in_flight() == 0; }, limit)) return fail("speech-stop-unconfirmed");
  return {};
}

}  // namespace zorvex::platform
