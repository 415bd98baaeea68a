/*
 * Drives the playback owner from start to stop against a loopback archive server and a scratch
 * download store. The fixture supplies the jobs that a start calls, and tests steer them through
 * shared members such as inspection_, authority_, closing_ and gate_. Most tests start a session,
 * fetch bytes from its address over a plain socket, then check the outcome codes and the
 * generation counter. Expected generations are exact, because each test has an owner of its own
 * whose counter begins at 0. Work that has to wait for another operation runs on a second thread,
 * since run blocks its caller.
 */
#include "archives/archive_playback_owner/playback_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "archives/archive_download_store/download_store_test_support.h"
#include "archives/archive_playback_owner/playback_start.h"
#include "archives/archive_playback_proxy/proxy_test_support.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
namespace store = archive_download_store;
namespace st = archive_download_store::testing;
using std::chrono::milliseconds;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Puts the type of an MP4 file-type box at bytes 4 to 7, which a start needs in order to accept
// the container. Below 8 bytes there is no room and the pattern stays as it is.
std::string mp4_like(std::size_t size) {
  std::string bytes = patterned(size);
  if (size >= 8) bytes.replace(4, 4, "ftyp");
  return bytes;
}

std::string outcome_code(const auto& result) { return result ? "ok" : result.error().code; }

std::uint16_t port_of(const std::string& media_url) {
  const auto colon = media_url.find(':', 7);
  return static_cast<std::uint16_t>(std::stoi(media_url.substr(colon + 1, media_url.find('/', colon) - colon - 1)));
}

// Returns the raw reply with its head. An empty range sends no Range header and so asks for the
// whole file.
std::string get(const std::string& media_url, std::string_view range = "") {
  const auto port = port_of(media_url);
  const auto path = media_url.substr(media_url.find('/', 7));
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!range.empty()) head += "Range: " + std::string(range) + "\r\n";
  return round_trip(port, head + "\r\n");
}

// A reply without a blank line, such as "(refused)", gives an empty body.
std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A start that the test holds inside its inspection until it lets go.
struct Gate {
  // A promise can be fulfilled only once, so one Gate serves a single inspection; a second would
  // throw at set_value.
  std::promise<void> entered;
  std::shared_future<void> inside;
  std::promise<void> let_go;
  std::shared_future<void> release;
  // Members are initialised in the order of their declaration, so each promise has to stand before
  // the future taken from it.
  Gate() : inside(entered.get_future().share()), release(let_go.get_future().share()) {}
};

// One owner of its own per test, a runtime, the archive played by a loopback HTTPS server and a
// download store with one downloaded file.
class ArchivePlaybackOwnerTest : public ::testing::Test, public ArchiveUpstreamFixture {
 protected:
  void SetUp() override {
    // The 6000 bytes agree with the record in read_file and with the default route. Change the
    // three together.
    media_ = mp4_like(6000);
    answer_ranges(media_, media_.size());
    directory_ = st::make_store(scratch_);
  }
  // Retires a session the test left running while the runtime still exists. The result is dropped
  // because a test may end with the counter exhausted, where the shutdown reports an error.
  void TearDown() override { (void)run(archive_playback_shutdown(owner_)); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return zorvex::testing::await_in_test(std::move(work));
  }

  // The size is only what the route claims, so a test can state one that the served media doesn't
  // have.
  PlayableRoute route(std::uint64_t size) {
    auto metadata = boost::json::object{{"d1", kNode}};
    auto built = build_archive_file_route("abc", "a.mp4", metadata);
    EXPECT_TRUE(built);
    return PlayableRoute{built->url, built->hosts, built->expected_path, std::nullopt, ProviderId::loc, "video/mp4",
                         size};
  }

  StreamingStartJobs jobs() {
    StreamingStartJobs jobs;
    jobs.runtime = &runtime_;
    jobs.access = upstream_access(runtime_);
    // Read at every call, so setting closing_ also affects sessions that are already running.
    jobs.admit_state = [this]() -> Result<void> {
      if (closing_) return fail("application-closing");
      return {};
    };
    // Knows one library state: revision "7" at storage generation 4. Another revision is stale,
    // and a pinned generation other than 4 means the storage was changed in between.
    jobs.read_file = [this](std::string, std::string revision,
                            std::optional<std::uint64_t> pinned) -> asio::awaitable<Result<FileAtRevision>> {
      ++reads_;
      if (revision != "7") co_return fail("archive-revision-stale");
      if (pinned && *pinned != 4) co_return fail("scan-manifest-root-changed");
      co_return FileAtRevision{ArchiveFileRecord{.item_id = "abc", .file_name = "a.mp4", .size_bytes = "6000"}, 4};
    };
    jobs.inspect = [this](PlaybackFileRecord, ArchiveProxyClock::time_point) -> asio::awaitable<Result<MediaInspection>> {
      if (gate_) {
        gate_->entered.set_value();
        // The wait is handed to run_blocking so that the coroutine is suspended instead of
        // blocking the thread it runs on. The future is copied, so the job needs nothing from
        // gate_ itself.
        auto wait = [release = gate_->release] { release.wait(); };
        co_await shell::run_blocking(runtime_, wait);
      }
      co_return inspection_;
    };
    jobs.remove_dead = [this](std::string, DeadFileProof, std::string revision, std::uint64_t,
                              PlaybackCheck still_current) -> asio::awaitable<Result<DeadFileRemoval>> {
      // Asked before anything is answered, so a start that has become stale reports no removal.
      if (auto current = still_current(); !current) co_return std::unexpected(current.error());
      co_return DeadFileRemoval{.revision = std::to_string(std::stoll(revision) + 1), .confirmed_dead = 1};
    };
    // Counts its runs and answers whatever authority_ holds, which lets a test make the authority
    // step fail in the middle of a session.
    jobs.reresolve = [this](std::string, std::shared_ptr<const PlaybackFileRecord>,
                            std::uint64_t) -> asio::awaitable<Result<void>> {
      ++authority_runs_;
      co_return authority_;
    };
    return jobs;
  }

  Result<PlaybackStartOutcome> start(std::string revision = "7") {
    return run(archive_playback_proxy_start(owner_, jobs(), kFileRef, std::move(revision)));
  }
  PlaybackStarted started() {
    auto outcome = start();
    EXPECT_TRUE(outcome) << outcome.error().code;
    // EXPECT_TRUE doesn't end the function, so a failed start has to leave here before the outcome
    // is dereferenced.
    if (!outcome) return {};
    EXPECT_TRUE(std::holds_alternative<PlaybackStarted>(*outcome));
    return std::get<PlaybackStarted>(*outcome);
  }

  // Download `n` of `bytes`, recorded with its real digest; returns its reference.
  std::string add_download(int n, const std::string& bytes) {
    const auto source = st::source_for(n, std::to_string(bytes.size()));
    auto finished = st::finished_for(n, source);
    // The entry must carry the digest of these very bytes, or the proof at the start would call
    // the file corrupt.
    finished.local_sha256 = st::digest_of(bytes);
    st::write_bytes(directory_ / finished.managed_name, bytes);
    auto completed = store::complete_download_entry(directory_, source, finished, {});
    EXPECT_TRUE(completed) << completed.error().code;
    // Remembers the store's latest revision as the default for start_download. Changes made to the
    // store directly don't update it.
    revision_ = completed ? completed->revision : "";
    return finished.download_ref;
  }

  DownloadStartJobs download_jobs() {
    DownloadStartJobs jobs;
    jobs.runtime = &runtime_;
    jobs.admit_state = [] { return Result<void>{}; };
    jobs.admit_request = [] { return Result<void>{}; };
    jobs.verify = [this](std::string ref, std::string revision,
                         store::DownloadCheck check) -> asio::awaitable<Result<VerifiedAtGeneration>> {
      // Captures copies of the arguments, since the job runs on another thread.
      auto job = [this, ref, revision, check] { return check_local_download_file(directory_, ref, revision, check); };
      auto file = co_await shell::run_blocking(runtime_, job);
      if (!file) co_return std::unexpected(file.error());
      co_return VerifiedAtGeneration{*file, 4};
    };
    // Reads the entry again from the store, so a renewal notices when it was removed or changed.
    jobs.revalidate = [this](store::Saved entry, std::uint64_t) -> asio::awaitable<Result<void>> {
      co_return read_download_entry(directory_, entry);
    };
    return jobs;
  }
  // An empty revision stands for the one recorded by the last add_download.
  Result<PlaybackStarted> start_download(const std::string& ref, std::string revision = "") {
    return run(archive_playback_from_download(owner_, gate_lock_, playing_, download_jobs(), ref,
                                              revision.empty() ? revision_ : revision));
  }

  std::string renew(std::uint64_t g) {
    const PlaybackCheck admit = [] { return Result<void>{}; };
    return outcome_code(run(renew_archive_playback_work(owner_, admit, g)));
  }
  std::string stop(std::uint64_t g) { return outcome_code(run(stop_archive_playback_work(owner_, g))); }

  const std::string kFileRef = store::archive_file_reference("abc", "a.mp4");
  // Declared before owner_ and therefore destroyed after it, so the runtime outlives whatever the
  // slot still holds.
  shell::Runtime runtime_{shell::Runtime::Options{2, 2, 1}};
  ArchivePlaybackOwner owner_;
  // Handed to the download start together with playing_. It has nothing to do with gate_.
  shell::OwnerLock gate_lock_;
  PlayingDownloadSlot playing_;
  database::testing::ScratchDirectory scratch_;
  std::filesystem::path directory_;
  std::string revision_;
  std::string media_;
  Result<MediaInspection> inspection_ = MediaInspection(route(6000));
  Result<void> authority_;
  // Atomic because the jobs count on the runtime's threads while the test thread reads.
  std::atomic<int> authority_runs_{0};
  std::atomic<int> reads_{0};
  std::atomic<bool> closing_{false};
  std::shared_ptr<Gate> gate_;
};

TEST_F(ArchivePlaybackOwnerTest, AStreamedSessionServesRenewsAndStops) {
  const auto first = started();
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.mime_type, "video/mp4");
  EXPECT_TRUE(first.media_url.starts_with("http://127.0.0.1:")) << first.media_url;
  const auto path = first.media_url.substr(first.media_url.find('/', 7));
  // The sum is "/archive/", 64 digits, a slash, 64 digits and ".mp4", 142 characters in all.
  ASSERT_EQ(path.size(), std::string("/archive/").size() + 64 + 1 + 64 + 4);
  EXPECT_TRUE(path.ends_with(".mp4"));
  EXPECT_EQ(reads_.load(), 2);  // read, then read again before the session opens
  EXPECT_EQ(upstream_.requests().front().headers.at("range"), "bytes=0-4095");  // the start probe

  EXPECT_EQ(body_of(get(first.media_url, "bytes=100-199")), media_.substr(100, 100));
  EXPECT_GT(authority_runs_.load(), 0);
  EXPECT_EQ(renew(first.generation), "ok");
  // The counter stands at 1, so 2 is a number that no start has received yet.
  EXPECT_EQ(renew(first.generation + 1), "archive-playback-session-invalid");

  // A renewal whose authority check fails is refused with its code.
  authority_ = fail("archive-file-changed");
  EXPECT_EQ(renew(first.generation), "archive-file-changed");
  authority_ = {};

  EXPECT_EQ(stop(first.generation), "ok");
  EXPECT_EQ(owner_.generation(), first.generation + 1);  // the stop used its own number
  EXPECT_EQ(get(first.media_url), "(refused)");          // no listener left
  // The counter is at 2 by now, so an exchange from 1 no longer applies and the repeated stop
  // changes nothing.
  EXPECT_EQ(stop(first.generation), "ok");               // idempotent
  // Generation 1 is stale as well, but with an empty slot the answer is expired.
  EXPECT_EQ(renew(first.generation), "archive-playback-expired");
  EXPECT_EQ(stop(owner_.generation() + 1), "archive-playback-session-invalid");  // never issued

  // The next session's generation keeps rising.
  const auto second = started();
  // The first session had 1, its stop made it 2, and this start took 3.
  EXPECT_EQ(second.generation, first.generation + 2);
}

TEST_F(ArchivePlaybackOwnerTest, ANewStartReplacesTheSessionAndOldGenerationsAreStale) {
  const auto first = started();
  const auto second = started();
  EXPECT_GT(second.generation, first.generation);
  EXPECT_EQ(get(first.media_url), "(refused)");
  EXPECT_EQ(renew(first.generation), "archive-playback-session-invalid");
  // Here the slot is filled by the newer session, so the old number is called invalid and not
  // expired.
  EXPECT_EQ(outcome_code(run(acquire_playback_session(owner_, first.generation))), "archive-playback-session-invalid");
  // Stopping the older generation leaves the newer session alone.
  EXPECT_EQ(stop(first.generation), "ok");
  // The counter holds 2, so the exchange from 1 found nothing to change.
  EXPECT_EQ(owner_.generation(), second.generation);
  EXPECT_EQ(body_of(get(second.media_url, "bytes=0-9")), media_.substr(0, 10));
}

// Native video may only open what the latest live session serves.
TEST_F(ArchivePlaybackOwnerTest, TheSourceOfferedToNativeVideoIsTheLatestLiveSessionsAddress) {
  auto source = [this] { return run(current_playback_source(owner_)); };
  EXPECT_EQ(source(), std::nullopt);
  const auto first = started();
  EXPECT_EQ(source(), first.media_url);
  const auto second = started();
  EXPECT_EQ(source(), second.media_url);
  EXPECT_EQ(stop(second.generation), "ok");
  EXPECT_EQ(source(), std::nullopt);
  const auto third = started();
  EXPECT_EQ(source(), third.media_url);
  // The counter doesn't move here, so the empty answer that follows comes from the admission
  // alone.
  closing_ = true;  // the application state no longer admits
  EXPECT_EQ(source(), std::nullopt);
}

TEST_F(ArchivePlaybackOwnerTest, RoutesAreCheckedBeforeAnySessionExists) {
  const struct {
    std::uint64_t size;
    std::string host;
    std::string type;
    std::string code;
  } cases[] = {
      {15, "", "video/mp4", "archive-proxy-refused"},
      {kArchivePlaybackMaxSize + 1, "", "video/mp4", "archive-proxy-refused"},
      {6000, "example.org", "video/mp4", "archive-proxy-host-unverified"},
      {6000, "", "video/ogg", "archive-media-format-unverified"},
  };
  for (const auto& c : cases) {
    auto changed = route(c.size);
    if (!c.host.empty()) changed.hosts.push_back(c.host);
    changed.media_type = c.type;
    inspection_ = MediaInspection(changed);
    EXPECT_EQ(outcome_code(start()), c.code) << c.size << " " << c.host << " " << c.type;
  }
  // All four were refused before the probe, so the archive received no request.
  EXPECT_EQ(upstream_.requests().size(), 0u);
  EXPECT_EQ(owner_.generation(), 4u);  // every start used up its number
  inspection_ = fail("archive-item-deleted");
  EXPECT_EQ(outcome_code(start()), "archive-item-deleted");
  EXPECT_EQ(outcome_code(start("8")), "archive-revision-stale");
  // The probe finds another container: the session is torn down, nothing listens.
  answer_ranges(patterned(6000), 6000);
  inspection_ = MediaInspection(route(6000));
  EXPECT_EQ(outcome_code(start()), "archive-media-container-unverified");
  // Asks with the current generation, so only the empty slot can explain the refusal.
  EXPECT_EQ(outcome_code(run(acquire_playback_session(owner_, owner_.generation()))), "archive-playback-expired");
}

TEST_F(ArchivePlaybackOwnerTest, AFileTheArchiveProvedGoneIsRemovedAndNothingPlays) {
  const auto first = started();
  inspection_ = MediaInspection(DeadFileProof{"abc", "a.mp4", 1});
  auto outcome = start();
  ASSERT_TRUE(outcome) << outcome.error().code;
  const auto* removed = std::get_if<DeadFileRemoval>(&*outcome);
  ASSERT_NE(removed, nullptr);
  // The fixture's removal adds one to the revision it was given, which was "7".
  EXPECT_EQ(removed->revision, "8");
  EXPECT_EQ(get(first.media_url), "(refused)");  // the previous session was stopped first
  // The number is current, so the refusal shows that the slot is empty.
  EXPECT_EQ(renew(owner_.generation()), "archive-playback-expired");
}

TEST_F(ArchivePlaybackOwnerTest, ASecondStartIsBusyAndAStopMeanwhileMakesTheFirstReplaced) {
  gate_ = std::make_shared<Gate>();
  // The first start needs a thread of its own because it stays inside its inspection, holding the
  // owner lock, until the gate opens.
  auto first = std::async(std::launch::async, [this] { return start(); });
  gate_->inside.wait();
  EXPECT_EQ(outcome_code(start()), "archive-playback-busy");
  EXPECT_EQ(outcome_code(start_download(add_download(1, mp4_like(100)))), "archive-playback-busy");
  // The stop makes the start's generation stale before it waits for the owner.
  auto stopping = std::async(std::launch::async, [this] { return stop(1); });
  while (owner_.generation() != 2) std::this_thread::sleep_for(milliseconds(5));
  gate_->let_go.set_value();
  EXPECT_EQ(outcome_code(first.get()), "archive-playback-replaced");
  EXPECT_EQ(stopping.get(), "ok");
  gate_.reset();
}

TEST_F(ArchivePlaybackOwnerTest, AnExhaustedCounterRefusesStartsAndTheShutdownStillRetires) {
  const auto first = started();
  owner_.set_generation_for_test(kMax);
  EXPECT_EQ(outcome_code(start()), "archive-playback-generation-exhausted");
  // The advance fails but the slot is retired all the same, and the error is reported last. The
  // refused connection below confirms that the proxy is gone.
  EXPECT_EQ(outcome_code(run(archive_playback_shutdown(owner_))), "archive-playback-generation-exhausted");
  EXPECT_EQ(get(first.media_url), "(refused)");
  // The largest generation parses; one past it does not.
  EXPECT_EQ(outcome_code(parse_decimal_u64("18446744073709551615")), "ok");
  // Zero, a leading zero, a sign, an empty text and a trailing letter are refused, as is 2^64, one
  // more than the type can hold.
  for (const char* text : {"0", "01", "18446744073709551616", "+5", "", "1a"}) {
    EXPECT_EQ(outcome_code(parse_decimal_u64(text)), "archive-playback-session-invalid") << text;
  }
}

TEST_F(ArchivePlaybackOwnerTest, AShutdownWithAnEmptySlotStillAdvances) {
  // With nothing to retire, the advance from 0 to 1 is the only effect. It would still make a
  // start that is under way stale.
  EXPECT_EQ(outcome_code(run(archive_playback_shutdown(owner_))), "ok");
  EXPECT_EQ(owner_.generation(), 1u);
}

TEST_F(ArchivePlaybackOwnerTest, ClosingEndsServingAndRefusesRenewal) {
  const auto first = started();
  closing_ = true;  // the liveness callback now fails
  // The generation still matches, so it is the failing liveness callback that makes the session
  // count as dead.
  EXPECT_EQ(outcome_code(run(acquire_playback_session(owner_, first.generation))), "archive-playback-expired");
  const PlaybackCheck admit = [this]() -> Result<void> {
    if (closing_) return fail("application-closing");
    return {};
  };
  // The request's own admission is answered first, so the code names the closing and not the
  // expired session.
  EXPECT_EQ(outcome_code(run(renew_archive_playback_work(owner_, admit, first.generation))), "application-closing");
  EXPECT_EQ(outcome_code(start()), "application-closing");
  // Stopping asks for no admission, so a session can still be ended while the application closes.
  EXPECT_EQ(stop(first.generation), "ok");
}

TEST_F(ArchivePlaybackOwnerTest, RemovalsStopOnlyTheStreamingSessionInTheirScope) {
  const auto first = started();
  const auto other_title = store::archive_title_reference("other");
  using Kind = PlaybackRemovalScope::Kind;
  // The scope names another title, so neither the counter nor the session may change.
  EXPECT_EQ(outcome_code(run(stop_playback_for_removal(owner_, {Kind::title, other_title}))), "ok");
  EXPECT_EQ(owner_.generation(), first.generation);  // untouched
  EXPECT_EQ(renew(first.generation), "ok");
  EXPECT_EQ(outcome_code(run(stop_playback_for_removal(owner_, {Kind::file, kFileRef}))), "ok");
  EXPECT_EQ(get(first.media_url), "(refused)");

  // Clearing the library leaves a downloaded file playing.
  auto local = start_download(add_download(1, mp4_like(300)));
  ASSERT_TRUE(local) << local.error().code;
  EXPECT_EQ(outcome_code(run(stop_playback_for_removal(owner_, {Kind::everything, ""}))), "ok");
  // The counter must not move either, since an advance alone would end the download's session.
  EXPECT_EQ(owner_.generation(), local->generation);
  EXPECT_EQ(body_of(get(local->media_url, "bytes=0-7")), mp4_like(300).substr(0, 8));
}

TEST_F(ArchivePlaybackOwnerTest, RetiringWaitsForABorrowedSession) {
  const auto first = started();
  auto borrowed = run(acquire_playback_session(owner_, first.generation));
  ASSERT_TRUE(borrowed) << borrowed.error().code;
  EXPECT_EQ(borrowed->context->file_ref, kFileRef);
  // An empty check counts as passed, which leaves the state's admission, the generation and the
  // liveness to be tested.
  EXPECT_EQ(outcome_code(playback_session_error(owner_, {}, *borrowed->context, first.generation)), "ok");
  auto stopping = std::async(std::launch::async, [this, &first] { return stop(first.generation); });
  // The stop must still be waiting for the borrowed guard after 300 ms. The pause also gives it
  // time to move the counter, which the next check depends on.
  EXPECT_EQ(stopping.wait_for(milliseconds(300)), std::future_status::timeout);
  // The stop's compare-and-swap already made the borrowed session stale.
  EXPECT_EQ(outcome_code(playback_session_error(owner_, {}, *borrowed->context, first.generation)),
            "archive-playback-session-invalid");
  // Ending the guard leaves the tracker idle, so the stop can go on to the proxy.
  borrowed->guard.end();
  EXPECT_EQ(stopping.get(), "ok");
}

TEST_F(ArchivePlaybackOwnerTest, ADownloadedFilePlaysAfterItsProofAndStopsWhenItsEntryChanges) {
  const std::string bytes = mp4_like(70000);
  const auto ref = add_download(1, bytes);
  auto started_download = start_download(ref);
  ASSERT_TRUE(started_download) << started_download.error().code;
  EXPECT_EQ(started_download->mime_type, "video/mp4");
  EXPECT_TRUE(started_download->media_url.ends_with(".mp4"));
  EXPECT_FALSE(playing_.read().has_value());  // cleared when the start ended
  // The range crosses byte 65536, with 6 bytes before it and 10 from it on, so a fault at a 64 KiB
  // boundary would show.
  EXPECT_EQ(body_of(get(started_download->media_url, "bytes=65530-65545")), bytes.substr(65530, 16));
  EXPECT_EQ(body_of(get(started_download->media_url)), bytes);
  EXPECT_EQ(renew(started_download->generation), "ok");

  // The entry removed meanwhile: the authority step of the renewal refuses.
  auto removed = store::update_download_request(directory_, ref, revision_, {});
  ASSERT_TRUE(removed) << removed.error().code;
  EXPECT_EQ(renew(started_download->generation), "archive-download-file-changed");
  // With the new revision the store is up to date but the entry is missing. The next line uses the
  // old revision, still held in revision_, and is refused for that instead.
  EXPECT_EQ(outcome_code(start_download(ref, removed->revision)), "archive-download-unavailable");
  EXPECT_EQ(outcome_code(start_download(ref, revision_)), "archive-download-revision-stale");
}

TEST_F(ArchivePlaybackOwnerTest, DownloadedFilesThatFailTheirProofDoNotPlay) {
  const struct {
    std::string name;
    std::string stored;   // what the entry was recorded from
    std::string on_disk;  // what lies on disk at the start
    std::string code;
  } cases[] = {
      {"longer", mp4_like(200), mp4_like(200) + "x", "archive-download-file-changed"},
      {"shorter", mp4_like(200), mp4_like(199), "archive-download-file-changed"},
      {"one byte changed", mp4_like(200), mp4_like(200).replace(100, 1, "?"), "archive-download-file-corrupt"},
      {"no file-type box", patterned(200), patterned(200), "archive-download-file-corrupt"},
      {"fifteen bytes", mp4_like(15), mp4_like(15), "archive-download-file-invalid"},
  };
  int n = 1;
  for (const auto& c : cases) {
    const auto ref = add_download(n, c.stored);
    // Overwrites the file after its entry was recorded, so that the disk and the store disagree in
    // the first three rows.
    st::write_bytes(directory_ / (ref + ".mp4"), c.on_disk);
    EXPECT_EQ(outcome_code(start_download(ref)), c.code) << c.name;
    EXPECT_FALSE(playing_.read().has_value()) << c.name;
    // A new number for each row gives it an entry and a file of its own.
    ++n;
  }
  EXPECT_EQ(owner_.generation(), 5u);  // every failed start still used up its number
}

}  // namespace
}  // namespace zorvex::archives
