/*
 * Runs request_close on a FakeApp's runtime and checks its outcome code, the emitted events and
 * the exit code. A hook on the emitted events plays the page: it reads the identity from
 * "native-close-starting" and acknowledges it at the close owner, which lets the close sequence go
 * on. Tests differ in what they put in the way, such as a missing or departing page, a busy
 * storage choice, an operation in flight or a broken lock. Obstacles have to be in place before
 * the close starts, because new work is refused once the application is marked closing.
 */
#include "lifecycle/close_sequence.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/record.h"
#include "commands/frame/native_state.h"
#include "platform/speech_recognition.h"
#include "scan/resume_registry.h"
#include "shell/fake_app.h"
#include "sharing/lan/lan_manager.h"

namespace zorvex::lifecycle {
namespace {

using command_frame::NativeState;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// In the order observation, acknowledgement, storage choice. Observation is the shorter of the
// first two, so without an answer the caller gives up at 200 ms, before the native owners are
// stopped at 300 ms.
const CloseLimits kFast{200ms, 300ms, 100ms};

// Starts request_close on the runtime; the future holds its outcome code ("ok" for success).
std::future<std::string> start_close(shell::testing::FakeApp& app, CloseLimits limits,
                                     CloseTrigger trigger = CloseTrigger::Window) {
  // Shared with the completion handler, because the handler runs after this function has returned.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  // request_close takes the application by reference, so the caller must keep it alive while the
  // close runs.
  asio::co_spawn(app.runtime().io_executor(), request_close(app, limits, trigger),
                 [promise](std::exception_ptr failure, Result<void> result) {
                   // An exception that leaves the coroutine comes out as a text that none of the
                   // expected outcomes equals.
                   if (failure) return promise->set_value("exception");
                   promise->set_value(result ? "ok" : result.error().code);
                 });
  return future;
}

// Breaks `lock` the way a holder that throws does.
template <class T>
void poison(Poisonable<T>& lock) {
  // The throw destroys the guard during unwinding while it still holds the lock. Leaving the block
  // normally would just release it.
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Gives each test a fresh application with its native state already registered; without that state
// request_close fails with "application-closing" before any attempt begins.
class CloseSequenceTest : public ::testing::Test {
 protected:
  // Members are initialized before the constructor body runs, so state_ is already set here
  // although it is declared last.
  CloseSequenceTest() { app_.manage(state_); }

  std::future<std::string> request(CloseLimits limits = kFast) { return start_close(app_, limits); }

  // Answers "native-close-starting" the way the page does.
  void acknowledge_with(std::string result) {
    // Assigning the hook replaces the one before, so a test can answer a first attempt with
    // "failed" and a retry with "drained".
    app_.on_emit = [this, result](std::string_view event, const std::string& payload) {
      if (event != "native-close-starting") return;
      // The identity comes from the payload and not from a fixed value, so the same hook fits a
      // retry with a new generation.
      const auto starting = record::read_text<boost::json::value>(payload).value();
      const platform::CloseIdentity identity{std::string(starting.at("requestId").as_string()),
                                             starting.at("generation").to_number<std::uint64_t>()};
      // Answered from a thread of its own, so the hook returns without waiting for the close
      // owner.
      std::thread([this, identity, result] {
        state_->close_owner.apply_cleanup_ack(
            identity, result == "drained" ? platform::CleanupResult::Drained : platform::CleanupResult::Failed);
      }).detach();
    };
  }

  // Without an argument this lists the event names in the order of emission; with a name it lists
  // the payloads of that event.
  std::vector<std::string> names(std::string_view only = "") {
    std::vector<std::string> list;
    for (const auto& [event, payload] : app_.emitted()) {
      if (only.empty() || event == only) list.push_back(only.empty() ? event : payload);
    }
    return list;
  }

  shell::testing::FakeApp app_;
  std::shared_ptr<NativeState> state_ = std::make_shared<NativeState>();
};

TEST_F(CloseSequenceTest, ADrainedCloseSettlesAndExitsWithZero) {
  acknowledge_with("drained");
  // A running command: the close cancels it and waits until it has ended.
  std::atomic<bool> saw_cancel = false;
  // The registration is made in the capture, on the test's thread, so it is in place before the
  // close can refuse it. It lives in the thread's function object and ends with it, which lets the
  // close's wait for requests finish.
  std::thread command([this, &saw_cancel, registration = *register_request_id(**state_->requests.lock(), "scan")]() mutable {
    while (!shell::is_request_canceled(registration)) std::this_thread::sleep_for(5ms);
    saw_cancel = true;
  });
  // Observed for 5 s instead of 200 ms, because the test wants the end of the attempt and not a
  // caller that stopped watching.
  EXPECT_EQ(request(CloseLimits{5s, 300ms, 100ms}).get(), "ok");
  command.join();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(app_.exit_code, 0);
  EXPECT_TRUE(state_->closing->load());
  const auto progress = names("native-close-progress");
  // The sequence reports the front-end stage, the stage with both halves, the end of each half,
  // the final drain and the end of the attempt: six in all. An acknowledgement that takes longer
  // than 250 ms adds further ones.
  ASSERT_GE(progress.size(), 5u);
  EXPECT_NE(progress.front().find(R"("stage":"frontend")"), std::string::npos) << progress.front();
  EXPECT_EQ(progress.back(),
            R"({"schemaVersion":1,"generation":1,"running":false,"stage":"settled","reason":null,)"
            R"("frontendSettled":true,"nativeSettled":true})");
  EXPECT_EQ(names("native-close-blocked").size(), 0u);
  EXPECT_EQ(names().front(), "native-close-starting");
}

TEST_F(CloseSequenceTest, TheCloseEndsTheLanShareServerForGood) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time apart.
  const auto dir = fs::temp_directory_path() / ("close-lan-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // The server gets a real self-signed certificate, so the openssl program must be on the path.
  // The command's output is discarded, and a status other than 0 ends the test here.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                         "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()),
            0);
  auto lan = std::make_shared<sharing::lan::LanManager>();
  app_.manage(lan);
  const sharing::lan::LanExecutors on{app_.runtime().io_executor(), app_.runtime().blocking_executor()};
  // Used before and after the close with the same settings, so a different answer can come only
  // from the close. Port 0 lets the system choose a free one.
  auto start = [&] {
    return asio::co_spawn(app_.runtime().io_executor(),
                          sharing::lan::start_lan_server(lan, {"127.0.0.1", 0, cert, key, false}, on, {}),
                          asio::use_future)
        .get();
  };
  const auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().code;
  const auto port = static_cast<std::uint16_t>(std::stoi(started->address.substr(started->address.rfind(':') + 1)));

  acknowledge_with("drained");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(request(CloseLimits{5s, 3s, 100ms}).get(), "ok");
  // The acknowledgement limit is 3 s as well, so finishing sooner shows that the answer ended the
  // wait and not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE((**lan->server.lock()).has_value());
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  boost::system::error_code refused;
  // A refused connection shows that the listening socket itself is gone, not just the manager's
  // record of the server.
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  // The manager stays closed after the sequence, so a late start cannot bring the server back.
  EXPECT_EQ(start().error().code, "lan-owner-closing");
  fs::remove_all(dir);
}

TEST_F(CloseSequenceTest, AFailedCleanupBlocksTheCloseAndARetryIsGenerationTwo) {
  acknowledge_with("failed");
  EXPECT_EQ(request().get(), "frontend-cleanup-failed");
  // Just one entry: the sequence reports the block, while the watching caller gets the code as its
  // result and emits nothing more.
  EXPECT_EQ(names("native-close-blocked"), std::vector<std::string>{R"("frontend-cleanup-failed")"});
  EXPECT_NE(names("native-close-progress").back().find(R"("stage":"failed","reason":"frontend-failed")"),
            std::string::npos);
  EXPECT_FALSE(app_.exit_code.has_value());
  // Commands that pass admission are refused from now on.
  EXPECT_EQ(enter_operation(*state_).error().code, "application-closing");

  acknowledge_with("drained");
  // The failed attempt has ended, so this request creates a new one instead of joining it. The
  // closing mark of the first attempt stays set and does not stand in the way of a retry.
  EXPECT_EQ(request().get(), "ok");
  const auto starting = names("native-close-starting");
  EXPECT_NE(starting.back().find(R"("generation":2)"), std::string::npos) << starting.back();
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(CloseSequenceTest, WithoutAnswerTheCallerStopsWatchingAndTheOwnersStopAnyway) {
  // No hook is set, so the start counts as heard but nobody answers it. The caller returns after
  // 200 ms; at 300 ms the sequence stops waiting and begins the native stop, which sets the
  // closing flag polled for below.
  auto observed = request();
  EXPECT_EQ(observed.get(), "cleanup-stop-timeout");
  EXPECT_EQ(names("native-close-blocked"), std::vector<std::string>{R"("cleanup-stop-timeout")"});
  // After the acknowledgement limit the native side stops while the front-end half still waits.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!state_->closing->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state_->closing->load());
  // The front-end half still waits for its answer, and the exit comes only after both halves have
  // ended.
  EXPECT_FALSE(app_.exit_code.has_value());

  // A second request joins the running attempt; the late acknowledgement then ends it.
  acknowledge_with("drained");
  // Joining emits the start again, which is what triggers the new hook. Of the limits given here
  // only the 5 s of observation count, since the sequence keeps those of the request that created
  // it.
  EXPECT_EQ(request(CloseLimits{5s, 300ms, 100ms}).get(), "ok");
  const auto starting = names("native-close-starting");
  ASSERT_EQ(starting.size(), 2u);
  EXPECT_EQ(starting[0], starting[1]);  // the same identity again
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(CloseSequenceTest, ABusyStorageChoiceLeavesTheNativeStopUnconfirmed) {
  // Nothing clears the flag, so the wait for the storage choice polls it until its 100 ms have
  // passed and returns its error. The other owners are still stopped before that error completes
  // the drain.
  state_->storage_choice->busy.store(true);
  acknowledge_with("drained");
  EXPECT_EQ(request(CloseLimits{5s, 300ms, 100ms}).get(), "storage-recovery-stop-unconfirmed");
  EXPECT_EQ(names("native-close-blocked"), std::vector<std::string>{R"("storage-recovery-stop-unconfirmed")"});
  // The page answered "drained", so the reason names the native half.
  EXPECT_NE(names("native-close-progress").back().find(R"("reason":"native-failed")"), std::string::npos);
}

TEST_F(CloseSequenceTest, WithoutAListeningPageTheNativeSideStopsAndOnlyASignalsCloseExits) {
  struct Case {
    CloseTrigger trigger;
    std::string outcome;
    std::optional<int> exit_code;
    std::string last_progress;
  };
  // Both rows end with both halves settled: the native side stops in either case, and the trigger
  // alone decides whether the missing page counts as an error.
  const Case cases[] = {
      {CloseTrigger::Window, "cleanup-event-unavailable", std::nullopt,
       R"({"schemaVersion":1,"generation":1,"running":false,"stage":"failed","reason":"event-unavailable",)"
       R"("frontendSettled":true,"nativeSettled":true})"},
      {CloseTrigger::Signal, "ok", 0,
       R"({"schemaVersion":1,"generation":1,"running":false,"stage":"settled","reason":null,)"
       R"("frontendSettled":true,"nativeSettled":true})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.outcome);
    // Each row needs its own application and state, because the closing flag and the attempt's
    // generation would carry over.
    shell::testing::FakeApp app;
    auto state = std::make_shared<NativeState>();
    app.manage(state);
    // The start then counts as not delivered, and the sequence skips the acknowledgement wait and
    // goes straight to the native stop.
    app.page_listens = false;
    // A running command: the native stop cancels it and waits until it has ended.
    std::atomic<bool> saw_cancel = false;
    std::thread command([&saw_cancel, registration = *register_request_id(**state->requests.lock(), "scan")]() mutable {
      while (!shell::is_request_canceled(registration)) std::this_thread::sleep_for(5ms);
      saw_cancel = true;
    });
    EXPECT_EQ(start_close(app, CloseLimits{5s, 300ms, 100ms}, row.trigger).get(), row.outcome);
    command.join();
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_TRUE(state->closing->load());
    EXPECT_EQ(app.exit_code, row.exit_code);
    std::vector<std::string> progress;
    for (const auto& [event, payload] : app.emitted()) {
      if (event == "native-close-progress") progress.push_back(payload);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), row.last_progress);
  }
}

// The page heard the start and then went away (its tab closed as the close began): nothing can
// answer any more, so the close goes on as with no page at once, long before the acknowledgement
// limit, instead of waiting for an answer that cannot come.
TEST_F(CloseSequenceTest, APageThatLeavesAfterTheStartDoesNotHoldTheClose) {
  const std::pair<CloseTrigger, std::string> cases[] = {{CloseTrigger::Signal, "ok"},
                                                        {CloseTrigger::Window, "cleanup-event-unavailable"}};
  for (const auto& [trigger, outcome] : cases) {
    SCOPED_TRACE(outcome);
    shell::testing::FakeApp app;
    auto state = std::make_shared<NativeState>();
    app.manage(state);
    // The start is still heard, so the sequence enters the acknowledgement wait; listening is
    // switched off by the first progress report. The wait sends a report after 250 ms, finds no
    // listener and ends.
    app.on_emit = [&app](std::string_view event, const std::string&) {
      if (event == "native-close-progress") app.page_listens = false;
    };
    const auto started = std::chrono::steady_clock::now();
    // Observation and acknowledgement are both 60 s, so a close that sat out either limit could
    // not stay under the 20 s checked below.
    EXPECT_EQ(start_close(app, CloseLimits{60s, 60s, 100ms}, trigger).get(), outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(app.exit_code, trigger == CloseTrigger::Signal ? std::optional<int>(0) : std::nullopt);
    EXPECT_TRUE(state->closing->load());
  }
}

TEST_F(CloseSequenceTest, ARecognitionThatDoesNotStopLeavesTheCloseUnconfirmed) {
  auto speech = std::make_shared<platform::WindowsSpeech>();
  speech->begin(std::make_shared<platform::SpeechSharedState>());  // never finishes
  app_.manage(speech);
  acknowledge_with("drained");
  // Observed for 10 s, because the caller must still be watching when the speech stop gives up on
  // the recognition.
  EXPECT_EQ(request(CloseLimits{10s, 300ms, 100ms}).get(), "speech-stop-unconfirmed");
  EXPECT_EQ(names("native-close-blocked"), std::vector<std::string>{R"("speech-stop-unconfirmed")"});
}

TEST_F(CloseSequenceTest, TheCloseWaitsForOperationsInFlight) {
  acknowledge_with("drained");
  // Entered before the close begins, since operations are refused once the application is closing.
  auto operation = std::make_shared<shell::OperationGuard>(*enter_operation(*state_));
  auto outcome = request(CloseLimits{5s, 300ms, 100ms});
  // The page answers at once, so after 300 ms it is the open operation that holds the close.
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout);
  // Ended by hand, so the close can finish while the test still owns the guard.
  operation->end();
  EXPECT_EQ(outcome.get(), "ok");
}

// A retry joins the native stop that already succeeded, so what breaks afterwards is seen only by
// the final drain, which waits for requests and operations and answers nothing but the request
// lock.
TEST(CloseSequence, TheFinalDrainAnswersOnlyTheRequestLock) {
  struct Case {
    std::string broken;
    // Applied between the two closes, after the first one's native stop has succeeded.
    std::function<void(NativeState&)> break_lock;
    std::string outcome;
    // The JSON text as it stands in the payload, so a code carries its quotes and null does not.
    std::string reason;
  };
  // The retry does not stop the resume registry again, so breaking that lock changes nothing. The
  // request registry is locked anew by the retry, both when it refuses new work and in the final
  // wait, so its error becomes the outcome.
  const Case cases[] = {
      {"resume registry", [](NativeState& s) { poison(s.scan_resume_registry->state); }, "ok", "null"},
      {"request registry", [](NativeState& s) { poison(s.requests); }, "request-lock", R"("request-lock")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.broken);
    shell::testing::FakeApp app;
    auto state = std::make_shared<NativeState>();
    app.manage(state);
    std::atomic<bool> drained = false;
    app.on_emit = [&state, &drained](std::string_view event, const std::string& payload) {
      if (event != "native-close-starting") return;
      const auto starting = record::read_text<boost::json::value>(payload).value();
      const platform::CloseIdentity identity{std::string(starting.at("requestId").as_string()),
                                             starting.at("generation").to_number<std::uint64_t>()};
      // Read when the start is heard and not in the thread, so the answer belongs to the attempt
      // that asked for it.
      const auto result = drained.load() ? platform::CleanupResult::Drained : platform::CleanupResult::Failed;
      // The thread holds its own share of the state, which is otherwise local to this row.
      std::thread([state, identity, result] { state->close_owner.apply_cleanup_ack(identity, result); }).detach();
    };
    // The front end fails here on purpose: the native stop completes without error, yet the
    // application does not exit and a second close can follow.
    EXPECT_EQ(start_close(app, CloseLimits{5s, 300ms, 100ms}).get(), "frontend-cleanup-failed");
    row.break_lock(*state);
    drained.store(true);
    EXPECT_EQ(start_close(app, CloseLimits{5s, 300ms, 100ms}).get(), row.outcome);
    std::string last_progress;
    for (const auto& [event, payload] : app.emitted()) {
      if (event == "native-close-progress") last_progress = payload;
    }
    EXPECT_NE(last_progress.find(R"("reason":)" + row.reason), std::string::npos) << last_progress;
  }
}

}  // namespace
}  // namespace zorvex::lifecycle
