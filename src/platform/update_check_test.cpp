// The update client, the feed request and the release file download against a loopback HTTPS
// server trusted through its own certificate: statuses, the document limit while reading,
// time-outs, the redirect policy, and the download's size, digest, progress and cancel rules.
#include "platform/update_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/hex.h"
#include "common/sha256.h"
#include "platform/update_download.h"

#include "discovery/test_http_server.h"
#include "discovery/test_reroute.h"

namespace zorvex::platform {
namespace {

namespace dt = discovery::testing;
using namespace std::chrono_literals;

// The tests' documents are tagged against this version: v0.1.34 is newer and v0.1.33 is not.
constexpr VersionTriplet kInstalled{0, 1, 33};
// All five names are on the server's certificate, "elsewhere.test" too, although it is not a
// listed redirect host. A connection to it would therefore succeed, so its absence from the
// recorded requests is the work of the redirect rule and not of a failed handshake.
const std::vector<std::string> kNames = {"api.code.test", "web.code.test", "assets.code.test", "objects.code.test",
                                         "elsewhere.test"};

// Builds a release with a single asset of 77 bytes. The asset's name stays at 0.1.34 whatever the
// tag, and `with_address` set to false leaves out the download address, which makes the document
// invalid for a newer release.
std::string release_document(std::string_view tag, bool with_address = true) {
  const std::string name = "Zorvex-0.1.34-Linux-x86_64";
  return R"({"tag_name":")" + std::string(tag) + R"(","assets":[{"name":")" + name +
         R"(","size":77,"digest":"sha256:)" + std::string(64, 'A') + "\"" +
         (with_address ? R"(,"browser_download_url":"https://web.code.test/o/r/releases/download/)" +
                             std::string(tag) + "/" + name + "\""
                       : std::string()) +
         "}]}";
}

// One TLS server for every host name; what it answers is set per path.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest()
      : identity_(dt::make_self_signed_identity(kNames)),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) { serve(request, connection); },
                identity_) {}

  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) {
    // The answer is copied out under the lock and run after it is released. Some answers hold
    // their connection for seconds, and running them inside the lock would block `answer`,
    // `answer_with` and every other connection for that time.
    std::function<void(dt::Connection&)> answer;
    {
      std::lock_guard lock(mutex_);
      const auto found = answers_.find(request.target);
      if (found != answers_.end()) answer = found->second;
    }
    if (answer) return answer(connection);
    connection.send(dt::TestHttpServer::response(404, ""));
  }

  // A second call for the same path replaces the first answer, which lets one test change the
  // server's behaviour between two requests.
  void answer(const std::string& path, std::string response) {
    std::lock_guard lock(mutex_);
    answers_[path] = [response = std::move(response)](dt::Connection& connection) { connection.send(response); };
  }
  void answer_with(const std::string& path, std::function<void(dt::Connection&)> answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  UpdateFeed feed() const {
    UpdateFeed feed;
    feed.endpoint = "https://api.code.test/repos/o/r/releases/latest";
    feed.repository_web = "https://web.code.test/o/r";
    feed.redirect_hosts = {"web.code.test", "assets.code.test", "objects.code.test"};
    // Every host name leads to the one loopback server, trusted through its own certificate, so
    // the made-up names never have to resolve.
    feed.access = discovery::TestReroute{server_.port(), identity_.certificate_pem}.access();
    feed.user_agent = "Zorvex/0.1.33";
    return feed;
  }

  // Folds the outcome into one string to compare: the error code, or the reply's JSON with "
  // checked" after it when the selection carries a checked release to download.
  std::string check(const UpdateFeed& with) {
    const auto selection = fetch_latest_release(with, kInstalled);
    if (!selection) return selection.error().code;
    return record::write_text(selection->reply) + (selection->checked ? " checked" : "");
  }
  std::string check() { return check(feed()); }

  dt::TlsIdentity identity_;
  std::mutex mutex_;
  std::map<std::string, std::function<void(dt::Connection&)>> answers_;  // guarded by mutex_
  // Declared last so that it is built after, and destroyed before, the mutex and the map that its
  // handler uses.
  dt::TestHttpServer server_;
};

constexpr std::string_view kFeedPath = "/repos/o/r/releases/latest";

TEST_F(UpdateCheckTest, TheFeedsAnswersByStatusAndDocument) {
  struct Case {
    std::string_view what;
    std::string response;
    std::string expected;
  };
  // The newer release reports the asset's 77 bytes and a checked record. The one that is not newer
  // reports 0 bytes and none, though its document lists the same asset.
  const Case cases[] = {
      {"newer", dt::TestHttpServer::response(200, release_document("v0.1.34")),
       R"({"installed":"0.1.33","latest":{"version":"0.1.34","title":"Zorvex 0.1.34","notes":"",)"
       R"("published":null,"releasePage":null,"bytes":77},"newer":true} checked)"},
      {"not newer", dt::TestHttpServer::response(200, release_document("v0.1.33")),
       R"({"installed":"0.1.33","latest":{"version":"0.1.33","title":"Zorvex 0.1.33","notes":"",)"
       R"("published":null,"releasePage":null,"bytes":0},"newer":false})"},
      {"missing asset member", dt::TestHttpServer::response(200, release_document("v0.1.34", false)),
       "update-release-invalid"},
      {"not JSON", dt::TestHttpServer::response(200, "<html>"), "update-release-invalid"},
      {"redirect, never followed",
       dt::TestHttpServer::response(301, "", "Location: https://web.code.test/o/r/releases/latest\r\n"),
       "update-unavailable"},
      {"forbidden", dt::TestHttpServer::response(403, "{}"), "update-rate-limited"},
      {"too many requests", dt::TestHttpServer::response(429, "{}"), "update-rate-limited"},
      {"no release", dt::TestHttpServer::response(404, "{}"), "update-no-release"},
      {"server error", dt::TestHttpServer::response(502, "{}"), "update-unavailable"},
  };
  for (const Case& c : cases) {
    // All cases share the feed's path; each turn replaces the answer of the one before.
    answer(std::string(kFeedPath), c.response);
    EXPECT_EQ(check(), c.expected) << c.what;
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests.back().headers.at("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(requests.back().headers.at("user-agent"), "Zorvex/0.1.33");
  EXPECT_EQ(requests.back().headers.at("host"), "api.code.test");
  // One request per case also means that none of the error statuses led to a second try.
  EXPECT_EQ(server_.requests().size(), std::size(cases));  // the redirect was not followed
}

// The body is read only up to the limit: a server that sends one byte more and then stalls is
// answered at once, well inside the exchange's time-out.
TEST_F(UpdateCheckTest, TheDocumentLimitHoldsWhileReading) {
  std::string exact = release_document("v0.1.34");
  // The member is put in before the closing brace. Its name, quotes, colon and comma take 9 bytes,
  // so padding of the limit less the present size less 9 brings the document to exactly the limit.
  exact.insert(exact.size() - 1, ",\"pad\":\"" + std::string(kReleaseDocumentLimit - exact.size() - 9, ' ') + "\"");
  ASSERT_EQ(exact.size(), kReleaseDocumentLimit);
  answer(std::string(kFeedPath), dt::TestHttpServer::response(200, exact));
  EXPECT_TRUE(check().ends_with(" checked"));

  answer_with(std::string(kFeedPath), [](dt::Connection& connection) {
    // The stated length promises far more than is sent. A reader that waited for the whole body
    // would sit through the 3 second hold, so an answer within 2 seconds shows that reading
    // stopped at the byte past the limit.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\n\r\n" + std::string(kReleaseDocumentLimit + 1, ' '));
    connection.hold(3s);  // over TLS the hold lasts its whole limit
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), "update-release-invalid");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(UpdateCheckTest, TransportFailuresAndTheMissingFeed) {
  auto quick = feed();
  // The limit of 400 ms ends well before the server's hold of 1500 ms. The head and 12 bytes of
  // the body arrive first, so the time-out strikes while the body is being read and not in the
  // wait for the head.
  quick.total_timeout = 400ms;
  answer_with(std::string(kFeedPath), [](dt::Connection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tag_name\":");
    connection.hold(1500ms);
  });
  EXPECT_EQ(check(quick), "update-timeout");

  auto untrusted = feed();
  // A second identity with the same names but a key of its own: the names would match, so it is
  // the trust in the certificate that fails.
  untrusted.access.trusted_certificates_pem = dt::make_self_signed_identity(kNames).certificate_pem;
  EXPECT_EQ(check(untrusted), "update-offline");

  auto closed = feed();
  closed.access = discovery::TestReroute{dt::SilentListener().port()}.access();  // closed once dropped
  EXPECT_EQ(check(closed), "update-offline");

  auto plain = feed();
  // Refused by `UpdateClient::get` before a connection is made, with the same code as a network
  // failure.
  plain.endpoint = "http://api.code.test/repos/o/r/releases/latest";
  EXPECT_EQ(check(plain), "update-offline");

  // Taken just before the last check, so the comparison below counts only what a feed without an
  // endpoint sends.
  const std::size_t asked = server_.requests().size();
  auto none = feed();
  none.endpoint.clear();
  EXPECT_EQ(check(none), "update-unavailable");
  EXPECT_EQ(server_.requests().size(), asked);  // no request without a feed
}

// Calls the rule directly, without a server. `visited` counts the addresses before the hop, so
// with four entries the target is the fifth address and may be asked, and with five it would be
// the sixth. The entries' content plays no part, which is why copies of one address will do.
TEST(UpdateRedirect, OnlyHttpsToListedHostsWithinFiveAddresses) {
  const std::vector<std::string> hosts = {"web.code.test", "assets.code.test", "objects.code.test"};
  const auto url = [](std::string_view text) { return *discovery::parse_url(text); };
  const std::vector<discovery::Url> one = {url("https://api.code.test/a")};
  const std::vector<discovery::Url> four(4, one[0]);
  const std::vector<discovery::Url> five(5, one[0]);
  struct Case {
    std::string_view target;
    const std::vector<discovery::Url>& visited;
    bool follows;
  };
  const Case cases[] = {
      {"https://assets.code.test/f", one, true},
      {"https://OBJECTS.code.test:8443/f", one, true},  // hosts compare after parsing; the port is not looked at
      {"https://web.code.test/f", four, true},
      {"https://web.code.test/f", five, false},
      {"http://web.code.test/f", one, false},
      {"https://api.code.test/f", one, false},  // the feed's own host is not listed
      {"https://web.code.test.evil.test/f", one, false},
      {"https://sub.web.code.test/f", one, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_update_redirect(url(c.target), c.visited, hosts).has_value(), c.follows) << c.target;
  }
}

// The download's client follows redirects hop by hop: each hop judged before it is made.
TEST_F(UpdateCheckTest, TheFollowingClientJudgesEveryHop) {
  // Each address of the chain redirects to the next one. The fifth is then replaced with a plain
  // 200, so a start at /chain/1 makes five requests and ends there.
  for (int hop = 1; hop <= 6; ++hop) {
    answer("/chain/" + std::to_string(hop),
           dt::TestHttpServer::response(302, "", "Location: https://assets.code.test/chain/" +
                                                     std::to_string(hop + 1) + "\r\n"));
  }
  answer("/chain/5", dt::TestHttpServer::response(200, "file"));  // the fifth address
  answer("/far", dt::TestHttpServer::response(302, "", "Location: https://elsewhere.test/file\r\n"));
  answer("/plain", dt::TestHttpServer::response(302, "", "Location: http://assets.code.test/file\r\n"));
  answer("/file", dt::TestHttpServer::response(200, "file"));
  const UpdateClient client(feed(), true);
  // Gives the final status as text, or the error code when no response came back, so both outcomes
  // compare as strings.
  const auto code = [&](const std::string& address) {
    const auto response = client.get(address, {});
    return response ? std::to_string(response->status()) : response.error().code;
  };
  EXPECT_EQ(code("https://web.code.test/chain/1"), "200");
  EXPECT_EQ(code("https://web.code.test/far"), "update-redirect-refused");
  EXPECT_EQ(code("https://web.code.test/plain"), "update-redirect-refused");
  const std::size_t before = server_.requests().size();
  // With the fifth address redirecting again, the first five are still asked and the sixth is
  // refused before it is sent. The server therefore sees exactly five more requests.
  answer("/chain/5", dt::TestHttpServer::response(302, "", "Location: https://assets.code.test/chain/6\r\n"));
  EXPECT_EQ(code("https://web.code.test/chain/1"), "update-redirect-refused");  // a sixth address
  EXPECT_EQ(server_.requests().size(), before + 5);
  for (const auto& request : server_.requests()) EXPECT_NE(request.headers.at("host"), "elsewhere.test");
  // Without following, the redirect rule is not applied: the same address that was refused above
  // now hands back its 302.
  EXPECT_EQ(UpdateClient(feed(), false).get("https://web.code.test/far", {})->status(), 302);
}

// A release file of `size` bytes, its checked record and a private updates directory.
class UpdateDownloadTest : public UpdateCheckTest {
 protected:
  // The directory is named after the process and emptied first, in case an earlier run with the
  // same number left files there. The digest is worked out here because `release_` is built with
  // an empty one.
  UpdateDownloadTest() {
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    // The letters repeat every 23 bytes, so a block written twice or at the wrong place changes
    // the digest, unless it is off by a multiple of 23.
    for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>('a' + i % 23);
    release_.sha256 = lower_hex(sha256(file_));
  }
  ~UpdateDownloadTest() override { std::filesystem::remove_all(directory_); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) names.push_back(entry.path().filename());
    return names;
  }
  Result<DownloadedUpdate> download(const UpdateFeed& with, const DownloadControl& control = {}) {
    return download_update(with, release_, directory_, control);
  }
  Result<DownloadedUpdate> download() { return download(feed()); }

  static constexpr std::string_view kPath = "/o/r/releases/download/v0.1.34/Zorvex-0.1.34-Linux-x86_64";
  std::string file_ = std::string(100000, ' ');
  // The size at the end must stay equal to the length of `file_`; otherwise every download in
  // these tests would fail on its length before the digest is looked at.
  CheckedRelease release_{"Zorvex-0.1.34-Linux-x86_64", "https://web.code.test" + std::string(kPath), "", {0, 1, 34},
                          100000};
  std::filesystem::path directory_ =
      std::filesystem::path(::testing::TempDir()) / ("zorvex-updates-" + std::to_string(::getpid()));
};

// Through redirects to the listed hosts, streamed to disk: the whole file under the asset's
// name, no ".partial" left, progress at most about fifty times and always at the end.
TEST_F(UpdateDownloadTest, AVerifiedFileIsKeptUnderTheAssetName) {
  answer(std::string(kPath), dt::TestHttpServer::response(302, "", "Location: https://assets.code.test/hop\r\n"));
  answer("/hop", dt::TestHttpServer::response(302, "", "Location: https://objects.code.test/file\r\n"));
  answer("/file", dt::TestHttpServer::response(200, file_));
  // Puts other bytes under the name the download works with. Had they been kept or appended to,
  // the length and digest would no longer fit.
  std::ofstream(directory_ / "Zorvex-0.1.34-Linux-x86_64.partial") << "left by an earlier run";
  std::vector<UpdateProgress> events;
  DownloadControl control;
  control.progress = [&](const UpdateProgress& progress) { events.push_back(progress); };
  const auto done = download(feed(), control);
  ASSERT_TRUE(done.has_value()) << done.error().code;
  EXPECT_EQ(done->path, directory_ / release_.asset_name);
  EXPECT_EQ(done->sha256, release_.sha256);
  EXPECT_EQ(files(), std::vector<std::string>{release_.asset_name});
  std::ifstream kept(done->path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), file_);

  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 51u);
  EXPECT_EQ(events.back().received, release_.size);
  std::uint64_t last = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.total, release_.size);
    if (event.received != release_.size) {
      // A report before the end needs more than 100000 / 50 = 2000 new bytes since the one before.
      // At most 49 such steps fit below 100000 and the final report comes on top, which stays
      // inside the bound of 51. The report at the full size is exempt, as the rest may be shorter.
      EXPECT_GT(event.received - last, release_.size / 50);
    }
    last = event.received;
  }

  // A new download starts from an empty directory.
  std::ofstream(directory_ / "Zorvex-0.1.33-Linux-x86_64") << "older";
  // The file left here belongs to another version, so clearing goes by the directory and not by
  // the name of the current release.
  clear_update_directory(directory_);
  EXPECT_TRUE(files().empty());
}

// Each hostile answer has its own code and leaves nothing in the updates directory.
TEST_F(UpdateDownloadTest, HostileAnswersLeaveNoFile) {
  // Builds an answer whose head has no Content-Length, so a wrong size cannot be seen from the
  // head and has to be found by counting the bytes as they come.
  const auto raw = [](std::string head, std::string body) {
    return [head = std::move(head), body = std::move(body)](dt::Connection& connection) {
      connection.send(head + "\r\n" + body);  // no stated length: the body ends with the connection
    };
  };
  std::string altered = file_;
  // One byte changes and the length does not, so only the digest can tell this file from the right
  // one.
  altered[500] = '!';
  const std::string no_length = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  struct Case {
    std::string_view what;
    std::function<void(dt::Connection&)> answer;
    std::string code;
  };
  const auto redirect = [](std::string location) {
    return [response = dt::TestHttpServer::response(302, "", "Location: " + location + "\r\n")](
               dt::Connection& connection) { connection.send(response); };
  };
  const auto whole = [](std::string response) {
    return [response = std::move(response)](dt::Connection& connection) { connection.send(response); };
  };
  // The release address itself is the first one asked, and its redirect leads to /chain/2 as the
  // second. /chain/5 is then the fifth, and its redirect to /chain/6 is refused.
  for (int hop = 1; hop <= 6; ++hop) {
    answer("/chain/" + std::to_string(hop), dt::TestHttpServer::response(302, "", "Location: https://assets.code.test/chain/" +
                                                                              std::to_string(hop + 1) + "\r\n"));
  }
  const Case cases[] = {
      {"redirect to another host", redirect("https://elsewhere.test/file"), "update-redirect-refused"},
      {"redirect to http", redirect("http://objects.code.test/file"), "update-redirect-refused"},
      {"a sixth address", redirect("https://assets.code.test/chain/2"), "update-redirect-refused"},
      {"digest mismatch", whole(dt::TestHttpServer::response(200, altered)), "update-digest-mismatch"},
      {"stated length differs", whole(dt::TestHttpServer::response(200, file_ + "x")), "update-download-mismatch"},
      {"longer body", raw(no_length, file_ + "x"), "update-download-mismatch"},
      {"shorter body", raw(no_length, file_.substr(1)), "update-download-mismatch"},
      {"refused", whole(dt::TestHttpServer::response(404, "gone")), "update-download-refused"},
  };
  for (const Case& c : cases) {
    answer_with(std::string(kPath), c.answer);
    const auto done = download();
    EXPECT_EQ(done ? std::string("kept") : done.error().code, c.code) << c.what;
    // Checked after every case, as they share one directory and a file left by one would otherwise
    // be blamed on the next.
    EXPECT_TRUE(files().empty()) << c.what;
  }
  for (const auto& request : server_.requests()) EXPECT_NE(request.headers.at("host"), "elsewhere.test");

  auto bad = release_;
  // An address that does not parse is laid to the release record and has a code of its own, apart
  // from the network failures.
  bad.download_url = "not an address";
  EXPECT_EQ(download_update(feed(), bad, directory_, {}).error().code, "update-asset-invalid");
}

// A server that stops sending is ended by the transfer's limit; a cancel is seen while it is
// silent, long before that limit.
TEST_F(UpdateDownloadTest, StallsEndWithTheLimitAndCancelsAtOnce) {
  answer_with(std::string(kPath), [this](dt::Connection& connection) {
    // Sends 70000 of the 100000 bytes and then falls silent. That is enough for progress to be
    // reported, and too little for the download to end by itself.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + file_.substr(0, 70000));
    connection.hold(2500ms);  // over TLS the hold lasts its whole limit
  });
  auto quick = feed();
  // Shorter than the server's hold of 2500 ms, so the transfer's own limit ends the download and
  // not the close of the connection.
  quick.total_timeout = 800ms;
  EXPECT_EQ(download(quick).error().code, "update-timeout");
  EXPECT_TRUE(files().empty());

  std::atomic<bool> cancel{false};
  DownloadControl control;
  control.stopped = [&] { return cancel.load(); };
  // The first progress report sets the flag, so the cancel falls in the middle of the body.
  control.progress = [&](const UpdateProgress&) { cancel.store(true); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(download(feed(), control).error().code, "update-canceled");
  // The feed's own limit here is the default of 20 seconds and the server holds for 2500 ms.
  // Ending within 2 seconds therefore means that `stopped` was looked at during the silence.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(files().empty());

  // A server that never answers: the cancel ends the wait for the head too.
  answer_with(std::string(kPath), [](dt::Connection& connection) { connection.hold(2500ms); });
  // `control` reads this same flag through its reference, so it has to be cleared before the next
  // download or that one would be cancelled from the start.
  cancel.store(false);
  // No body arrives this time, so no progress report can set the flag. A second thread does it
  // after 300 ms while the download call blocks this one, which is why the flag is atomic.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.store(true);
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(download(feed(), control).error().code, "update-canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // The thread refers to `cancel` on this stack, so it must have ended before the test returns.
  canceller.join();
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace zorvex::platform
