// The request frame: which admission refuses what, a cancellation by request id before and
// during the work, and the one reply shaped from the work's value, failure or exception.
#include "commands/frame/request_frame.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "shell/fake_app.h"

namespace zorvex::command_frame {
namespace {

using namespace std::chrono_literals;

// The state object exists even when it is not managed, so a case can set its closing flag while
// the frame finds no state through the app.
struct Fixture {
  shell::testing::FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();

  explicit Fixture(bool with_state = true) {
    state->storage_ready->store(true);
    if (with_state) app.manage(state);
  }
  // The reply text (an error's code) of one call, or "no reply".
  template <class Work>
  std::string run(Request request, Work work) {
    // Each run records its own call, so front() belongs to this request alone. The timeout turns a
    // missing reply into a plain mismatch instead of a read from an empty list.
    shell::testing::RecordedCall recorded("main", "request_test");
    run_request(app, recorded.call, std::move(request), std::move(work));
    if (!recorded.wait_for_reply(10s)) return "no reply";
    return recorded.replies->front().text;
  }
  Result<void> cancel(std::string_view id) { return cancel_request(app, *state, id); }
};

// The reply carries this value as JSON, quotes included, so "ran" in quotes cannot be taken for an
// error code, which comes unquoted.
Result<std::string> answer() { return std::string("ran"); }

// A refusal is told from a run by the reply alone: the work could only answer the quoted "ran", so
// any bare code means that its value was not used.
TEST(RequestFrame, EachAdmissionRefusesWithItsOwnCodeAndTheWorkDoesNotRun) {
  const struct {
    const char* name;
    // These choose what the frame can find: NativeState managed or not, StorageRootState managed
    // or not, and the closing flag. In the first case closing is true on an unmanaged state, so
    // the request still runs.
    bool with_state, with_root, closing;
    Request request;
    const char* expected;
  } cases[] = {
      {"none runs without state", false, false, true, {.admission = Admission::None, .missing_state = {}}, R"("ran")"},
      {"none wanting state", false, false, false, {.admission = Admission::None}, "application-closing"},
      {"operation without state", false, false, false, {.admission = Admission::Operation}, "application-closing"},
      {"its own missing-state code", false, false, false,
       {.admission = Admission::Operation, .missing_state = "storage-initializing"}, "storage-initializing"},
      {"a root is wanted", true, false, false,
       {.admission = Admission::Request, .request_id = "r", .missing_state = "storage-initializing",
        .needs_storage_root = true},
       "storage-initializing"},
      {"closing flag without state", false, false, true, {.admission = Admission::ClosingFlag, .missing_state = {}},
       R"("ran")"},
      {"closing flag while closing", true, false, true, {.admission = Admission::ClosingFlag}, "application-closing"},
      {"operation while closing", true, false, true, {.admission = Admission::Operation}, "application-closing"},
      {"counted while closing", true, false, true, {.admission = Admission::Counted}, R"("ran")"},
      {"request while closing", true, false, true, {.admission = Admission::Request, .request_id = "r"},
       "application-closing"},
      {"request with a bad id", true, false, false, {.admission = Admission::Request, .request_id = ""},
       "invalid-request-id"},
      {"request admitted", true, true, false,
       {.admission = Admission::Request, .request_id = "r", .needs_storage_root = true}, R"("ran")"},
  };
  // A new fixture for each case keeps a closing flag or the repeated id "r" from reaching the next
  // one.
  for (const auto& c : cases) {
    Fixture f(c.with_state);
    if (c.with_root) f.app.manage(std::make_shared<StorageRootState>());
    f.state->closing->store(c.closing);
    EXPECT_EQ(f.run(c.request, answer), c.expected) << c.name;
  }
  // The work asks its operation's admission again and sees a close that began after it.
  Fixture f;
  // Admission passes while the flag is still false. The work then sets it, and scope.interrupt()
  // gives the refusal that becomes the reply; had it passed, the reply would be null.
  EXPECT_EQ(f.run({.admission = Admission::Operation},
                  [&f](const RequestScope& scope) {
                    f.state->closing->store(true);
                    return scope.interrupt();
                  }),
            "application-closing");
}

TEST(RequestFrame, ARequestCancelledBeforeOrDuringItsWorkAnswersCanceledAndFreesItsId) {
  Fixture f;
  // Before: the cancellation waits for the id and is consumed by its registration.
  ASSERT_TRUE(f.cancel("early").has_value());
  bool ran = false;
  EXPECT_EQ(f.run({.request_id = "early"}, [&ran] { ran = true; return answer(); }), "canceled");
  EXPECT_FALSE(ran);

  // During: the work sees the cancellation at its next check.
  std::promise<void> started;
  // The two promises fix the order: the work passes its first check, the test cancels, and only
  // then does the work check again. Without them the cancellation could arrive before the
  // registration or after the work had answered.
  std::promise<void> canceled;
  shell::testing::RecordedCall recorded("main", "request_test");
  // Called directly because Fixture::run waits for the reply, and here the cancellation has to
  // come while the work is still waiting.
  run_request(f.app, recorded.call, {.request_id = "late", .pool = Pool::Network},
              [&](const RequestScope& scope) -> Result<std::string> {
                if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
                started.set_value();
                canceled.get_future().wait();
                if (auto admitted = scope.interrupt(); !admitted) return std::unexpected(admitted.error());
                return answer();
              });
  // Past this point the id is registered and the work has been admitted once, so the cancellation
  // meets a running request.
  started.get_future().wait();
  ASSERT_TRUE(f.cancel("late").has_value());
  canceled.set_value();
  ASSERT_TRUE(recorded.wait_for_reply(10s));
  EXPECT_EQ(recorded.replies->front().text, "canceled");
  // Both ids were released before the replies.
  EXPECT_EQ(f.run({.request_id = "early"}, answer), R"("ran")");
  // A cancellation left behind under either id would answer "canceled" here, as it did for "early"
  // above.
  EXPECT_EQ(f.run({.request_id = "late"}, answer), R"("ran")");
}

TEST(RequestFrame, TheReplyIsShapedOnceFromTheValueTheFailureOrTheException) {
  Fixture f;
  // Every call below uses the id "r" again, so each one also depends on the release by the call
  // before it. The worker_failed code is set to tell an exception from a failure the work returns.
  const Request blocking{.request_id = "r", .worker_failed = "worker-lost"};
  EXPECT_EQ(f.run(blocking, [] { return Result<void>{}; }), "null");
  // json_text marks text that is JSON already: the object arrives as it is, whereas a plain string
  // such as that of answer() is put in quotes.
  EXPECT_EQ(f.run(blocking, [] { return json_text(std::string(R"({"a":1})")); }), R"({"a":1})");
  EXPECT_EQ(f.run(blocking, [] { return Result<std::vector<int>>({1, 2}); }), "[1,2]");
  EXPECT_EQ(f.run(blocking, []() -> Result<int> { return fail("work-refused"); }), "work-refused");
  // The reply is the request's worker_failed code; the exception's own text, "lost", does not
  // reach it.
  EXPECT_EQ(f.run(blocking, []() -> Result<int> { throw std::runtime_error("lost"); }), "worker-lost");
  // The same on every pool, a coroutine on the io thread included.
  for (const Pool pool : {Pool::Caller, Pool::Io, Pool::Network}) {
    Request request = blocking;
    request.pool = pool;
    EXPECT_EQ(f.run(request, []() -> Result<int> { throw std::runtime_error("lost"); }), "worker-lost");
  }
  EXPECT_EQ(f.run({.request_id = "r", .pool = Pool::Io},
                  []() -> boost::asio::awaitable<Result<std::string>> { co_return answer(); }),
            R"("ran")");
}

TEST(RequestFrame, WhatTheWorkHoldsGoesBeforeTheReply) {
  Fixture f;
  shell::testing::RecordedCall recorded("main", "request_test");
  // Notes, when the work's capture goes, whether the reply had been given yet.
  struct Holder {
    shell::testing::RecordedCall& call;
    std::promise<bool> replied;
    // The destructor may run on another thread than the test's, so the list of replies is read
    // under the mutex of its arrival.
    ~Holder() {
      std::lock_guard lock(call.arrival->mutex);
      replied.set_value(!call.replies->empty());
    }
  };
  auto holder = std::make_shared<Holder>(recorded);
  // Taken before the move below, which leaves the local pointer null.
  auto replied = holder->replied.get_future();
  // The holder is moved, not copied: a reference kept in the test would hold it until the test's
  // end, and the future read below would never be set.
  run_request(f.app, recorded.call, {.request_id = "r"}, [holder = std::move(holder)] { return answer(); });
  ASSERT_TRUE(recorded.wait_for_reply(10s));
  EXPECT_EQ(recorded.replies->front().text, R"("ran")");
  EXPECT_FALSE(replied.get());
}

}  // namespace
}  // namespace zorvex::command_frame
