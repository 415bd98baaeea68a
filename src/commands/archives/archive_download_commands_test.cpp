// The download commands through the real command table against a loopback HTTPS archive written
// here (reached through the archive reroute hook), with an H.264 MP4 made by ffmpeg: a download
// committed with its progress events, listed and removed; a file changed upstream refused by its
// digest; a stalled transfer and a stop leaving no file and no entry.
#include "commands/archives/archive_download_commands.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "archives/archive_download_owner/archive_download_owner.h"
#include "archives/archive_download_owner/download_run.h"
#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_title_files/title_files.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/hex.h"
#include "database/storage_writer_lock.h"
#include "database/test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "shell/await_in_test.h"
#include "shell/fake_app.h"

namespace zorvex::archive_commands {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace dt = discovery::testing;
using namespace std::chrono_literals;
using database::Connection;

// The host that both the library row and the item's metadata name as holding the file. The test
// certificate covers it next to archive.org.
constexpr std::string_view kNode = "ia800204.us.archive.org";
constexpr std::string_view kItem = "film_1";
// With the item name this gives the file reference. The responder in serve compares against the
// literal path /download/film_1/film.mp4, so a change to either constant has to be made there too.
constexpr std::string_view kFileName = "film.mp4";

// SHA-1 gives 20 bytes, so the text has 40 digits. The library row and the item's metadata both
// take their digest from here and so agree.
std::string sha1_hex(std::string_view bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return lower_hex(digest);
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// SetUp refuses when it is the test media.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An H.264 MP4 of two seconds, made once per test program.
const std::string& test_media() {
  // A function-local static is initialized once even if the test and the server's thread ask for
  // it together.
  static const std::string media = [] {
    database::testing::ScratchDirectory scratch;
    const fs::path out = scratch.path() / "media.mp4";
    // Two seconds at 15 frames a second make 30 small frames. The faststart flag moves the MP4
    // index to the front of the file.
    const std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=2:size=160x90:rate=15 "
                                "-c:v libx264 -pix_fmt yuv420p -movflags +faststart -y " +
                                out.string();
    // A fatal assertion cannot be used in a function that returns a value. When ffmpeg fails, this
    // records the failure and the empty result then stops SetUp.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_all(out);
  }();
  return media;
}

// Joins a loopback HTTPS server, ready storage in a scratch directory and one library file whose
// size and digest match the test media. The server answers the item's metadata itself and passes
// other requests to respond_, so a test replaces the media reply alone. Commands run through the
// real command table on app_, and tests judge them by reply text, emitted events and the files
// left in the download directory.
class DownloadCommands : public ::testing::Test {
 protected:
  DownloadCommands()
      : identity_(dt::make_self_signed_identity({"archive.org", std::string(kNode)})),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) {
          if (request.target == "/metadata/" + std::string(kItem) + "?extended_err=1") {
            return void(connection.send(
                dt::TestHttpServer::response(200, item_document(), "Content-Type: application/json\r\n")));
          }
          std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond;
          {
            // The responder is copied under the lock and called outside it, so one that stalls for
            // seconds does not block respond_with or the metadata answer, which take the same
            // mutex.
            std::lock_guard lock(mutex_);
            respond = respond_;
          }
          respond(request, connection);
        },
                identity_) {}

  void SetUp() override {
    ASSERT_FALSE(test_media().empty());
    // The temporary stream is closed at the end of this statement, so the certificate is complete
    // on disk before the environment names it.
    std::ofstream(scratch_.path() / "ca.pem") << identity_.certificate_pem;
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(server_.port()).c_str(), 1);
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", (scratch_.path() / "ca.pem").c_str(), 1);
    app_.manage(state_);
    app_.manage(std::make_shared<command_frame::StorageRootState>());
    auto ready = archives::testing::prepare_database_in(scratch_.path());
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    (*state_->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    // Raised after the ready storage is in place, so the flag is not seen before the state it
    // stands for.
    state_->storage_ready->store(true);
    auto handle = archives::testing::library_handle(scratch_.path());
    ASSERT_TRUE(handle.has_value()) << handle.error().code;
    handle_ = *handle;
    // Size and digest come from the real media, so an unchanged transfer verifies. The result is
    // the catalogue revision a start has to name.
    revision_ = add_file(test_media().size(), sha1_hex(test_media()));
    serve(test_media());
  }

  void TearDown() override {
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  }

  // The library file the downloads fetch, written through the library's write operation.
  std::int64_t add_file(std::size_t size, const std::string& sha1) {
    // Both rows, the raised revision and the advanced namespace belong to one transaction, so the
    // library does not show the file without its new revision.
    auto written = archives::archive_library_write<std::int64_t>(
        handle_, {}, {}, [&](Connection& c, const archives::LibraryCheck& check) -> Result<std::int64_t> {
          auto transaction = database::Transaction::begin(c, "BEGIN IMMEDIATE");
          if (!transaction) return archives::library_failure(transaction.error());
          const std::string title_ref = archives::archive_download_store::archive_title_reference(kItem);
          const std::string file_ref = this->file_ref();
          const std::string servers = "[\"" + std::string(kNode) + "\"]";
          const std::string size_text = std::to_string(size);
          // The parameters are views, so the strings behind them are named locals that outlive the
          // loop. The title row goes first because the file row carries its reference.
          for (auto [sql, params] : std::vector<std::pair<std::string, std::vector<database::Param>>>{
                   {"INSERT INTO archive_title_v1 VALUES(?1,?2,'A film','movie',1950,0,1,NULL,5,1000,'')",
                    {std::string_view(title_ref), kItem}},
                   {"INSERT INTO archive_file_v1 VALUES(?1,?2,?3,?4,'h.264',?5,2.0,?6,?7,77,1,NULL,NULL,'Reel one')",
                    {std::string_view(file_ref), std::string_view(title_ref), kItem, kFileName,
                     std::string_view(size_text), std::string_view(sha1), std::string_view(servers)}}}) {
            if (auto done = database::execute_with_params(c, sql, params); !done) {
              return archives::library_failure(done.error());
            }
          }
          if (auto raised = c.execute_batch("UPDATE archive_catalog_meta_v1 SET revision=revision+1"); !raised) {
            return archives::library_failure(raised.error());
          }
          if (auto advanced = archives::advance_archive_namespace(c, false, check); !advanced) {
            return std::unexpected(advanced.error());
          }
          if (auto committed = transaction->commit(); !committed) return archives::library_failure(committed.error());
          // Read after the commit, so the tests get the revision that the commands will compare
          // with.
          return archives::read_archive_catalog_revision(c);
        });
    EXPECT_TRUE(written.has_value()) << written.error().code;
    // A failed write has been recorded as a test failure by now; -1 stands in so that no empty
    // result is read.
    return written.value_or(-1);
  }

  // Computed by the same function as in the library, so the inserted row, the requests and the
  // expected replies agree.
  std::string file_ref() const { return archives::archive_file_ref(kItem, kFileName); }

  // The item's metadata as the archive answers it: the library's file listed as stored.
  std::string item_document() {
    std::string listed;
    {
      // This runs on the server's side while a test may be changing the name, hence the copy under
      // the lock.
      std::lock_guard lock(mutex_);
      listed = listed_name_;
    }
    // Size and digest are those of the test media whatever serve sends. A test that serves altered
    // bytes thus still has metadata matching the library.
    return R"({"d1":")" + std::string(kNode) + R"(","server":")" + std::string(kNode) +
           R"(","files_count":1,"metadata":{"identifier":")" + std::string(kItem) +
           R"(","mediatype":"movies","title":"A film","type":"movie"},"files":[{"name":")" + listed +
           R"(","format":"h.264","size":")" + std::to_string(test_media().size()) + R"(","sha1":")" +
           sha1_hex(test_media()) + R"("}]})";
  }

  // The responder runs later, on the server's side, so anything it captures by reference must live
  // as long as requests can arrive. The tests below capture the static test media that way.
  void respond_with(std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
  }

  void serve(std::string bytes) {
    respond_with([bytes](const dt::ReceivedRequest& request, dt::Connection& c) {
      // Any other path gets a 404, so a wrongly built download address fails the download instead
      // of being given the media.
      if (request.target != "/download/film_1/film.mp4") return void(c.send(dt::TestHttpServer::response(404, "")));
      c.send(dt::TestHttpServer::response(200, bytes, "Content-Type: video/mp4\r\n"));
    });
  }

  // An empty ref stands for the fixture's own file; a test passes one to send a malformed
  // reference.
  std::string start_args(const std::string& request_id, const std::string& revision, std::string ref = {}) {
    return R"({"request":{"schemaVersion":1,"fileRef":")" + (ref.empty() ? file_ref() : ref) +
           R"(","expectedRevision":")" + revision + R"("},"requestId":")" + request_id + R"("})";
  }
  // The revision here is the download store's, which starts at 0, not the catalogue's revision_.
  std::string remove_args(const std::string& request_id, const std::string& download_ref, const std::string& revision) {
    return R"({"request":{"schemaVersion":1,"downloadRef":")" + download_ref + R"(","expectedRevision":")" + revision +
           R"("},"requestId":")" + request_id + R"("})";
  }

  // The sixty seconds leave room for the stalled transfer, which ends after about twenty.
  std::string call(std::string_view name, const std::string& args = "{}") {
    return zorvex::testing::outcome_on(app_, name, args, 60s);
  }

  fs::path downloads() const { return scratch_.path() / "archive-downloads-v1"; }

  // The download directory's files other than the store's.
  std::vector<std::string> media_files() const {
    std::vector<std::string> names;
    std::error_code error;
    // An error ends the walk, so a directory that does not exist yet gives an empty list instead
    // of an exception.
    for (fs::directory_iterator it(downloads(), error); !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      // The prefix also covers the files SQLite keeps beside its database, such as a journal or
      // write-ahead log. Anything else is listed, partial files included, so an empty list shows
      // that nothing was left behind.
      if (!name.starts_with("downloads.sqlite3")) names.push_back(name);
    }
    return names;
  }

  // Gives the phases of all downloads since the fixture was made, in order of emission and with
  // repeats kept. A test with a second download has to look at the request id as well.
  std::vector<std::string> progress_phases() {
    std::vector<std::string> phases;
    for (const auto& [event, payload] : app_.emitted()) {
      if (event == "archive-download-progress") phases.emplace_back(bj::parse(payload).at("phase").as_string());
    }
    return phases;
  }

  database::testing::ScratchDirectory scratch_;
  shell::testing::FakeApp app_;
  std::shared_ptr<command_frame::NativeState> state_ = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle handle_;
  std::int64_t revision_ = 0;
  dt::TlsIdentity identity_;
  // Guards respond_ and listed_name_, which tests change while the server reads them.
  std::mutex mutex_;
  std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond_;
  std::string listed_name_ = std::string(kFileName);  // the file the item's metadata lists; under mutex_
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  dt::TestHttpServer server_;
};

// Strips the four characters of "ok: " and parses the rest. Another outcome fails the test and
// gives a JSON null, so callers check for an object before they read members.
bj::value body_of(const std::string& outcome) {
  EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
  return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
}

// Follows one download through its life. The store's revision is 0 while empty, 1 after the commit
// and 2 after the removal, and a repeated removal leaves it at 2.
TEST_F(DownloadCommands, ADownloadIsCommittedListedAndRemoved) {
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list-0"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");

  const bj::value started = body_of(call("start_archive_download", start_args("dl-1", std::to_string(revision_))));
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.at("committed"), true);
  EXPECT_EQ(started.at("revision"), "1");
  const auto& entry = started.at("entry").as_object();
  EXPECT_EQ(entry.at("fileRef"), bj::value(file_ref()));
  EXPECT_EQ(entry.at("title"), "A film");
  EXPECT_EQ(entry.at("fileTitle"), "Reel one");
  EXPECT_EQ(entry.at("integrity"), "sha1-verified");
  EXPECT_EQ(entry.at("available"), true);
  const std::string download_ref(entry.at("downloadRef").as_string());
  // The published file is named after the download reference, and no temporary file remains beside
  // it.
  EXPECT_EQ(media_files(), std::vector<std::string>{download_ref + ".mp4"});
  EXPECT_EQ(read_all(downloads() / (download_ref + ".mp4")), test_media());

  // The events: every phase in order, the job named by the committed entry.
  const auto phases = progress_phases();
  // There are four phases, but one can be reported several times as bytes arrive, so four is the
  // least count and not the exact one.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "saving");
  // Compares positions in the expected order. Positions 0, 1, 1, 2, 3 pass because equal
  // neighbours are allowed, while a step back from verifying to downloading would fail.
  EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end(), [](const std::string& a, const std::string& b) {
    const std::vector<std::string> order{"preparing", "downloading", "verifying", "saving"};
    return std::ranges::find(order, a) < std::ranges::find(order, b);
  }));
  const bj::value last = bj::parse(app_.emitted().back().second);
  EXPECT_EQ(last.at("jobId"), bj::value(download_ref));
  EXPECT_EQ(last.at("requestId"), "dl-1");
  EXPECT_EQ(last.at("totalBytes"), bj::value(std::to_string(test_media().size())));
  // The owner is free again once the start has been answered.
  EXPECT_EQ(call("archive_download_status"), "ok: null");

  const bj::value listed = body_of(call("list_archive_downloads", R"({"requestId":"list-1"})"));
  ASSERT_EQ(listed.at("entries").as_array().size(), 1u);
  EXPECT_EQ(listed.at("entries").at(0).at("downloadRef"), bj::value(download_ref));

  // The refusal of a saved file comes after the run has reported preparing, so exactly one event
  // is added.
  const auto events_before = app_.emitted().size();
  EXPECT_EQ(call("start_archive_download", start_args("dl-2", std::to_string(revision_))),
            "error: archive-download-already-saved");
  EXPECT_EQ(app_.emitted().size(), events_before + 1);  // preparing only

  EXPECT_EQ(call("remove_archive_download", remove_args("rm-1", download_ref, "0")),
            "error: archive-download-revision-stale");
  // The revision is current and the reference well formed, but nothing was ever saved under it, so
  // this is an error and not an unchanged success.
  EXPECT_EQ(call("remove_archive_download", remove_args("rm-2", std::string(64, '0'), "1")),
            "error: archive-download-unavailable");
  EXPECT_EQ(call("remove_archive_download", remove_args("rm-3", download_ref, "1")),
            R"(ok: {"schemaVersion":1,"committed":true,"revision":"2","changed":true,"downloadRef":")" + download_ref +
                R"(","cleanupPending":false})");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  // Removing the same download again succeeds with changed false and the revision still 2, unlike
  // the unknown reference of rm-2.
  EXPECT_EQ(call("remove_archive_download", remove_args("rm-4", download_ref, "2")),
            R"(ok: {"schemaVersion":1,"committed":true,"revision":"2","changed":false,"downloadRef":")" +
                download_ref + R"(","cleanupPending":false})");
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list-2"})"),
            R"(ok: {"schemaVersion":1,"revision":"2","entries":[]})");
}

// Covers two stages. Form errors are caught in the command function, while a revision that is well
// formed but one too high gets as far as the library and is refused there as stale.
TEST_F(DownloadCommands, RequestsAreCheckedBeforeAnythingRuns) {
  std::string upper = file_ref();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "0" is a valid revision but no start may name it; "01" has a leading zero; the twenty nines
  // are beyond the largest 64-bit integer, 9223372036854775807.
  EXPECT_EQ(call("start_archive_download", start_args("a", "0")), "error: archive-download-request-invalid");
  EXPECT_EQ(call("start_archive_download", start_args("b", "01")), "error: archive-revision-invalid");
  EXPECT_EQ(call("start_archive_download", start_args("c", "99999999999999999999")),
            "error: archive-revision-invalid");
  EXPECT_EQ(call("start_archive_download", start_args("d", std::to_string(revision_), upper)),
            "error: archive-download-request-invalid");
  EXPECT_EQ(call("start_archive_download", start_args("e", std::to_string(revision_ + 1))),
            "error: archive-revision-stale");
  // Revision "0" is acceptable for a removal, so the upper-case reference alone causes this
  // refusal.
  EXPECT_EQ(call("remove_archive_download", remove_args("f", upper, "0")), "error: archive-download-request-invalid");
  // With nothing running there is nothing to end, and the stop still reports stopped.
  EXPECT_EQ(call("stop_archive_downloads"), R"(ok: {"schemaVersion":1,"stopped":true,"cleanupPending":false})");
  // None of the refused starts reached the server, not even for the item's metadata.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(media_files(), std::vector<std::string>{});

  // Closing: new work is refused, the stop still answers.
  state_->closing->store(true);
  EXPECT_EQ(call("start_archive_download", start_args("g", std::to_string(revision_))), "error: application-closing");
  EXPECT_EQ(call("stop_archive_downloads"), R"(ok: {"schemaVersion":1,"stopped":true,"cleanupPending":false})");
}

TEST_F(DownloadCommands, AFileChangedUpstreamIsRefusedByItsDigest) {
  std::string changed = test_media();
  // XOR with a nonzero value changes the byte for certain and keeps the length, so the size still
  // matches and the digest alone can tell the files apart.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  serve(changed);
  EXPECT_EQ(call("start_archive_download", start_args("dl-1", std::to_string(revision_))),
            "error: archive-download-checksum-mismatch");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");
}

TEST_F(DownloadCommands, AStopEndsAStalledDownloadAndLeavesNothing) {
  const std::string& media = test_media();
  respond_with([&media](const dt::ReceivedRequest&, dt::Connection& c) {
    // Announces the full length but sends a third of it, so the client keeps waiting for the rest.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(media.size()) +
           "\r\n\r\n" + media.substr(0, media.size() / 3));
    c.hold(5s);  // stalls past the stop (a TLS peer's close is not always seen: bounded)
  });
  // Dispatched without waiting for the reply, so the test can act while the download is running.
  shell::testing::RecordedCall start("main", "start_archive_download", start_args("dl-1", std::to_string(revision_)));
  dispatch_command(app_, start.call);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto downloading = [this] {
    const auto phases = progress_phases();
    return std::ranges::find(phases, std::string("downloading")) != phases.end();
  };
  while (std::chrono::steady_clock::now() < deadline && !downloading()) {
    std::this_thread::sleep_for(10ms);
  }
  // One download runs at a time, so this refusal also proves that the first is still active.
  EXPECT_EQ(call("start_archive_download", start_args("dl-2", std::to_string(revision_))),
            "error: archive-download-busy");
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stop_archive_downloads"), R"(ok: {"schemaVersion":1,"stopped":true,"cleanupPending":false})");
  // Two seconds is well under the server's five-second hold, so the stop must have broken off the
  // stalled read and not waited for the server to let go.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
  EXPECT_EQ(zorvex::testing::outcome_of(start), "error: canceled");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");

  // A new start is admitted once the stop answered; cancelling its request id ends it alike.
  shell::testing::RecordedCall again("main", "start_archive_download", start_args("dl-3", std::to_string(revision_)));
  dispatch_command(app_, again.call);
  const auto second_deadline = std::chrono::steady_clock::now() + 20s;
  // The events of dl-1 are still in the list and already contain a downloading phase, so the
  // request id has to match in the same payload.
  auto second_downloading = [this] {
    for (const auto& [event, payload] : app_.emitted()) {
      if (event == "archive-download-progress" && payload.find("\"dl-3\"") != std::string::npos &&
          payload.find("\"downloading\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  while (std::chrono::steady_clock::now() < second_deadline && !second_downloading()) {
    std::this_thread::sleep_for(10ms);
  }
  // Cancelling by request id reaches the run through the frame's interrupt, not through the
  // owner's cleanup, and has to leave the directory equally empty.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"dl-3"})"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(again), "error: canceled");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
}

TEST_F(DownloadCommands, AStorageRetryStopsTheRunningDownloadBeforeItsJob) {
  const std::string& media = test_media();
  respond_with([&media](const dt::ReceivedRequest&, dt::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(media.size()) +
           "\r\n\r\n" + media.substr(0, media.size() / 3));
    c.hold(5s);
  });
  shell::testing::RecordedCall start("main", "start_archive_download", start_args("dl-1", std::to_string(revision_)));
  dispatch_command(app_, start.call);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits on the status and not on a phase, since it is enough here that the owner holds a
  // download.
  while (std::chrono::steady_clock::now() < deadline && call("archive_download_status") == "ok: null") {
    std::this_thread::sleep_for(10ms);
  }
  // Without a running download the null expected after the retry would prove nothing.
  ASSERT_NE(call("archive_download_status"), "ok: null");
  call("retry_storage");  // its own answer depends on this test's storage selection
  EXPECT_EQ(call("archive_download_status"), "ok: null");  // the owner was idle before the retry answered
  // Stopped by the shutdown: a download the retry overtook would end "scan-manifest-root-changed".
  EXPECT_EQ(zorvex::testing::outcome_of(start, 2s), "error: canceled");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
}

TEST_F(DownloadCommands, AFileTheItemNoLongerListsIsNeitherFetchedNorRecorded) {
  {
    std::lock_guard lock(mutex_);
    // The library row still names film.mp4, so the library and the archive now disagree about the
    // file.
    listed_name_ = "another.mp4";
  }
  EXPECT_EQ(call("start_archive_download", start_args("dl-1", std::to_string(revision_))),
            "error: archive-download-unavailable");
  const auto asked = server_.requests();
  // At least one metadata request must have been made, and the loop shows that no request was for
  // the media. How often the metadata is asked for is left open.
  EXPECT_FALSE(asked.empty());
  for (const auto& request : asked) EXPECT_EQ(request.target, "/metadata/" + std::string(kItem) + "?extended_err=1");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");
}

// Holds the archive writer lock from the test, which stops the run between publishing the file and
// recording it, and then stops the download in that gap.
TEST_F(DownloadCommands, AStopWhileTheCommitWaitsRemovesThePublishedFile) {
  shell::testing::RecordedCall start("main", "start_archive_download", start_args("dl-1", std::to_string(revision_)));
  // An optional lets the test release the lock before it ends. A failed assertion that returns
  // early releases it too.
  std::optional<database::StorageWriterLock::Guard> held;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto reached = [this](const std::string& phase) {
    const auto phases = progress_phases();
    return std::ranges::find(phases, phase) != phases.end();
  };
  dispatch_command(app_, start.call);
  // The preparation has let go of the writer lock once the transfer reports; the commit then waits.
  while (std::chrono::steady_clock::now() < deadline && !reached("downloading")) std::this_thread::sleep_for(1ms);
  auto guard = database::process_archive_writer_lock().lock();
  ASSERT_TRUE(guard.has_value());
  held.emplace(std::move(*guard));
  while (std::chrono::steady_clock::now() < deadline && !reached("saving")) std::this_thread::sleep_for(5ms);
  // Checked fatally, since the loop above also ends when its time runs out.
  ASSERT_TRUE(reached("saving"));
  // Gives the run time to get from reporting the phase to waiting for the lock, with its file in
  // place.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(media_files().size(), 1u);  // published, not yet recorded
  // The lock is still held here, so the stop has to remove the published file and answer without
  // the commit going through.
  EXPECT_EQ(call("stop_archive_downloads"), R"(ok: {"schemaVersion":1,"stopped":true,"cleanupPending":false})");
  EXPECT_EQ(zorvex::testing::outcome_of(start), "error: canceled");
  held.reset();
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");
}

// Calls the run directly, without the command table or a request frame, so that the inspection can
// be replaced.
TEST_F(DownloadCommands, AFileTheSecondInspectionFindsGoneIsThrownAway) {
  // The run itself, with an inspection that finds the file playable before the transfer and gone
  // after it.
  int inspections = 0;
  archives::DownloadRunContext context;
  context.storage = state_->storage;
  context.network.runtime = &app_.runtime();
  context.inspect = [&inspections](const archives::ArchiveFileRecord& file, std::chrono::steady_clock::time_point deadline)
      -> boost::asio::awaitable<Result<std::optional<archives::DownloadRoute>>> {
    // An empty route is a successful answer meaning the file is gone, not a failed inspection. The
    // run has to turn it into archive-download-unavailable.
    if (++inspections > 1) co_return std::optional<archives::DownloadRoute>();
    // The first inspection works from the stored record without asking the server, which is why
    // one request is expected in all.
    co_return co_await archives::stored_record_inspection(file, deadline);
  };
  std::vector<std::string> phases;
  context.emit = [&phases](const archives::ArchiveDownloadProgress& progress) {
    // The phase is written as JSON text, so the recorded strings keep their quotes, as the
    // comparison with "verifying" below shows.
    phases.emplace_back(record::write_text(progress.phase));
  };
  const archives::DownloadStartArguments arguments{file_ref(), std::to_string(revision_), "run-1",
                                                   std::chrono::steady_clock::now()};
  auto result = zorvex::testing::await_in_test(archives::start_archive_download_work(context, arguments));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "archive-download-unavailable");
  EXPECT_EQ(inspections, 2);
  // The second inspection falls between verifying and saving, so a file found gone never reaches
  // the saving phase.
  EXPECT_EQ(phases.back(), R"("verifying")");
  EXPECT_EQ(server_.requests().size(), 1u);  // the transfer ran
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("archive_download_status"), "ok: null");  // the owner is free again
}

TEST_F(DownloadCommands, AStalledTransferTimesOutAfterTwentySeconds) {
  respond_with([](const dt::ReceivedRequest&, dt::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(test_media().size()) +
           "\r\n\r\n" + test_media().substr(0, 1000));
    // The hold outlasts the twenty-second limit, so the client's own limit ends the transfer and
    // not the server closing the connection.
    c.hold(25s);
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string outcome = call("start_archive_download", start_args("dl-1", std::to_string(revision_)));
  // Either code is accepted for the stalled read. The elapsed time is the real check: 19 seconds
  // leaves one second of slack below the limit and fails a transfer that gave up early.
  EXPECT_TRUE(outcome == "error: archive-download-timeout" || outcome == "error: archive-download-network") << outcome;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_EQ(call("list_archive_downloads", R"({"requestId":"list"})"),
            R"(ok: {"schemaVersion":1,"revision":"0","entries":[]})");
}

}  // namespace
}  // namespace zorvex::archive_commands
