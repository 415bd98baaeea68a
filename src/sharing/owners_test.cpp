// The sharing owners that setup creates and the close stops: nearby share, favourites session,
// casting manager, LAN server slot.
#include <gtest/gtest.h>

#include <thread>

#include "common/record.h"
#include "sharing/casting/cast_sessions.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/await_in_test.h"

namespace zorvex::sharing {
namespace {

using namespace std::chrono_literals;
using testing::await_in_test;

// Only the address and expiry are set here. The counters come with the default-made share, so the
// tests can write through them straight away.
nearby_download::NearbyShare share_at(std::string url, std::chrono::steady_clock::time_point expires) {
  nearby_download::NearbyShare share;
  share.url = std::move(url);
  share.expires = expires;
  return share;
}

// Every snapshot takes its time as an argument, so the test moves the clock by adding to one fixed
// now instead of waiting.
TEST(NearbyOwner, StatusReadsTheActiveShareAndTheLastEndReason) {
  nearby_download::NearbyOwner owner;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(record::write_text(nearby_download::nearby_status_snapshot(owner, now)),
            R"({"active":false,"url":null,"expiresInMs":0,"visitors":0,"downloads":0,"completed":0,"ended":null,"checkIn":null})");

  **owner.share.lock() = share_at("http://192.168.1.5:8080/123456", now + 600s);
  {
    // The inner block lets go of the lock before the next snapshot, which has to read the same
    // share. Two dereferences reach the optional share, and the arrow after them reaches the share
    // inside it.
    auto share = owner.share.lock();
    (**share)->counters->downloads = 3;
    (**share)->counters->completed = 2;
    (*(**share)->counters->visitors.lock())->insert("192.168.1.9");
    **(**share)->counters->check_in.lock() = nearby_download::CheckIn::Different;
  }
  // The remaining time is 600000 ms less the 1500 ms that have passed, which gives 598500.
  // Visitors is the size of the address set, so the one inserted address counts as 1.
  EXPECT_EQ(record::write_text(nearby_download::nearby_status_snapshot(owner, now + 1500ms)),
            R"({"active":true,"url":"http://192.168.1.5:8080/123456","expiresInMs":598500,"visitors":1,)"
            R"("downloads":3,"completed":2,"ended":null,"checkIn":"different"})");
  // Past its expiry the share already reads inactive, before anything removes it.
  EXPECT_FALSE(nearby_download::nearby_status_snapshot(owner, now + 600s).active);

  // Another share's end changes nothing; this share's end records its reason.
  nearby_download::finish_nearby_share(owner, "http://192.168.1.5:8080/000000", nearby_download::EndReason::Guesses);
  // The end is matched on the whole address, and these two differ only in the code. A loop that
  // ends late therefore cannot take down a share that has replaced its own.
  EXPECT_TRUE(nearby_download::nearby_status_snapshot(owner, now).active);
  nearby_download::finish_nearby_share(owner, "http://192.168.1.5:8080/123456", nearby_download::EndReason::Guesses);
  // At this time the share still has its full 600 seconds, so reading inactive must come from its
  // removal and not from its expiry.
  const auto ended = nearby_download::nearby_status_snapshot(owner, now);
  EXPECT_FALSE(ended.active);
  EXPECT_EQ(ended.ended, nearby_download::EndReason::Guesses);
}

TEST(NearbyOwner, StopEndsTheShareAndKeepsTheEndReason) {
  nearby_download::NearbyOwner owner;
  const auto now = std::chrono::steady_clock::now();
  **owner.end_reason.lock() = nearby_download::EndReason::Network;
  **owner.share.lock() = share_at("http://10.0.0.2:8080/111111", now + 600s);
  // Stopping empties the optional share, so the counters pointer is copied first to have something
  // to look at afterwards.
  const auto counters = (**owner.share.lock())->counters;
  nearby_download::stop_nearby_share(owner);
  // The flag in the shared counters is how a holder of them learns that the share is over, even
  // though the owner no longer has it.
  EXPECT_TRUE(counters->closed.load());
  EXPECT_FALSE((**owner.share.lock()).has_value());
  // A stop records no reason of its own: the Network reason stored before it is still what the
  // status reports.
  EXPECT_EQ(nearby_download::nearby_status_snapshot(owner, now).ended, nearby_download::EndReason::Network);
  nearby_download::stop_nearby_share(owner);  // nothing left: no effect
}

// The status writes its check-in and end reason as these strings, null when there is none; the
// page compares them letter for letter.
TEST(NearbyOwner, CheckInAndEndReasonHaveTheirWireSpellings) {
  using nearby_download::CheckIn;
  using nearby_download::EndReason;
  // Each value is written when the table is built, so the loop below only compares strings.
  struct Case {
    std::string written;
    std::string_view expected;
  };
  const Case cases[] = {
      {record::write_text(std::optional(CheckIn::Same)), R"("same")"},
      {record::write_text(std::optional(CheckIn::Different)), R"("different")"},
      {record::write_text(std::optional<CheckIn>()), "null"},
      {record::write_text(std::optional(EndReason::Guesses)), R"("guesses")"},
      {record::write_text(std::optional(EndReason::Network)), R"("network")"},
      {record::write_text(std::optional<EndReason>()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
  // Reading is as strict as writing: a string outside the two spellings is an error that lists the
  // accepted ones, not an absent value.
  const auto refused = record::read_text<EndReason>(R"("timeout")");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown variant `timeout`, expected `guesses` or `network`");
}

TEST(FavoritesOwner, OneSessionAtATimeStoppedByIdOrWhateverItIs) {
  favorites::Owner owner;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Both ids are refused for their form before any session is looked at. The first is too short;
  // the second has the right length but ends in g, which is no hexadecimal digit.
  EXPECT_EQ(favorites::claim_favorites_session(owner, "short").error().code, "favorites-network-unavailable");
  EXPECT_EQ(favorites::claim_favorites_session(owner, "0f8fad5b-d9cb-469f-a165-70867728950g").error().code,
            "favorites-network-unavailable");
  auto session = favorites::claim_favorites_session(owner, id);
  ASSERT_TRUE(session);
  // This id is well formed, so the refusal comes from the session already held and carries a
  // different code.
  EXPECT_EQ(favorites::claim_favorites_session(owner, "1f8fad5b-d9cb-469f-a165-70867728950e").error().code,
            "favorites-session-active");
  EXPECT_EQ(favorites::find_favorites_session(owner, id), *session);
  EXPECT_EQ(favorites::find_favorites_session(owner, "1f8fad5b-d9cb-469f-a165-70867728950e"), nullptr);

  // A stop that names an id touches the session only when the id matches. Without an id it stops
  // whichever session is held, as the next stop shows.
  favorites::stop_favorites_session(owner, std::string_view("1f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE((*session)->canceled.load());
  favorites::stop_favorites_session(owner, std::nullopt);
  EXPECT_TRUE((*session)->canceled.load());
  EXPECT_EQ(favorites::find_favorites_session(owner, id), nullptr);

  // Release only removes the very session it is given, never a newer one with the same id.
  auto newer = favorites::claim_favorites_session(owner, id);
  ASSERT_TRUE(newer);
  // The old and the newer session share one id here, so only a comparison of the session objects
  // themselves can tell them apart.
  favorites::release_favorites_session(owner, *session);
  EXPECT_EQ(favorites::find_favorites_session(owner, id), *newer);
  favorites::release_favorites_session(owner, *newer);
  // Release also sets the cancel flag, so work that still holds the session pointer can see that
  // it has ended.
  EXPECT_TRUE((*newer)->canceled.load());
}

TEST(CastingManager, DiscoveriesSupersedeAndCancelBeforeTheyBegin) {
  auto manager = std::make_shared<casting::CastingManager>();
  const auto now = std::chrono::steady_clock::now();
  // An empty id, a space and an underscore are refused, while the hyphen in the ids below is
  // accepted. Cancelling applies the same check as beginning.
  for (const char* bad : {"", "has space", "under_score"}) {
    EXPECT_EQ(casting::begin_cast_discovery(manager, bad, now).error().code, "cast-discovery-invalid-request") << bad;
    EXPECT_EQ(casting::cancel_cast_discovery(*manager, bad).error().code, "cast-discovery-invalid-request") << bad;
  }
  EXPECT_EQ(manager->commands->in_flight(), 0u);  // refused begins give their permit back

  auto first = casting::begin_cast_discovery(manager, "d-1", now);
  ASSERT_TRUE(first);
  EXPECT_TRUE(casting::check_discovery_lease(*manager, *first, now));
  // The id is still active, so using it again is refused and the first lease stays as it was.
  EXPECT_EQ(casting::begin_cast_discovery(manager, "d-1", now).error().code, "cast-discovery-duplicate-request");
  // Beginning under another id cancels the discovery before it. The older lease is not told
  // directly: it finds out at its next check.
  auto second = casting::begin_cast_discovery(manager, "d-2", now);
  ASSERT_TRUE(second);
  EXPECT_EQ(casting::check_discovery_lease(*manager, *first, now).error().code, "cast-discovery-canceled");
  // Nine seconds lie past the lease's time limit. The limit is measured against the time passed
  // in, and the check at the plain now below is judged afresh.
  EXPECT_EQ(casting::check_discovery_lease(*manager, *second, now + 9s).error().code, "cast-discovery-timeout");

  ASSERT_TRUE(casting::cancel_cast_discovery(*manager, "d-2"));
  EXPECT_EQ(casting::check_discovery_lease(*manager, *second, now).error().code, "cast-discovery-canceled");
  // Nothing has begun under this id yet. The cancel is remembered, so a begin that arrives after
  // it is refused instead of running unwanted.
  ASSERT_TRUE(casting::cancel_cast_discovery(*manager, "d-3"));
  EXPECT_EQ(casting::begin_cast_discovery(manager, "d-3", now).error().code, "cast-discovery-canceled");

  // An ended lease leaves the active discoveries and returns its permit.
  EXPECT_EQ(manager->commands->in_flight(), 2u);
  // Overwriting the result destroys the lease it held, and that gives back the permit. Both
  // discoveries were already canceled while the count stood at 2, so cancelling alone returns no
  // permit.
  first = fail("ended");
  EXPECT_EQ(manager->commands->in_flight(), 1u);
  EXPECT_FALSE((*manager->discoveries.lock())->active.contains("d-1"));
}

// With room for 128 ids, 130 cancels push out the two oldest, c-0 and c-1, which leaves c-2 at the
// front.
TEST(CastingManager, TheCanceledQueueKeepsTheNewest128Ids) {
  casting::CastingManager manager;
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(casting::cancel_cast_discovery(manager, "c-" + std::to_string(i)));
  const auto owner = manager.discoveries.lock();
  ASSERT_EQ((*owner)->canceled.size(), 128u);
  EXPECT_EQ((*owner)->canceled.front(), "c-2");
}

TEST(CastingManager, TheGateAdmitsEightCommandsAndNoneAfterShutdown) {
  auto manager = std::make_shared<casting::CastingManager>();
  std::vector<shell::OperationGuard> permits;
  // A permit counts for as long as its guard lives, so the vector keeps all eight places taken and
  // the ninth entry is answered as busy.
  for (int i = 0; i < 8; ++i) permits.push_back(std::move(*casting::enter_cast_command(*manager)));
  EXPECT_EQ(casting::enter_cast_command(*manager).error().code, "cast-command-busy");
  boost::asio::io_context io;
  // The session needs an executor to be built, but the context is never run in this test.
  auto session = std::make_shared<casting::CastSession>(io.get_executor());
  (*manager->sessions.lock())->emplace("s-1", session);

  // The shutdown waits for the commands in progress, then empties the session table for good.
  std::thread ender([&permits] {
    // The pause gives the shutdown time to begin while all eight permits are held. Clearing the
    // vector then lets its wait finish.
    std::this_thread::sleep_for(50ms);
    permits.clear();
  });
  await_in_test(casting::shutdown_cast_sessions(manager));
  // The thread works on the local vector by reference and must be joined before the test leaves
  // its scope.
  ender.join();
  // The table is empty by now, so the flag is read through the test's own pointer to the session.
  EXPECT_TRUE(session->stop_requested.load());
  EXPECT_TRUE(manager->shutdown.stop_requested());
  EXPECT_TRUE((*manager->sessions.lock())->empty());
  // All permits are free again, so this refusal comes from the closed gate, and its code differs
  // from the busy one.
  EXPECT_EQ(casting::enter_cast_command(*manager).error().code, "cast-application-closing");
  EXPECT_EQ(casting::begin_cast_discovery(manager, "late", std::chrono::steady_clock::now()).error().code,
            "cast-application-closing");
}

TEST(LanManager, StopWaitsForTheServerTaskWithinItsLimit) {
  EXPECT_EQ(await_in_test(lan::stop_lan_server(std::make_shared<lan::LanManager>())), std::nullopt);  // nothing runs

  // One way the server task can behave: whether it ends promptly after the stop request, and
  // whether it reports a failure as it ends.
  struct Case {
    bool ends;
    bool failed;
    std::optional<std::string> expected;
    // What a second stop answers once the task has ended, and whether the run is then gone.
    std::optional<std::string> again;
    bool kept;
  };
  // A clean end removes the run. A failed end keeps it, and a second stop repeats the failure. A
  // task that is too slow gives a deadline first, and once it has ended the second stop succeeds
  // and removes the run.
  for (const Case& c : {Case{true, false, std::nullopt, std::nullopt, false},
                        Case{true, true, "lan-stop-task-failed", "lan-stop-task-failed", true},
                        Case{false, false, "lan-stop-deadline", std::nullopt, false}}) {
    auto manager = std::make_shared<lan::LanManager>();
    lan::LanServer server;
    // The entered guard stands for a running server task: the stop waits until the thread below
    // calls end on it.
    auto task = std::make_shared<shell::OperationGuard>(server.task->enter());
    // The token and the failure flag are taken before the server is moved into the manager,
    // because the thread needs them afterwards.
    const auto stop = server.stop.get_token();
    const auto failed = server.failed;
    **manager->server.lock() = std::move(server);
    std::thread runner([&, task, stop, failed] {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      // This outlasts the time a stop is willing to wait, so the first stop gives up while the
      // task is still running.
      if (!c.ends) std::this_thread::sleep_for(2500ms);
      // The flag is set before the task ends, since the end is what wakes the stop that then reads
      // the flag.
      failed->store(c.failed);
      task->end();
    });
    EXPECT_EQ(await_in_test(lan::stop_server_run(manager)), c.expected);
    EXPECT_EQ((**manager->server.lock()).has_value(), c.expected.has_value());  // a stop that failed keeps the run
    // Joining makes sure the task has ended, so the second stop judges a finished run in all three
    // cases.
    runner.join();
    EXPECT_EQ(await_in_test(lan::stop_server_run(manager)), c.again);
    EXPECT_EQ((**manager->server.lock()).has_value(), c.kept);
  }
}

}  // namespace
}  // namespace zorvex::sharing
