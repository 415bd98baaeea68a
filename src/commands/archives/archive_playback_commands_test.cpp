// The archive playback commands through the real command table: a downloaded file proven,
// served through the loopback proxy, renewed and stopped; the argument refusals that come before
// any request is registered; and a stop that still runs once closing has begun.
#include "commands/archives/archive_playback_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <optional>
#include <regex>

#include "archives/archive_download_store/download_store_test_support.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_playback_owner/playback_owner.h"
#include "archives/archive_playback_proxy/proxy_test_support.h"
#include "commands/archives/archive_command_test_support.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace store = archives::archive_download_store;
namespace st = archives::archive_download_store::testing;

// Overwrites four bytes with four, so the length stays exactly `size`: mp4_like(100) is still 100
// bytes, with the tag at offsets 4 to 7, where an MP4 file names its first box. Callers rely on
// this when they record the size apart from the bytes. A size below 4 would make replace throw.
std::string mp4_like(std::size_t size) {
  std::string bytes = archives::patterned(size);
  bytes.replace(4, 4, "ftyp");
  return bytes;
}

// Each test gets its own app, state and scratch directory, but the playback owner is reached
// through a free function and is not a member. A session can therefore outlive the test that
// started it, and the destructor has to end it.
class ArchivePlaybackCommands : public ::testing::Test {
 protected:
  // The state is managed before anything is called, and the ready flag goes up only after the
  // prepared database has been put in place. A command that sees the flag set then also finds the
  // storage behind it.
  ArchivePlaybackCommands() {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    database::testing::MemoryArchiveLibrary library(scratch.path());
    auto ready = database::testing::prepare_database_in(scratch.path(), library);
    EXPECT_TRUE(ready.has_value());
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    state->storage_ready->store(true);
    directory = st::make_store(scratch);
  }
  // Stops whatever generation is current, and ignores the answer, since a test may already have
  // stopped its session or never started one. For the streaming fixture this runs last: its own
  // destructor and the upstream fixture's have finished by then, because bases are destroyed in
  // reverse order.
  ~ArchivePlaybackCommands() override {
    call("stop_archive_playback", session_args(std::to_string(archives::archive_playback_owner().generation())));
  }

  // Yields one comparable string: "ok: " followed by the reply's JSON, or "error: " followed by
  // the code. The tests compare or search that text directly.
  std::string call(std::string_view name, const std::string& args) { return zorvex::testing::outcome_on(app, name, args); }

  // An empty `id` means "make one up", so an empty request id can't be sent through this helper;
  // the refusal test spells that JSON out by hand. The generation goes in unescaped between
  // quotes, which lets tests pass malformed text such as "01" or "+5".
  static std::string session_args(const std::string& generation, std::string_view id = "") {
    // A fresh id per call, as the page sends.
    return R"({"requestId":")" + (id.empty() ? archive_commands::testing::fresh_request_id("r") : std::string(id)) + R"(","request":{"schemaVersion":1,"sessionGeneration":")" +
           generation + "\"}}";
  }

  // Download `n` of `bytes` recorded with its real digest.
  std::string add_download(int n, const std::string& bytes) {
    // The recorded size comes from the same bytes that are written below, so the entry and the
    // file agree.
    const auto source = st::source_for(n, std::to_string(bytes.size()));
    auto finished = st::finished_for(n, source);
    // The prepared digest is replaced by that of the real content, since playback proves the file
    // before serving it.
    finished.local_sha256 = st::digest_of(bytes);
    // The file is on disk before the entry that names it is completed.
    st::write_bytes(directory / finished.managed_name, bytes);
    auto completed = store::complete_download_entry(directory, source, finished, {});
    EXPECT_TRUE(completed) << completed.error().code;
    // Keeps the store's newest revision for later calls. After a second add_download the first
    // revision is out of date, so tests read this member instead of holding on to an earlier
    // value. It becomes empty if the entry was not completed.
    revision = completed ? completed->revision : "";
    return finished.download_ref;
  }

  // The revision is a parameter and not taken from the member, so that a test can ask with an old
  // one.
  std::string play(const std::string& ref, const std::string& at_revision) {
    return call("start_archive_download_playback", R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-play") +
                                                       R"(","request":{"schemaVersion":1,"downloadRef":")" +
                                                       ref + R"(","expectedRevision":")" + at_revision + "\"}}");
  }

  // Download `ref` playing at the store's revision, its proxy answering a whole-file request.
  std::optional<archive_commands::testing::StartedPlayback> play_serving(const std::string& ref) {
    // A fatal ASSERT can't be used in a function that returns a value, so a failed start is
    // recorded with the raw reply and returned as nullopt. Callers must ASSERT on the result
    // before reading the port.
    const std::string started = play(ref, revision);
    auto session = archive_commands::testing::read_started_playback(started);
    if (!session) {
      ADD_FAILURE() << started;
      return std::nullopt;
    }
    // head() stops after a finished header line; the extra CRLF is the blank line that ends the
    // request. Without a Range header the whole file is asked for, hence 200 and not 206.
    EXPECT_TRUE(archives::round_trip(session->port, session->head() + "\r\n").starts_with("HTTP/1.1 200 "));
    return session;
  }

  shell::testing::FakeApp app;
  // Shared with the app, so a test that flips a flag here, such as `closing`, changes what the
  // next command sees.
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  // Holds both the prepared database and the download store.
  database::testing::ScratchDirectory scratch;
  std::filesystem::path directory;
  // The revision to send with the next start. Here it is the download store's; the streaming
  // fixture overwrites it with the library catalog's.
  std::string revision;
};

// Follows one session through its whole life, in an order that matters: the checks after the stop
// reuse the port, head and generation read while it was serving.
TEST_F(ArchivePlaybackCommands, ADownloadedFilePlaysRenewsAndStops) {
  const std::string bytes = mp4_like(5000);
  const auto ref = add_download(1, bytes);
  const std::string started = play(ref, revision);
  const auto session = archive_commands::testing::read_started_playback(started);
  ASSERT_TRUE(session) << started;
  const std::string generation = session->generation;
  const auto port = session->port;
  const std::string head = session->head();
  // An open-ended range: of 5000 bytes, 4990 onwards is the last 10, offsets 4990 to 4999, and the
  // reply must end with exactly those.
  const std::string reply = archives::round_trip(port, head + "Range: bytes=4990-\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 206 ")) << reply.substr(0, 40);
  EXPECT_TRUE(reply.ends_with(bytes.substr(4990)));
  // Native video may open exactly the address this session serves, and only while it serves.
  const std::string media_url = "http://127.0.0.1:" + std::to_string(port) + session->path;
  const auto native_open = [this](const std::string& url) {
    return call("native_video", R"({"request":{"action":"open","session":5,"archive":true,"url":")" + url + R"("}})");
  };
  // The two errors tell the cases apart. The exact address passes the source check and fails only
  // because no native video is available here, while the same address with a query added is
  // refused as a source.
  EXPECT_EQ(native_open(media_url), "error: native-video-unavailable");
  EXPECT_EQ(native_open(media_url + "?t=1"), "error: native-video-source-refused");

  EXPECT_EQ(call("renew_archive_playback", session_args(generation)),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + generation + R"(","renewed":true,"leaseMs":60000})");
  const std::string stopped =
      R"(ok: {"schemaVersion":1,"sessionGeneration":")" + generation + R"(","stopped":true,"cleanupPending":false})";
  EXPECT_EQ(call("stop_archive_playback", session_args(generation)), stopped);
  // The port itself no longer accepts connections, so even a request with the right path gets no
  // HTTP answer.
  EXPECT_EQ(archives::round_trip(port, head + "\r\n"), "(refused)");
  EXPECT_EQ(native_open(media_url), "error: native-video-source-refused");
  // Stopping is repeatable: a second stop of the same generation gives the same answer as the
  // first. Renewal is not, and a stopped session can't be revived.
  EXPECT_EQ(call("stop_archive_playback", session_args(generation)), stopped);
  EXPECT_EQ(call("renew_archive_playback", session_args(generation)), "error: archive-playback-expired");

  // A list older than the store's last change.
  add_download(2, mp4_like(100));
  // The first download has not changed, but the revision covers the whole store, so adding a
  // second one is enough to make "1" stale.
  EXPECT_EQ(play(ref, "1"), "error: archive-download-revision-stale");
}

// Both downloads are added before playback starts, so `revision` is the one left by the second and
// is current for the start and for the first removal.
TEST_F(ArchivePlaybackCommands, RemovingADownloadThatPlaysStopsItsSessionFirst) {
  const std::string bytes = mp4_like(5000);
  const auto ref = add_download(1, bytes);
  const auto other = add_download(2, mp4_like(100));
  const auto session = play_serving(ref);
  ASSERT_TRUE(session);
  const auto port = session->port;
  const std::string head = session->head() + "\r\n";

  // Takes the revision explicitly because each removal raises it by one: the first is sent with
  // `revision`, the second must be sent with `next`.
  auto remove = [&](const std::string& download_ref, const std::string& at_revision) {
    return call("remove_archive_download", R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-rm") +
                                               R"(","request":{"schemaVersion":1,"downloadRef":")" +
                                               download_ref + R"(","expectedRevision":")" + at_revision + "\"}}");
  };
  // Another download's removal leaves the session serving.
  const std::string next = std::to_string(std::stoll(revision) + 1);
  EXPECT_EQ(remove(other, revision), R"(ok: {"schemaVersion":1,"committed":true,"revision":")" + next +
                                         R"(","changed":true,"downloadRef":")" + other + R"(","cleanupPending":false})");
  // Still 200 after the store changed: a running session isn't tied to the revision it was started
  // with.
  EXPECT_TRUE(archives::round_trip(port, head).starts_with("HTTP/1.1 200 "));

  // The playing one's stops the session before its entry and file go.
  const std::string last = std::to_string(std::stoll(next) + 1);
  EXPECT_EQ(remove(ref, next), R"(ok: {"schemaVersion":1,"committed":true,"revision":")" + last +
                                   R"(","changed":true,"downloadRef":")" + ref + R"(","cleanupPending":false})");
  EXPECT_EQ(archives::round_trip(port, head), "(refused)");
  EXPECT_FALSE(std::filesystem::exists(directory / (ref + ".mp4")));
  // Asked with the newest revision, so the refusal is about the missing download and not about a
  // stale list.
  EXPECT_EQ(play(ref, last), "error: archive-download-unavailable");
}

TEST_F(ArchivePlaybackCommands, AStorageRetryStopsThePlayingSessionFirst) {
  const auto ref = add_download(1, mp4_like(5000));
  const auto session = play_serving(ref);
  ASSERT_TRUE(session);
  const auto port = session->port;
  const std::string head = session->head() + "\r\n";
  // Read before the retry, for comparison with the value afterwards.
  const auto before = archives::archive_playback_owner().generation();
  call("retry_storage", "{}");  // its own answer depends on this test's storage selection
  EXPECT_EQ(archives::round_trip(port, head), "(refused)");
  // No new session was started, yet the number has grown, so the retry itself moves the owner past
  // the old generation.
  EXPECT_GT(archives::archive_playback_owner().generation(), before);
}

TEST_F(ArchivePlaybackCommands, MalformedRequestsAreRefusedBeforeAnyWork) {
  // The accepted form is 64 lowercase characters. The table breaks it in two ways: 63 characters
  // is one too short, and 63 plus "A" has the right length but an uppercase letter.
  const std::string good_ref(64, 'a');
  // Numeric limits are tested one step outside. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit revision can hold, and 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit generation can hold. "00" and "01" fit but have a leading zero, so each number has just
  // one accepted spelling.
  const struct {
    std::string command;
    std::string args;
    std::string outcome;
  } cases[] = {
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":1,"downloadRef":")" + std::string(63, 'a') + R"(","expectedRevision":"0"}})",
       "error: archive-download-request-invalid"},
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":1,"downloadRef":")" + std::string(63, 'a') + R"(A","expectedRevision":"0"}})",
       "error: archive-download-request-invalid"},
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":2,"downloadRef":")" + good_ref + R"(","expectedRevision":"0"}})",
       "error: archive-download-request-invalid"},
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":1,"downloadRef":")" + good_ref + R"(","expectedRevision":"00"}})",
       "error: archive-revision-invalid"},
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":1,"downloadRef":")" + good_ref + R"(","expectedRevision":"9223372036854775808"}})",
       "error: archive-revision-invalid"},
      // "0" passes the checks: the store has no such download.
      {"start_archive_download_playback",
       R"({"requestId":"r","request":{"schemaVersion":1,"downloadRef":")" + good_ref + R"(","expectedRevision":"0"}})",
       "error: archive-download-unavailable"},
      {"renew_archive_playback", session_args("0"), "error: archive-playback-session-invalid"},
      {"renew_archive_playback", session_args("01"), "error: archive-playback-session-invalid"},
      {"stop_archive_playback", session_args("18446744073709551616"), "error: archive-playback-session-invalid"},
      {"stop_archive_playback", session_args("+5"), "error: archive-playback-session-invalid"},
      {"stop_archive_playback", session_args(""), "error: archive-playback-session-invalid"},
      {"stop_archive_playback", R"({"requestId":"","request":{"schemaVersion":1,"sessionGeneration":"5"}})",
       "error: invalid-request-id"},
      {"stop_archive_playback", session_args("5", std::string(129, 'i')), "error: invalid-request-id"},
      // The largest generation is accepted, and was never issued.
      {"stop_archive_playback", session_args("18446744073709551615"), "error: archive-playback-session-invalid"},
  };
  // Every outcome is compared in full, since a wrong code would mean that a different check had
  // answered. The command and arguments are printed because many rows share the same code.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.outcome) << c.command << " " << c.args;
  // Generations are text: a number fails to read.
  const auto numeric = call("renew_archive_playback", R"({"requestId":"r","request":{"schemaVersion":1,"sessionGeneration":5}})");
  // Only the shape of the error is fixed here, not its wording. The absence of an "archive-" code
  // shows that the request failed while being read, before the command's own checks.
  EXPECT_TRUE(numeric.starts_with("error: ")) << numeric;
  EXPECT_EQ(numeric.find("archive-"), std::string::npos) << numeric;
}

// Stopping has to work during shutdown so that a session can still be cleaned up, while commands
// that would start or prolong one are turned away.
TEST_F(ArchivePlaybackCommands, AStopRunsOnceClosingHasBegunWhileRenewalIsRefused) {
  const auto ref = add_download(1, mp4_like(300));
  const auto started = play(ref, revision);
  ASSERT_TRUE(started.starts_with("ok: ")) << started;
  // Taken from the owner and not parsed from the reply; nothing else has started a session since.
  const std::string generation = std::to_string(archives::archive_playback_owner().generation());
  // Set directly on the shared state, after the start, because a start is refused once closing has
  // begun.
  state->closing->store(true);
  EXPECT_EQ(call("renew_archive_playback", session_args(generation)), "error: application-closing");
  EXPECT_EQ(play(ref, revision), "error: application-closing");
  EXPECT_EQ(call("stop_archive_playback", session_args(generation)),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + generation + R"(","stopped":true,"cleanupPending":false})");
  // Cleared so that the fixture's teardown runs against a state that isn't closing.
  state->closing->store(false);
}

}  // namespace
}  // namespace zorvex::archive_commands

namespace zorvex::archive_commands {
namespace {

namespace dt = discovery::testing;

// The item id and file name feed the metadata answer, the download path and the references
// computed for the library rows. All of them must use the same pair or the file can't be matched.
constexpr std::string_view kItemId = "night_train_1954";
constexpr std::string_view kFileName = "night_train.mp4";
// Has the length of a SHA-1 in hex but isn't computed from the media. The item document and the
// library row carry the same value, so they describe the same file.
const std::string kSha1(40, 'c');

// The item document the metadata service answers, listing `file_name` with `size` bytes.
std::string item_document(std::string_view file_name, std::size_t size) {
  // The size is written as a quoted string, and the host named here is the same one that the
  // library row lists.
  return R"({"d1":"ia800204.us.archive.org","server":"ia800204.us.archive.org","files_count":1,"metadata":{"identifier":")" +
         std::string(kItemId) +
         R"(","mediatype":"movies","title":"Night Train","year":"1954","type":"movie"},"files":[{"name":")" +
         std::string(file_name) + R"(","format":"h.264","size":")" + std::to_string(size) + R"(","sha1":")" + kSha1 +
         R"("}]})";
}

// A real archive library holding one streamable file, and the archive's site played by a loopback
// HTTPS server reached through the archive hook.
class ArchiveStreamingCommands : public ArchivePlaybackCommands, public archives::ArchiveUpstreamFixture {
 protected:
  // The base constructor has already installed a database; this one replaces it with a library
  // database in its own directory. The library is prepared before a handle to it is opened, and
  // the media is filled before serve() copies its size into the item document.
  ArchiveStreamingCommands() {
    auto ready = archives::testing::prepare_database_in(library_directory.path());
    EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error().code);
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    auto handle = archives::testing::library_handle(library_directory.path());
    EXPECT_TRUE(handle.has_value());
    // From here on `revision` is the catalog's, as start() needs, and no longer a download store
    // revision.
    if (handle) revision = add_file(*handle);
    // The loopback server's certificate is written to a file because the hook takes a path to it,
    // next to the server's port.
    const auto pem = library_directory.path() / "archive-ca.pem";
    std::ofstream(pem) << identity_.certificate_pem;
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(upstream_.port()).c_str(), 1);
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", pem.c_str(), 1);
    media = mp4_like(9000);
    serve(kFileName);
  }
  // The environment belongs to the whole process, so the variables are removed before later tests
  // could be sent to a server that is gone.
  ~ArchiveStreamingCommands() override {
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  }

  // The metadata lists `listed`; the download path answers ranges of the media.
  void serve(std::string_view listed) {
    // The real file name is used here even when `listed` differs, so a test can change what the
    // metadata says without touching the media.
    answer_ranges(media, media.size(), "/download/" + std::string(kItemId) + "/" + std::string(kFileName));
    // Copies the range handler so that the wrapper below can pass on whatever isn't the metadata
    // request.
    auto ranges = respond_;
    const std::string document = item_document(listed, media.size());
    // Both values are captured by copy because the handler runs long after serve() has returned.
    // The wrapper looks at metadata requests first, so calling serve() again makes the newest
    // listing the one answered.
    respond_ = [ranges, document](const dt::ReceivedRequest& request, dt::Connection& connection) {
      // The whole target must match, query included; anything else falls through to the range
      // handler.
      if (request.target == "/metadata/" + std::string(kItemId) + "?extended_err=1") {
        return void(connection.send(dt::TestHttpServer::response(200, document, "Content-Type: application/json\r\n")));
      }
      ranges(request, connection);
    };
  }

  // Adds one title and its one file, raises the catalog revision, and returns that revision as
  // text, ready to be sent in a request.
  std::string add_file(const archives::ArchiveLibraryHandle& handle) {
    auto written = archives::archive_library_write<std::int64_t>(
        handle, {}, {}, [&](database::Connection& c, const archives::LibraryCheck& check) -> Result<std::int64_t> {
          // BEGIN IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here
          // and not halfway through the inserts.
          auto transaction = database::Transaction::begin(c, "BEGIN IMMEDIATE");
          if (!transaction) return archives::library_failure(transaction.error());
          // References are derived from the item id and file name, not picked freely. start()
          // derives the file reference in the same way, which is how it finds this row.
          const std::string title_ref = store::archive_title_reference(kItemId);
          const std::string ref = store::archive_file_reference(kItemId, kFileName);
          // Written out because `media` is still empty when the constructor calls this. It must
          // equal the length given to mp4_like there.
          const std::string size = std::to_string(9000);
          // No column names are given, so the values must follow the table's column order and
          // count. The title goes in first because the file row refers to it.
          auto title = database::execute_with_params(
              c, "INSERT INTO archive_title_v1 VALUES(?1,?2,'Night Train','movie',1954,0,1,NULL,5,1000,'')",
              {std::string_view(title_ref), kItemId});
          if (!title) return archives::library_failure(title.error());
          auto file = database::execute_with_params(
              c, "INSERT INTO archive_file_v1 VALUES(?1,?2,?3,?4,'h.264',?5,120.5,?6,?7,77,1,NULL,NULL,NULL)",
              {std::string_view(ref), std::string_view(title_ref), kItemId, kFileName, std::string_view(size),
               std::string_view(kSha1), std::string_view(R"(["ia800204.us.archive.org"])")});
          if (!file) return archives::library_failure(file.error());
          // The revision and the namespace advance in the same transaction as the rows, so no
          // reader sees the new file under the old revision.
          if (auto raised = c.execute_batch("UPDATE archive_catalog_meta_v1 SET revision=revision+1"); !raised) {
            return archives::library_failure(raised.error());
          }
          if (auto advanced = archives::advance_archive_namespace(c, false, check); !advanced) {
            return std::unexpected(advanced.error());
          }
          if (auto committed = transaction->commit(); !committed) return archives::library_failure(committed.error());
          // Read after the commit, so it is the number that is now in force.
          return archives::read_archive_catalog_revision(c);
        });
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().code + " " + written.error().context);
    // A failed write gives "-1", which has already been reported by the check above.
    return std::to_string(written.value_or(-1));
  }

  std::string start(std::string_view at_revision) {
    return call("start_archive_playback", R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-stream") +
                                              R"(","request":{"schemaVersion":1,"fileRef":")" +
                                              store::archive_file_reference(kItemId, kFileName) +
                                              R"(","expectedRevision":")" + std::string(at_revision) + "\"}}");
  }

  database::testing::ScratchDirectory library_directory;
  std::string media;
};

// Network counterpart of the download test. The renewal and stop replies are checked only for "ok:
// ", as their full text is compared there.
TEST_F(ArchiveStreamingCommands, AnArchiveFileStreamsThroughTheProxyAndStops) {
  const std::string started = start(revision);
  const auto session = archive_commands::testing::read_started_playback(started);
  ASSERT_TRUE(session) << started;
  const auto port = session->port;
  const std::string head = session->head();
  // Both ends of a range count, so 8000-8099 is 100 bytes, matching substr(8000, 100) of the 9000.
  const std::string reply = archives::round_trip(port, head + "Range: bytes=8000-8099\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 206 ")) << reply.substr(0, 60);
  EXPECT_TRUE(reply.ends_with(media.substr(8000, 100)));
  EXPECT_EQ(call("renew_archive_playback", session_args(session->generation)).substr(0, 4), "ok: ");
  EXPECT_EQ(call("stop_archive_playback", session_args(session->generation)).substr(0, 4), "ok: ");
  EXPECT_EQ(archives::round_trip(port, head + "\r\n"), "(refused)");

  // One higher than the current revision is stale too: the value must be equal, not merely recent
  // enough. "0" is refused outright here, although the download command lets it through its
  // checks, and "007" fails on its leading zeros.
  EXPECT_EQ(start(std::to_string(std::stoll(revision) + 1)), "error: archive-revision-stale");
  EXPECT_EQ(start("0"), "error: archive-playback-request-invalid");
  EXPECT_EQ(start("007"), "error: archive-revision-invalid");
}

TEST_F(ArchiveStreamingCommands, AFileTheItemNoLongerListsIsRemovedAsConfirmedGone) {
  // Changes the listing after the library row was written, so the library still offers a file that
  // the item no longer names.
  serve("another.mp4");
  const std::string expected = R"(ok: {"kind":"confirmedDead","schemaVersion":1,"committed":true,"revision":")" +
                               std::to_string(std::stoll(revision) + 1) + R"(","confirmedDead":1,"titleCount":0})";
  // The start answers ok, with the removal in place of a session. The revision goes up by one, and
  // titleCount is 0 because the only title had only this file.
  EXPECT_EQ(start(revision), expected);
  // Repeated with the raised revision, so the answer is about the missing file and not a stale
  // catalog.
  EXPECT_EQ(start(std::to_string(std::stoll(revision) + 1)), "error: archive-file-unavailable");
}

}  // namespace
}  // namespace zorvex::archive_commands

namespace zorvex::archive_commands {
namespace {

// Position, duration and completed are pasted in as raw JSON, so "null", "-1" and "true" arrive
// unquoted, while the generation and revision are sent as strings.
std::string save_args(const std::string& generation, std::string_view revision, std::string_view position,
                      std::string_view duration = "null", std::string_view completed = "false") {
  return R"({"requestId":")" + archive_commands::testing::fresh_request_id("r-save") + R"(","request":{"schemaVersion":1,"sessionGeneration":")" + generation +
         R"(","expectedRevision":")" + std::string(revision) + R"(","positionMs":)" + std::string(position) +
         R"(,"durationMs":)" + std::string(duration) + R"(,"completed":)" + std::string(completed) + "}}";
}

// "committed" is true even when nothing was written; only `changed` and the revision show whether
// the bookmark moved.
std::string saved(const std::string& generation, std::string_view revision, bool changed) {
  return R"(ok: {"schemaVersion":1,"sessionGeneration":")" + generation + R"(","committed":true,"revision":")" +
         std::string(revision) + R"(","changed":)" + (changed ? "true" : "false") + "}";
}

// Call it right after a successful start, so that the number belongs to the session just opened.
std::string current_generation() { return std::to_string(archives::archive_playback_owner().generation()); }

// The bookmark revision is counted apart from the downloads' revision: it begins at "0" although a
// download has already been completed, and is still "2" after another is added below.
TEST_F(ArchivePlaybackCommands, ALocalBookmarkIsSavedOnceAndReadBack) {
  const auto ref = add_download(1, mp4_like(400));
  ASSERT_TRUE(play(ref, revision).starts_with("ok: "));
  const std::string g = current_generation();
  EXPECT_EQ(call("read_archive_bookmark", session_args(g)),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + g + R"(","supported":true,"revision":"0","position":null})");
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "0", "5000", "90000")), saved(g, "1", true));
  // The same position again writes nothing, and a retry with the old revision is stale first.
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "1", "5000", "90000")), saved(g, "1", false));
  // The position matches what is stored, but the old revision is refused before the two are
  // compared.
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "0", "5000", "90000")), "error: archive-bookmark-revision-stale");
  // A pattern is needed only because the generation and observedMs vary between runs; the other
  // values are fixed.
  const std::regex position(R"re(ok: \{"schemaVersion":1,"sessionGeneration":"\d+","supported":true,"revision":"1","position":\{"positionMs":5000,"durationMs":90000,"completed":false,"observedMs":\d+\}\})re");
  EXPECT_TRUE(std::regex_match(call("read_archive_bookmark", session_args(g)), position));

  // The rows cover a zero duration, a position of 10 past a duration of 5, a position one
  // millisecond over the limit of 604800000 (seven days), a negative position, and a revision with
  // leading zeros.
  const struct {
    std::string revision, position, duration, outcome;
  } refused[] = {
      {"1", "10", "0", "error: archive-bookmark-position-invalid"},
      {"1", "10", "5", "error: archive-bookmark-position-invalid"},
      {"1", "604800001", "null", "error: archive-bookmark-position-invalid"},
      {"1", "-1", "null", "error: archive-bookmark-position-invalid"},
      {"007", "10", "null", "error: archive-bookmark-revision-invalid"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("save_archive_bookmark", save_args(g, c.revision, c.position, c.duration)), c.outcome)
        << c.position << " " << c.duration;
  }
  // The limit itself is accepted. Sending revision "1" also shows that none of the refused saves
  // wrote anything, as any write would have made it stale.
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "1", "604800000", "null", "true")), saved(g, "2", true));

  // Another session's generation, then no session at all.
  EXPECT_EQ(call("read_archive_bookmark", session_args(std::to_string(std::stoull(g) - 1))),
            "error: archive-playback-session-invalid");
  // A generation is checked for form before it is looked up, so "01" is invalid whatever session
  // is playing.
  EXPECT_EQ(call("save_archive_bookmark", save_args("01", "2", "1")), "error: archive-playback-session-invalid");
  call("stop_archive_playback", session_args(g));
  // This generation was really issued, so it is expired, whereas one that doesn't belong to the
  // session is invalid.
  EXPECT_EQ(call("read_archive_bookmark", session_args(g)), "error: archive-playback-expired");

  // Another downloaded file shares the store's revision but not the position.
  const auto other = add_download(2, mp4_like(400));
  ASSERT_TRUE(play(other, revision).starts_with("ok: "));
  const std::string other_g = current_generation();
  EXPECT_EQ(call("read_archive_bookmark", session_args(other_g)),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + other_g + R"(","supported":true,"revision":"2","position":null})");
  // The first file's position is still stored under its identity.
  auto stored = store::with_download_store(directory);
  // Reads the store directly and not through a command, because the first file's session has ended
  // and bookmark reads need a live one.
  ASSERT_TRUE(stored);
  // One entry after two successful saves: the second replaced the first, and reading the other
  // file's bookmark added none. Asserted before the entry is indexed.
  ASSERT_EQ(stored->bookmarks.size(), 1u);
  EXPECT_EQ(stored->bookmarks[0].position.position_ms, 604800000u);
  EXPECT_TRUE(stored->bookmarks[0].position.completed);
}

// The same rules hold when the bookmark lives in the library: revisions start at "0", an equal
// position changes nothing, and an old revision is refused first.
TEST_F(ArchiveStreamingCommands, ANetworkBookmarkIsSavedInTheLibrary) {
  ASSERT_TRUE(start(revision).starts_with("ok: "));
  const std::string g = current_generation();
  EXPECT_EQ(call("read_archive_bookmark", session_args(g)),
            R"(ok: {"schemaVersion":1,"sessionGeneration":")" + g + R"(","supported":true,"revision":"0","position":null})");
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "0", "1234")), saved(g, "1", true));
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "1", "1234")), saved(g, "1", false));
  EXPECT_EQ(call("save_archive_bookmark", save_args(g, "0", "1234")), "error: archive-bookmark-revision-stale");
  const auto read = call("read_archive_bookmark", session_args(g));
  // Matches only up to "completed", leaving out the observation time that follows. The duration
  // was not given, so it must read back as null and not as 0.
  EXPECT_NE(read.find(R"("supported":true,"revision":"1","position":{"positionMs":1234,"durationMs":null,"completed":false)"),
            std::string::npos)
      << read;
}

}  // namespace
}  // namespace zorvex::archive_commands
