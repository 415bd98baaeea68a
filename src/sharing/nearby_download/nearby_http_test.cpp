/*
 * Drives the HTTP handler and the share rules around it against fixed expectations. The fixture
 * writes a 1000-byte file, and its tests pass raw request text over a socket pair to
 * serve_nearby_connection on a second thread, then compare the answer and the counters. Those
 * counters belong to one fixture object, so requests within a test build on each other unless the
 * test resets or subtracts them. The remaining tests call the range, guess, peer, code and
 * address-choice functions directly. The owner test hands the fixture's counters to a NearbyOwner,
 * so that check-in ids issued there are honoured by the handler.
 */
#include "sharing/nearby_download/nearby_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sharing/lan_address/lan_address_probe.h"
#include "sharing/nearby_download/nearby_share.h"

namespace zorvex::sharing::nearby_download {
namespace {

using namespace std::chrono_literals;

// Six digits, so that near misses such as 12345, 1234567 and 654321 can be told apart from a
// match.
constexpr const char* kCode = "123456";
// Socket pairs carry no IP address, so the handler is told this one as an argument; the page test
// finds it again among the visitors.
constexpr const char* kPeer = "192.168.1.20";
// Has the length and alphabet of a SHA-256 in lowercase hexadecimal. It doubles as the file's
// entity tag, and reports carrying it read as Same.
const std::string kDigest(64, 'a');

class NearbyHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from removing each other's
    // directory in TearDown.
    directory_ = std::filesystem::temp_directory_path() / ("nearby_http_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    const auto path = directory_ / "program";
    // Since 251 is prime, the bytes repeat only after 251 positions. A range sent from a start
    // that is off by one therefore shows up as different bytes: offset 100 holds 700 % 251 = 198,
    // offset 101 holds 205.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>(i * 7 % 251));
    std::ofstream(path, std::ios::binary) << content_;
    file_ = desktop_served_file(path, kDigest, content_.size());
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The raw answer to `request` sent on a fresh connection (empty when the handler closed
  // without one).
  std::string exchange(std::string_view request, const std::string& peer = kPeer) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The descriptor is copied into the thread, and the handler takes it over: nothing here closes
    // pair[1], and the read loop below relies on the handler doing so. The other captures are
    // references, valid because the thread is joined before returning.
    std::thread server([&, fd = pair[1]] { serve_nearby_connection(fd, kCode, file_, *counters_, peer); });
    // With MSG_NOSIGNAL, a handler that has already hung up gives a failed expectation instead of
    // a SIGPIPE that kills the test program.
    EXPECT_EQ(send(pair[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[4096];
    // Reads until the handler closes (0) or the connection is reset (negative). This has to come
    // before the join: a handler blocked on a full socket buffer would never finish if nobody
    // read.
    for (ssize_t got; (got = recv(pair[0], chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
    server.join();
    close(pair[0]);
    return answer;
  }

  // Extra headers must each end in CRLF, because the last CRLF added here is the blank line that
  // ends the head.
  std::string get(std::string_view target, std::string_view headers = "") {
    return exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n");
  }

  // Needs an answer with a complete head; the 4 steps over the CRLF pair that ends it.
  static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  std::filesystem::path directory_;
  std::string content_;
  ServedFile file_;
  // Shared ownership lets a NearbyShare hold the same counters that exchange passes to the
  // handler.
  std::shared_ptr<ShareCounters> counters_ = std::make_shared<ShareCounters>();
};

// A request counts as a guess when its first segment is all digits but not the code, under an
// accepted method and version. Thus 12345 and 1234567 count, while 12a456 does not, nor does
// 999999 under HTTP/9.9. A report path under a wrong code is refused without counting.
TEST_F(NearbyHttp, RoutesAnswerOnlyUnderTheCodeAndCountWhatLooksLikeAGuess) {
  struct Case {
    std::string request;
    std::string status;
    bool counted;
  };
  // A well-formed report path. The case below appends one character, making the digest 65 long,
  // which must be refused even under the right code.
  const std::string installed = std::string("/") + kCode + "/installed/0123456789abcdef?sha256=" + kDigest;
  for (const auto& c : std::initializer_list<Case>{
           {"GET /123456 HTTP/1.0", "HTTP/1.1 200 OK", false},
           {"GET /123456/ HTTP/1.1", "HTTP/1.1 200 OK", false},
           {"HEAD /123456/zorvex HTTP/1.1", "HTTP/1.1 200 OK", false},
           // A query makes it another target; its first segment is still the code.
           {"GET /123456?x=1 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /1234567 HTTP/1.1", "HTTP/1.1 404 Not Found", true},
           {"GET /12345 HTTP/1.1", "HTTP/1.1 404 Not Found", true},
           {"GET /654321/zorvex HTTP/1.1", "HTTP/1.1 404 Not Found", true},
           {"GET /654321?a HTTP/1.1", "HTTP/1.1 404 Not Found", true},
           {"GET /12a456 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /1.2 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /654321/installed/0123456789abcdef HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET " + installed + "x HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           // Traversal and encoded paths name nothing: the one file is the share's own.
           {"GET /../../etc/passwd HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /123456/../../etc/passwd HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /123456/%2e%2e/%2e%2e/etc/passwd HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /123456/program HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET //etc/passwd HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET http://x/123456 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           // Methods and versions other than the two, and a request line split otherwise.
           {"POST /123456 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"get /123456 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /123456 HTTP/2.0", "HTTP/1.1 404 Not Found", false},
           {"GET  /123456 HTTP/1.1", "HTTP/1.1 404 Not Found", false},
           {"GET /999999 HTTP/9.9", "HTTP/1.1 404 Not Found", false},
       }) {
    // Earlier cases leave their guesses in the shared counter, so the difference is checked, not
    // the total.
    const auto before = counters_->total_failures.load();
    const auto answer = exchange(c.request + "\r\nUser-Agent: curl/7.88\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << c.request << " -> " << answer.substr(0, 40);
    EXPECT_EQ(counters_->total_failures.load() - before, c.counted ? 1U : 0U) << c.request;
    // Refusals have an empty body, so a wrong code and a wrong path under the right code look
    // alike to the client.
    if (c.status.ends_with("404 Not Found")) {
      EXPECT_EQ(body_of(answer), "") << c.request;
    }
  }
}

TEST_F(NearbyHttp, EveryAnswerCarriesTheFixedHeadAndThePageItsSecurityPolicy) {
  const auto answer = get("/123456", "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n");
  const auto page = body_of(answer);
  // Cutting the page off the end leaves the whole head, compared as one string: an added, missing
  // or reordered header fails here.
  EXPECT_EQ(answer.substr(0, answer.size() - page.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                "Connection: close\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                "base-uri 'none'; form-action 'none'\r\n\r\n");
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\">"));
  EXPECT_NE(page.find("<h1>Get Zorvex</h1>"), std::string::npos);
  // A Linux PC is a device the page cannot name: it is offered the file with the warning.
  EXPECT_NE(page.find("<p class=\"warn\">"), std::string::npos);
  // The size is shown in megabytes with one decimal, so 1000 bytes read as 0.0.
  EXPECT_NE(page.find("<a class=\"button\" href=\"/123456/zorvex\" download>Download Zorvex (0.0 MB)</a>"),
            std::string::npos);
  EXPECT_NE(page.find("SHA-256 <code>" + kDigest + "</code></p><p>This download is available for a few minutes only.</p>"),
            std::string::npos);
  // The template's marker must have been replaced by the page body.
  EXPECT_EQ(page.find("{{BODY}}"), std::string::npos);
  auto visitors = counters_->visitors.lock();
  // Stops the test before the double dereference below if the lock gave nothing.
  ASSERT_TRUE(visitors);
  EXPECT_EQ(**visitors, std::set<std::string>{kPeer});
}

TEST_F(NearbyHttp, DevicesTheFileDoesNotRunOnGetTheirOwnPageAndNoFile) {
  struct Case {
    const char* agent;
    const char* page_part;
  };
  // The Android agent also contains the word Linux, as the Linux PC in the page test does, yet it
  // must get its own page with a link and not the download.
  for (const auto& c : std::initializer_list<Case>{
           {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "<p>Zorvex isn't available for iPhone, iPad or Mac yet.</p>"},
           {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "It won't run on a Windows PC, so it isn't offered here."},
           {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "<a href=\"https://"},
       }) {
    const auto header = std::string("User-Agent: ") + c.agent + "\r\n";
    const auto page = body_of(get("/123456", header));
    EXPECT_NE(page.find("<h1>This is Zorvex for Linux</h1>"), std::string::npos) << c.agent;
    EXPECT_NE(page.find(c.page_part), std::string::npos) << c.agent;
    EXPECT_EQ(page.find("Download Zorvex"), std::string::npos) << c.agent;
    // Asking for the file directly is refused too, so leaving the button off the page is not the
    // only barrier.
    const auto file = get("/123456/zorvex", header);
    // 35 is the length in bytes of the sentence checked below.
    EXPECT_TRUE(file.starts_with("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 35\r\n"));
    EXPECT_EQ(body_of(file), "This file won't run on this device.");
  }
  // Three refused file requests leave the count at zero: a download is counted when bytes of the
  // file are sent, not when they are asked for.
  EXPECT_EQ(counters_->downloads.load(), 0U);
}

// In these cases a download counts when the answer starts at byte 0, and a completion when it
// reaches byte 999. A client fetching the file in pieces thus adds one of each: 0- counts both,
// 100-199 neither, and -10 (bytes 990 to 999) a completion alone.
TEST_F(NearbyHttp, FileRangesSendExactlyTheirBytesAndCountStartsAndEnds) {
  struct Case {
    std::string headers;
    std::string status;
    std::size_t start;
    std::size_t length;
    std::uint32_t downloads;
    std::uint32_t completed;
  };
  // An entity tag includes its quotes, so the bare digest in If-Range does not match and the range
  // is ignored.
  const std::string tag = "\"" + kDigest + "\"";
  for (const auto& c : std::initializer_list<Case>{
           {"", "200 OK", 0, 1000, 1, 1},
           {"Range: bytes=0-\r\n", "206 Partial Content", 0, 1000, 1, 1},
           {"Range: bytes=100-199\r\n", "206 Partial Content", 100, 100, 0, 0},
           {"Range: bytes=900-5000\r\n", "206 Partial Content", 900, 100, 0, 1},
           {"Range: bytes=-10\r\n", "206 Partial Content", 990, 10, 0, 1},
           {"Range: bytes=100-199\r\nIf-Range: " + tag + "\r\n", "206 Partial Content", 100, 100, 0, 0},
           // A stale or unquoted entity tag, two ranges, or a malformed range: the whole file.
           {"Range: bytes=100-199\r\nIf-Range: " + kDigest + "\r\n", "200 OK", 0, 1000, 1, 1},
           {"Range: bytes=0-1,5-6\r\n", "200 OK", 0, 1000, 1, 1},
           {"Range: bytes=5-2\r\n", "200 OK", 0, 1000, 1, 1},
           {"Range: bytes=abc\r\n", "200 OK", 0, 1000, 1, 1},
       }) {
    // The expected counts are absolute, so both start from zero for each case.
    counters_->downloads = 0;
    counters_->completed = 0;
    const auto answer = get("/123456/zorvex", "User-Agent: curl/7.88\r\n" + c.headers);
    // Stops at a wrong status, since the header and body checks after it would only repeat the
    // same failure.
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.headers << answer.substr(0, 60);
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos);
    // These headers must close the head in this order, which puts Content-Range, where there is
    // one, before them.
    EXPECT_NE(answer.find("\r\nAccept-Ranges: bytes\r\nETag: " + tag +
                          "\r\nContent-Disposition: attachment; filename=\"zorvex\"\r\n\r\n"),
              std::string::npos);
    if (c.status.starts_with("206")) {
      // The last position is inclusive: start 900 with length 100 gives 900-999/1000. The
      // requested end of 5000 is cut to the file.
      EXPECT_NE(answer.find("\r\nContent-Range: bytes " + std::to_string(c.start) + "-" +
                            std::to_string(c.start + c.length - 1) + "/1000\r\n"),
                std::string::npos);
    }
    EXPECT_EQ(body_of(answer), content_.substr(c.start, c.length)) << c.headers;
    EXPECT_EQ(counters_->downloads.load(), c.downloads) << c.headers;
    EXPECT_EQ(counters_->completed.load(), c.completed) << c.headers;
  }
}

TEST_F(NearbyHttp, UnsatisfiableRangesAndHeadSendNoBytes) {
  // The last byte is number 999, so a start of 1000 lies past the end, and a suffix of zero bytes
  // selects nothing.
  for (const char* range : {"bytes=-0", "bytes=1000-", "bytes=1000-2000"}) {
    const auto answer = get("/123456/zorvex", std::string("Range: ") + range + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n")) << range;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    // With no range to name, the answer gives a star and the full size, from which a client can
    // correct its request.
    EXPECT_NE(answer.find("\r\nContent-Range: bytes */1000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), "");
  }
  const auto head = exchange("HEAD /123456/zorvex HTTP/1.1\r\n\r\n");
  // HEAD announces the length a GET would send, but the body stays empty and no download is
  // counted.
  EXPECT_NE(head.find("\r\nContent-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head), "");
  EXPECT_EQ(counters_->downloads.load(), 0U);
}

TEST(NearbyRange, EmptyFileAndNumberEdges) {
  const std::optional<std::string> none;
  // An empty file has no byte 0, so even an open range from the start cannot be satisfied; without
  // a range it is an ordinary 200.
  EXPECT_EQ(choose_file_range(0, std::string("bytes=0-"), none, "").status, 416);
  EXPECT_EQ(choose_file_range(0, none, none, "").status, 200);
  // A suffix longer than the file is cut to the whole file: the last 20 of 10 bytes start at 0. It
  // is still answered as a range.
  EXPECT_EQ(choose_file_range(10, std::string("bytes=-20"), none, "").status, 206);
  EXPECT_EQ(choose_file_range(10, std::string("bytes=-20"), none, "").start, 0U);
  // Spaces around the range are tolerated, but the unit is case-sensitive: Bytes is an unknown
  // unit, so the header is ignored and the whole file is sent.
  EXPECT_EQ(choose_file_range(10, std::string("bytes= 2-3 "), none, "").start, 2U);
  EXPECT_EQ(choose_file_range(10, std::string("Bytes=2-3"), none, "").status, 200);
  // This value would still fit in 64 bits. The limit is on digits: 19 of them, even all nines,
  // stay below 2^64, so accepted numbers cannot overflow.
  EXPECT_EQ(parse_range_number("18446744073709551615"), std::nullopt);  // 20 digits
  EXPECT_EQ(parse_range_number("9999999999999999999"), 9999999999999999999ULL);
  EXPECT_EQ(parse_range_number("+1"), std::nullopt);
  EXPECT_EQ(parse_range_number(""), std::nullopt);
  // The apostrophe stays as it is, so escaped text belongs in element content or double-quoted
  // attributes, not single-quoted ones.
  EXPECT_EQ(escape_html(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

TEST_F(NearbyHttp, InstalledReportIsTakenOncePerIdAndComparesTheDigest) {
  **counters_->install_id.lock() = "0123456789abcdef";
  const std::string report = "/123456/installed/0123456789abcdef?sha256=" + std::string(64, 'b');
  // A report is accepted even if its digest differs from the file's; the difference is recorded as
  // the result.
  EXPECT_TRUE(get(report).starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(**counters_->check_in.lock(), CheckIn::Different);
  // The first report used up the id, so the same request again finds none to match. Setting the id
  // by hand makes one more report possible.
  EXPECT_TRUE(get(report).starts_with("HTTP/1.1 404 Not Found\r\n"));
  **counters_->install_id.lock() = "0123456789abcdef";
  EXPECT_TRUE(get("/123456/installed/0123456789abcdef?sha256=" + kDigest).starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(**counters_->check_in.lock(), CheckIn::Same);
}

TEST_F(NearbyHttp, OnlyTheLatestInstallCheckInIsTakenAndEachResetsTheResult) {
  NearbyOwner owner;
  EXPECT_EQ(issue_install_check_in(owner), std::nullopt);  // no share
  **owner.share.lock() = NearbyShare{.url = "http://10.0.0.2:8080/123456",
                                     .expires = std::chrono::steady_clock::now() + 600s,
                                     .counters = counters_};
  **counters_->check_in.lock() = CheckIn::Same;
  // Issuing an id clears the Same stored above, so a result from an earlier install cannot pass
  // for this one's.
  const auto first = issue_install_check_in(owner);
  EXPECT_EQ(nearby_status_snapshot(owner).check_in, std::nullopt);
  const auto second = issue_install_check_in(owner);
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, *second);
  // Eight random bytes, two hexadecimal digits each.
  EXPECT_EQ(second->size(), 16U);
  const auto report = [&](const std::string& id) { return get("/123456/installed/" + id + "?sha256=" + kDigest); };
  // The replaced id is refused, and the refusal must not use up the current one: the next report
  // still succeeds.
  EXPECT_TRUE(report(*first).starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(report(*second).starts_with("HTTP/1.1 204 "));
  EXPECT_EQ(nearby_status_snapshot(owner).check_in, CheckIn::Same);
}

TEST_F(NearbyHttp, OversizedCutOffAndClosedHeadsGetNoAnswer) {
  // A head past 8192 bytes, one with a header line that never ends.
  EXPECT_EQ(exchange("GET /123456 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"), "");
  EXPECT_EQ(exchange("GET /123456 HTTP/1.1\r\nUser-Agent: " + std::string(20000, 'a')), "");
  // Within the limit, with many header lines: the page still answers.
  std::string many;
  // About 890 bytes in all, well under the limit, so the number of header lines by itself is no
  // reason to refuse.
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_TRUE(get("/123456", many).starts_with("HTTP/1.1 200 OK\r\n"));
  // A client that stalls mid-head is dropped once the share closes, well before the deadline.
  int pair[2];
  // Set up by hand because exchange would wait for the answer at once, leaving no moment to close
  // the share while the handler waits.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto start = std::chrono::steady_clock::now();
  std::thread server([&, fd = pair[1]] { serve_nearby_connection(fd, kCode, file_, *counters_, kPeer); });
  ASSERT_EQ(send(pair[0], "GET /123456 HTTP/1.1\r\n", 22, MSG_NOSIGNAL), 22);
  // Gives the handler time to read the 22 bytes and settle into waiting for the rest of the head.
  std::this_thread::sleep_for(200ms);
  counters_->closed = true;
  char byte;
  // A result of 0 means the handler closed without sending anything.
  EXPECT_EQ(recv(pair[0], &byte, 1, 0), 0);
  server.join();
  close(pair[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(NearbyGuesses, AnAddressIsBlockedAfterFourAndTheTableIsBounded) {
  ShareCounters counters;
  // Four wrong codes are still tolerated; the fifth makes the count exceed the limit.
  for (int i = 0; i < 4; ++i) record_failed_guess(counters, "10.0.0.9");
  EXPECT_FALSE(address_blocked(counters, "10.0.0.9"));
  record_failed_guess(counters, "10.0.0.9");
  EXPECT_TRUE(address_blocked(counters, "10.0.0.9"));
  for (int i = 0; i < 2000; ++i) record_failed_guess(counters, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ((*counters.failures.lock())->size(), kTrackedAddresses);
  EXPECT_EQ(counters.total_failures.load(), 2005U);
}

TEST(NearbyPeers, OnlyLocalNetworkPeersAreAnswered) {
  for (const char* allowed : {"10.1.2.3", "100.64.0.1", "169.254.9.9", "172.31.0.1", "192.168.0.2", "fe80::1", "fd00::5"}) {
    EXPECT_TRUE(nearby_peer_allowed(allowed)) << allowed;
  }
  for (const char* refused : {"127.0.0.1", "8.8.8.8", "172.32.0.1", "::1", "2001:db8::1", "::ffff:10.0.0.1", "junk"}) {
    EXPECT_FALSE(nearby_peer_allowed(refused)) << refused;
  }
}

TEST(NearbyToken, CodesAreSixDigits) {
  // About one code in ten starts with a zero, so 200 draws almost surely include some that depend
  // on the padding.
  for (int i = 0; i < 200; ++i) {
    const auto code = make_nearby_token();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6U);
    EXPECT_TRUE(std::ranges::all_of(*code, [](char c) { return c >= '0' && c <= '9'; })) << *code;
  }
}

TEST(LanAddress, TheRoutedPrivateAddressFirstThenTheFirstPrivateInterface) {
  struct Case {
    std::optional<std::string> routed;
    std::vector<std::string> interfaces;
    std::optional<std::string> chosen;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"192.168.1.7", {"10.0.0.1"}, "192.168.1.7"},
           // A default route through a public or missing address: the first private interface.
           {"203.0.113.5", {"127.0.0.1", "203.0.113.5", "fd00::1", "172.20.0.4", "10.0.0.1"}, "172.20.0.4"},
           {std::nullopt, {"10.3.0.1"}, "10.3.0.1"},
           // Carrier-grade NAT, link-local and loopback are never chosen.
           {"100.64.1.1", {"100.64.1.1", "169.254.3.3", "127.0.0.1"}, std::nullopt},
           {"172.32.0.1", {"172.15.255.255", "192.169.0.1", "11.0.0.1"}, std::nullopt},
           {std::nullopt, {}, std::nullopt},
       }) {
    std::optional<boost::asio::ip::address_v4> routed;
    if (c.routed) routed = boost::asio::ip::make_address_v4(*c.routed);
    std::vector<boost::asio::ip::address> interfaces;
    for (const auto& text : c.interfaces) interfaces.push_back(boost::asio::ip::make_address(text));
    const auto chosen = lan_address::choose_lan_address(routed, interfaces);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << *c.chosen;
      EXPECT_EQ(chosen->to_string(), *c.chosen);
    } else {
      // Having no usable address is an error with its own code, which open_nearby_share passes on
      // to its caller.
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().code, "nearby-no-network");
    }
  }
}

}  // namespace
}  // namespace zorvex::sharing::nearby_download
