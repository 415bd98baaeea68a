// The live authority run against a ready database holding an exact fixture catalog: a healthy
// check, a writer that holds the storage lock for a while (waited out, logged once), a busy
// database with the lock free (six retries, then "sqlite-busy"), a writer outlasting the
// deadline, and the refusals with their trace phases.
#include "accounts/account_live_authority.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_catalog_test_support.h"
#include "shell/await_in_test.h"

namespace zorvex::accounts {
namespace {

using namespace std::chrono_literals;
using testing::stream_ref_of;

const std::string kAccount = testing::hex32('a');

class LiveAuthority : public testing::CatalogFixture {
 protected:
  // The order matters: the rows are written first, then the ready storage moves into the cell, and
  // the expected authority is read last, so it matches the catalog the run will find.
  LiveAuthority() : CatalogFixture(true) {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "One", "News"}, {2, "Two", "News"}}, 2);
    (*cell->write_lock())->state = database::StorageState::with(std::move(*ready_));
    expected = *load_account_media_authority(db(), kAccount);
    connection_.reset();  // the fixture's writes are done; a held connection would stay in the way
  }

  LiveAuthorityRequest request(std::size_t channel = 1) {
    LiveAuthorityRequest made;
    made.storage = cell;
    made.writer = &writer;
    made.admit = [] { return Result<void>{}; };
    made.account_id = kAccount;
    made.stream_reference = stream_ref_of(kAccount, channel);
    made.expected = expected;
    made.storage_generation = 1;
    // Equal to the starting value of the session member; a test replaces the session by changing
    // that member.
    made.session_generation = 5;
    made.current_session = [this] { return session.load(); };
    made.trace = [this](int phase, std::string_view text) {
      std::lock_guard lock(traces_mutex);
      traces.push_back(std::to_string(phase) + ":" + std::string(text));
    };
    // Shorter waits keep the tests quick, while the retry count and the busy window stay at their
    // defaults.
    made.budget.busy_timeout = 20ms;
    made.budget.step = 10ms;
    return made;
  }
  // Captures standard error around the whole run, since wait and retry lines are written there,
  // and keeps it in log for the test to search. The answer is "ok" or the error code.
  std::string run(LiveAuthorityRequest made) {
    ::testing::internal::CaptureStderr();
    auto checked = zorvex::testing::await_in_test(account_catalog_authority(runtime, std::move(made)));
    log = ::testing::internal::GetCapturedStderr();
    return checked ? "ok" : checked.error().code;
  }
  // Holds the database exclusively (and the writer lock when asked) for `span` on a thread.
  std::thread hold(std::chrono::milliseconds span, bool writer_lock) {
    // The promise makes hold return only once the exclusive transaction is open, so the run that
    // follows meets a database already held.
    std::promise<void> held;
    auto ready = held.get_future();
    std::thread holder([this, span, writer_lock, held = std::move(held)]() mutable {
      // Declared outside the if, so that the writer lock is held until the thread function ends,
      // after the COMMIT.
      std::optional<database::StorageWriterLock::Guard> guard;
      if (writer_lock) guard.emplace(std::move(*writer.lock()));
      auto raw = database::testing::open_raw(scratch_.database());
      database::testing::exec(raw, "BEGIN EXCLUSIVE");
      held.set_value();
      std::this_thread::sleep_for(span);
      database::testing::exec(raw, "COMMIT");
    });
    ready.wait();
    return holder;
  }
  std::size_t lines(std::string_view needle) const {
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  }

  shell::Runtime runtime{{.io_threads = 1, .blocking_threads = 2, .network_threads = 1}};
  std::shared_ptr<database::StorageCell> cell = std::make_shared<database::StorageCell>();
  database::StorageWriterLock writer;
  AccountMediaAuthority expected;
  // Atomic because the run may read it on a runtime thread.
  std::atomic<std::uint64_t> session{5};
  std::mutex traces_mutex;
  std::vector<std::string> traces;
  std::string log;
};

TEST_F(LiveAuthority, AHealthyCatalogIsGrantedAtOnceWithoutLogLines) {
  EXPECT_EQ(run(request()), "ok");
  EXPECT_EQ(log.find("[Zorv authority]"), std::string::npos);
  EXPECT_TRUE(traces.empty());
}

TEST_F(LiveAuthority, AnOwnedWriterIsWaitedOutAndLoggedOnce) {
  std::thread holder = hold(300ms, true);
  EXPECT_EQ(run(request()), "ok");
  holder.join();
  EXPECT_EQ(lines("[Zorv authority] event=wait-start reason=owned-writer\n"), 1u) << log;
  ASSERT_EQ(lines("[Zorv authority] event=wait-end reason=owned-writer elapsed_ms="), 1u) << log;
  // The 11 is the length of "elapsed_ms=". The first hit is the wait-end line, as wait-start
  // carries no time and no retry was logged.
  const auto at = log.find("elapsed_ms=") + 11;
  // Less than the 300 ms of the hold, because the holder is already sleeping when the run starts
  // and the wait is timed only from the first attempt's answer.
  EXPECT_GE(std::stoll(log.substr(at)), 200);
  EXPECT_EQ(lines("retry reason=storage-busy"), 0u);
}

TEST_F(LiveAuthority, ABusyDatabaseIsRetriedSixTimes) {
  // Long enough to outlast the run: seven attempts at 20 ms each and six sleeps of 10 ms come to
  // about 200 ms.
  std::thread holder = hold(1500ms, false);
  EXPECT_EQ(run(request()), "sqlite-busy");
  holder.join();
  for (int attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(lines("[Zorv authority] retry reason=storage-busy attempt=" + std::to_string(attempt) + " elapsed_ms="),
              1u)
        << log;
  }
  EXPECT_EQ(lines("attempt=7"), 0u);
  // The loop and the outer coroutine both trace this failure under phase 1, so the last entry is
  // enough to check.
  EXPECT_EQ(traces.back(), "1:sqlite-busy");
}

TEST_F(LiveAuthority, AWriterOutlastingTheDeadlineTimesOut) {
  LiveAuthorityRequest made = request();
  // The deadline falls well inside the 600 ms hold, so the run gives up while the writer is still
  // at work. The wait-end line must appear all the same.
  made.budget.deadline = 250ms;
  std::thread holder = hold(600ms, true);
  EXPECT_EQ(run(std::move(made)), "account-authority-read-admission-timeout");
  holder.join();
  EXPECT_EQ(lines("event=wait-end reason=owned-writer"), 1u) << log;
}

TEST_F(LiveAuthority, RefusalsCarryTheirPhase) {
  {
    auto raw = database::testing::open_raw(scratch_.database());
    database::testing::exec(raw, "PRAGMA foreign_keys=ON");
    // These rows leave the media authority as captured, so the refusal comes only when the
    // reference is resolved, hence phase 3 first.
    database::testing::exec(raw, "INSERT INTO account_preferences_meta_v1 VALUES('" + kAccount + "',1);"
                                 "INSERT INTO account_channel_preferences_v1 VALUES('" + kAccount + "','" +
                                 testing::channel_id_of(kAccount, 2) + "',0,1,NULL)");
  }
  EXPECT_EQ(run(request(2)), "account-channel-removed");
  EXPECT_EQ(traces, (std::vector<std::string>{"3:account-channel-removed", "1:account-channel-removed"}));
  traces.clear();
  {
    auto raw = database::testing::open_raw(scratch_.database());
    // The stored authority now differs from the expected one. The phase 2 trace carries the
    // detailed reason, while the caller gets the more general code.
    database::testing::exec(raw, "UPDATE account_media_catalog_v1 SET revision=3");
  }
  EXPECT_EQ(run(request(1)), "account-media-reference-revoked");
  EXPECT_EQ(traces, (std::vector<std::string>{"2:account-authority-media-changed", "1:account-media-reference-revoked"}));
  traces.clear();
  // The request still carries generation 5, so the run is refused before any attempt. The changed
  // catalog is never looked at, and phase 0 is the only trace.
  session = 6;
  EXPECT_EQ(run(request(1)), "account-playback-session-replaced");
  EXPECT_EQ(traces, (std::vector<std::string>{"0:account-playback-session-replaced"}));
}

}  // namespace
}  // namespace zorvex::accounts
