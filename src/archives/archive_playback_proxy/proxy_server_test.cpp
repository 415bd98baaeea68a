/*
 * Runs the proxy on a real loopback port and compares its replies with the expected bytes, head
 * and body together. The fixture builds a session around an opened file or an upstream route,
 * starts the listener and keeps the port, Host value and path from which request() composes a
 * well-formed head. media_head() composes the matching answer, so a change of header order or
 * wording shows up as a mismatch. The upstream tests add a scripted local server whose record of
 * requests shows what the proxy asked for. The stop tests hold one step on a Stall, stop the proxy
 * and then release the step. A test has to serve before it sends, and TearDown stops whatever is
 * still running.
 */
#include "archives/archive_playback_proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "archives/archive_playback_proxy/local_download_file.h"
#include "archives/archive_playback_proxy/proxy_test_support.h"
#include "discovery/test_http_server.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Both tokens are 64 characters, and the tests with hostile heads swap in runs of 'd' or 'e' of
// the same length, so those paths differ in value and not in shape.
const std::string kSessionToken(64, 'b');
const std::string kFileToken(64, 'c');

// A wait a test holds until it lets it go; so that nothing hangs it also ends by itself after
// 15 s, long after any stop should have ended what waited on it.
struct Stall {
  // A promise takes one value, so a Stall can be released once; a second set_value would throw.
  // After the release, later calls of hold() return at once.
  std::promise<void> release;
  // Members are initialised in the order they are declared, so this has to stay below the promise
  // it takes its future from.
  std::shared_future<void> released = release.get_future().share();
  // Set before the wait begins, so a test that polls it knows the step under test has got as far
  // as the stall.
  std::atomic<bool> reached{false};
  // Tells a wait that ran out its 15 s from one the test released. Tests read it before they
  // release, where true means that whatever they waited for took as long as the stall.
  std::atomic<bool> by_fallback{false};
  // Blocks the calling thread, so it must not run on the thread that drives the proxy's
  // coroutines, or the stop under test could not make progress. The result is true in both cases;
  // by_fallback is what tells them apart.
  bool hold() {
    reached = true;
    if (released.wait_for(std::chrono::seconds(15)) == std::future_status::timeout) by_fallback = true;
    return true;
  }
};

class ArchiveProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    directory_ = fs::temp_directory_path() / ("archive-proxy-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override {
    // Empty when the test skipped or failed before it served. A test that has already stopped its
    // proxy stops it again here, which relies on the stop being repeatable.
    if (handle_) {
      EXPECT_TRUE(testing::await_in_test(stop_archive_proxy(*handle_)));
    }
    // The handle goes before the directory, so the files are removed after the proxy that reads
    // them has been stopped.
    handle_.reset();
    fs::remove_all(directory_);
  }

  // Serves `bytes` as a downloaded file of `type`.
  void serve(const std::string& bytes, std::string_view extension = "mp4", std::string_view type = "video/mp4") {
    const auto path = directory_ / ("media." + std::string(extension));
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the file is opened and checked below.
    std::ofstream(path, std::ios::binary) << bytes;
    auto file = open_local_download_file(path);
    // A failed ASSERT leaves this helper but not the test that called it, which would then go on
    // with port_ still 0 and report further failures. The first one reported is the cause.
    ASSERT_TRUE(file) << file.error().code;
    serve_session(*file, bytes.size(), extension, type);
  }

  // Starts a proxy for a file, or, with a null file and a route, for an upstream. Set
  // authority_stall_ before calling, since the session's check takes a copy of the pointer here.
  // An earlier proxy should be stopped first, because handle_ and session_ are replaced.
  void serve_session(std::shared_ptr<const VerifiedDownloadFile> file, std::uint64_t size,
                     std::string_view extension = "mp4", std::string_view type = "video/mp4",
                     std::optional<ArchiveFileRoute> route = std::nullopt, ArchiveUpstreamAccess access = {}) {
    ArchiveProxySessionState state;
    if (route) {
      state.upstream = route->url;
      state.allowed_hosts = route->hosts;
      state.expected_path_suffix = route->expected_path;
    }
    path_ = "/archive/" + kSessionToken + "/" + kFileToken + "." + std::string(extension);
    state.expected_path = path_;
    // The lease is judged by `touched`, so a session starts out fresh; ALapsedLeaseEndsTheProxy
    // moves this time back to make it lapse.
    state.created = state.touched = ArchiveProxyClock::now();
    state.media_type = type;
    state.local_file = std::move(file);
    state.expected_size = size;
    state.generation = 3;
    // The check holds its own references to the counter and the stall, so both live as long as the
    // session does. The runtime is held by plain pointer and has to outlive the session.
    auto checks = authority_checks_;
    auto stall = authority_stall_;
    auto* runtime = &runtime_;
    state.authority = [checks, stall, runtime]() -> asio::awaitable<Result<void>> {
      ++*checks;
      if (stall) {
        // The wait goes through run_blocking because hold() blocks its thread; waiting directly in
        // the coroutine would also hold up the stop that these tests measure.
        auto hold = [stall] { return stall->hold(); };
        co_await shell::run_blocking(*runtime, hold);
      }
      co_return Result<void>{};
    };
    state.liveness = [] { return true; };
    session_ = std::make_shared<ArchiveProxySession>(std::move(state));
    auto listened = testing::await_in_test(
        listen_archive_proxy(runtime_, session_, ArchiveProxyClock::now() + std::chrono::seconds(20), access));
    ASSERT_TRUE(listened) << listened.error().code;
    handle_.emplace(std::move(*listened));
    const auto& address = handle_->media_address();
    const auto colon = address.find(':', 7);
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
    host_ = "127.0.0.1:" + std::to_string(port_);
    // Checks the whole address and with it the port just parsed, as the requests below are built
    // from these parts and not from the address itself.
    ASSERT_EQ(address, "http://" + host_ + path_);
  }

  // `extra` holds complete header lines, each with its own CRLF; the CRLF added after it is the
  // blank line that ends the head. Without `extra` the head ends right after Host.
  std::string request(std::string_view method, std::string_view extra = "") const {
    return std::string(method) + " " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(extra) + "\r\n";
  }

  // Declared first and so destroyed last, after the session and the handle that work on it.
  shell::Runtime runtime_{shell::Runtime::Options{1, 2, 1}};
  fs::path directory_;
  std::shared_ptr<std::atomic<int>> authority_checks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Stall> authority_stall_;  // set: every authority check waits on it
  std::shared_ptr<ArchiveProxySession> session_;
  std::optional<ArchiveProxyHandle> handle_;
  std::string path_;
  std::string host_;
  std::uint16_t port_ = 0;
};

// Every status gets the reason "OK", so a partial answer reads "206 OK". `length` counts the bytes
// of this answer, while `range` carries the file's full size after the slash; an empty `range`
// leaves the Content-Range line out.
std::string media_head(std::string_view status, std::uint64_t length, std::string_view range = "",
                       std::string_view type = "video/mp4") {
  std::string head = "HTTP/1.1 " + std::string(status) + " OK\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nAccept-Ranges: bytes\r\nConnection: close\r\nCache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n";
  if (!range.empty()) head += "Content-Range: bytes " + std::string(range) + "\r\n";
  return head + "\r\n";
}

// Each range is resolved against 1000 bytes. "bytes=990-5000" is cut at the last byte, 999, and
// gives 10 bytes; "bytes=-5000" asks for more than there is and gives the whole file, still as a
// 206 because a range was asked for.
TEST_F(ArchiveProxyServerTest, RangesOfADownloadedFileGetExactAnswers) {
  const auto bytes = patterned(1000);
  serve(bytes);
  const struct {
    std::string_view range;  // empty: no Range header
    std::string status;
    std::uint64_t start, length;
    std::string_view content_range;
  } cases[] = {
      {"", "200", 0, 1000, ""},
      {"bytes=990-", "206", 990, 10, "990-999/1000"},
      {"bytes=0-", "206", 0, 1000, "0-999/1000"},
      {"bytes=-10", "206", 990, 10, "990-999/1000"},
      {"bytes=-5000", "206", 0, 1000, "0-999/1000"},
      {"bytes=100-199", "206", 100, 100, "100-199/1000"},
      {"bytes=990-5000", "206", 990, 10, "990-999/1000"},
  };
  for (const auto& c : cases) {
    const std::string header = c.range.empty() ? "" : "Range: " + std::string(c.range) + "\r\n";
    EXPECT_EQ(round_trip(port_, request("GET", header)),
              media_head(c.status, c.length, c.content_range) + bytes.substr(c.start, c.length))
        << c.range;
  }
  // Unsatisfiable and malformed ranges are closed without a byte.
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=1000-\r\n")), "");
  // A start past the end and a list of two ranges are refused like an unsatisfiable range: no 416
  // and no multipart answer, just a closed connection.
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=5-3\r\n")), "");
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=0-1,3-4\r\n")), "");
  // HEAD has the head of GET and no body.
  EXPECT_EQ(round_trip(port_, request("HEAD", "Range: bytes=990-\r\n")), media_head("206", 10, "990-999/1000"));
}

TEST_F(ArchiveProxyServerTest, ALargeFileIsSentWholeInChunks) {
  // At 64 KiB a chunk, 200000 bytes take three full chunks (196608 bytes) and a last one of 3392,
  // so the body covers both full and short reads.
  const auto bytes = patterned(200000);
  serve(bytes);
  const auto reply = round_trip(port_, request("GET"));
  EXPECT_EQ(reply, media_head("200", 200000) + bytes);
  // One step at the start, one before the head, and at least one before each of the four chunks.
  EXPECT_GE(authority_checks_->load(), 6);
}

TEST_F(ArchiveProxyServerTest, CorsPreflightAndOriginLines) {
  serve(patterned(1000));
  EXPECT_EQ(round_trip(port_, request("OPTIONS", "Origin: zorvex://app\r\n")),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: zorvex://app\r\nAccess-Control-Allow-Methods: "
            "GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Range\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Without an Origin the preflight still passes the checks on the head, so it gets the fixed 502
  // and not the silent close of a refused head.
  EXPECT_EQ(round_trip(port_, request("OPTIONS")), kArchiveProxyFailureReply);
  const auto reply = round_trip(port_, request("HEAD", "Range: bytes=0-0\r\nOrigin: zorvex://app\r\n"));
  // The origin lines come last in the head, so they are inserted two characters before its end,
  // ahead of the CRLF that closes it.
  EXPECT_EQ(reply, media_head("206", 1, "0-0/1000").insert(media_head("206", 1, "0-0/1000").size() - 2,
                                                           "Access-Control-Allow-Origin: zorvex://app\r\n"
                                                           "Access-Control-Expose-Headers: Content-Length, "
                                                           "Content-Range, Accept-Ranges\r\nVary: Origin\r\n"));
}

TEST_F(ArchiveProxyServerTest, HostileLocalRequestsAreClosedUnansweredAndNeverServed) {
  serve(patterned(1000));
  const std::string other_token(64, 'd');
  const std::string pad(9000, 'x');
  // Each entry departs from a good request in one way: the token, a dot segment, an absolute
  // target, an oversized head, a second request or a stray byte after the head, the Host name, the
  // Origin, or a transfer coding.
  const std::string hostile[] = {
      "GET /archive/" + other_token + "/" + kFileToken + ".mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      "GET /archive/" + kSessionToken + "/../" + kFileToken + ".mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      "GET http://" + host_ + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pad: " + pad + "\r\n\r\n",
      request("GET") + request("GET"),
      request("GET") + "x",
      "GET " + path_ + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
      request("GET", "Origin: https://evil.example\r\n"),
      request("GET", "Transfer-Encoding: chunked\r\n"),
  };
  for (const auto& head : hostile) EXPECT_EQ(round_trip(port_, head), "") << head.substr(0, 120);
  EXPECT_EQ(round_trip(port_, request("GET"), "127.0.0.2"), "");  // another local address
  EXPECT_EQ(authority_checks_->load(), 0);  // nothing reached the serving steps
  // Refused heads took no request numbers.
  EXPECT_EQ(session_->locked([](const ArchiveProxySessionState& s) { return s.request_counter; }).value(), 0u);
}

TEST_F(ArchiveProxyServerTest, AHeadSplitAcrossSegmentsIsAdmitted) {
  const auto bytes = patterned(1000);
  serve(bytes);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  const auto head = request("GET", "Range: bytes=-4\r\n");
  // Sends seven bytes at a time with a pause between, so the proxy has to put the head together
  // from several reads. A piece may end anywhere, even inside a CRLF.
  for (std::size_t at = 0; at < head.size(); at += 7) {
    ::send(fd, head.data() + at, std::min<std::size_t>(7, head.size() - at), MSG_NOSIGNAL);
    ::usleep(2000);
  }
  std::string reply;
  char buffer[4096];
  // Reads until the proxy closes the connection, which marks the end of the one reply; an error
  // ends the loop as well.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply, media_head("206", 4, "996-999/1000") + bytes.substr(996));
}

TEST_F(ArchiveProxyServerTest, AFileChangedAfterItsCheckEndsTheBodyEarly) {
  const auto path = directory_ / "media.mp4";
  const auto bytes = patterned(200000);
  std::ofstream(path, std::ios::binary) << bytes;
  auto file = open_local_download_file(path);
  ASSERT_TRUE(file);
  serve_session(*file, bytes.size());
  // The session was set up with the size before this write, so the head still announces 200000
  // bytes. The changed state is noticed when the body is read, too late for a 502, and the client
  // sees a reply shorter than its Content-Length.
  std::ofstream(path, std::ios::binary | std::ios::app) << "more";  // grows: another state
  const auto reply = round_trip(port_, request("GET"));
  EXPECT_EQ(reply, media_head("200", 200000));  // the head went out; the first chunk read failed
}

TEST_F(ArchiveProxyServerTest, AFullWorkerListRefusesTheRequestWithA502) {
  serve(patterned(1000));
  // Sixteen workers that have not finished hold the whole list.
  auto gate = std::make_shared<shell::TaskEnd>();
  // The coroutine reads `gate` from this lambda object and not from its own frame, so the object
  // must stay alive until the workers have ended. Calling a temporary lambda here would leave them
  // with a dangling capture.
  auto holder = [gate]() -> asio::awaitable<void> { co_await gate->wait(); };
  ASSERT_TRUE(session_->locked([&](ArchiveProxySessionState& state) {
    for (int i = 0; i < 16; ++i) spawn_archive_proxy_worker(state, runtime_.io_executor(), holder());
  }));
  // The head was good, so the refusal is a 502 and not silence. The authority step found no room
  // for its worker, which is why the check count stays at 0.
  EXPECT_EQ(round_trip(port_, request("GET")), kArchiveProxyFailureReply);
  EXPECT_EQ(authority_checks_->load(), 0);
  // Lets the sixteen workers end. The next request's authority step reaps them before it admits
  // its own, so the same session serves again.
  gate->finish();
  const auto bytes_reply = round_trip(port_, request("GET", "Range: bytes=0-0\r\n"));
  EXPECT_EQ(bytes_reply, media_head("206", 1, "0-0/1000") + patterned(1).substr(0, 1));
}

TEST_F(ArchiveProxyServerTest, ALapsedLeaseEndsTheProxy) {
  serve(patterned(1000));
  ASSERT_TRUE(session_->locked([](ArchiveProxySessionState& state) {
    state.touched = ArchiveProxyClock::now() - std::chrono::seconds(60);  // no renewal for 60 s
  }));
  // The listener closes at the next lease tick; wait for that, however loaded the machine is.
  bool closed = false;
  // Up to 200 attempts 50 ms apart allow at least 10 s. A connection that still succeeds means the
  // listener is open; a new socket is made for each attempt.
  for (int attempt = 0; attempt < 200 && !closed; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    closed = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0;
    ::close(fd);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  // The proxy has ended by itself here, and an explicit stop must still be confirmed.
  EXPECT_TRUE(testing::await_in_test(stop_archive_proxy(*handle_)));
}

TEST_F(ArchiveProxyServerTest, StopIsConfirmedAndRepeatable) {
  serve(patterned(100));
  EXPECT_TRUE(testing::await_in_test(stop_archive_proxy(*handle_)));
  EXPECT_TRUE(testing::await_in_test(stop_archive_proxy(*handle_)));
  // The listener is closed: nothing accepts on its port any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  ::close(fd);
}

TEST_F(ArchiveProxyServerTest, GeneratedMp4AndWebmAreServedWithTheirSignatures) {
  // The skip leaves the test before anything is served, so TearDown finds no handle and just
  // removes the directory.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // `at` is where the signature starts in the file: an mp4 has the four-byte size of its first box
  // before "ftyp", while a webm starts with its signature.
  const struct {
    std::string_view extension, type, codec;
    std::string_view signature;
    std::size_t at;
  } media[] = {
      {"mp4", "video/mp4", "libx264", "ftyp", 4},
      {"webm", "video/webm", "libvpx", "\x1a\x45\xdf\xa3", 0},
  };
  for (const auto& m : media) {
    const auto path = directory_ / ("generated." + std::string(m.extension));
    // ffmpeg picks the container from the extension of the output path. The name "generated" keeps
    // this file apart from the "media" copy that serve() writes.
    const auto command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v " +
                         std::string(m.codec) + " " + path.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 64u);
    // The second round replaces the handle and the session, so the first proxy is stopped and
    // confirmed before that.
    if (handle_) {
      ASSERT_TRUE(testing::await_in_test(stop_archive_proxy(*handle_)));
    }
    handle_.reset();
    serve(bytes, m.extension, m.type);
    const auto size = std::to_string(bytes.size());
    const auto head_reply = round_trip(port_, request("GET", "Range: bytes=0-15\r\n"));
    EXPECT_EQ(head_reply, media_head("206", 16, "0-15/" + size, m.type) + bytes.substr(0, 16));
    // The last 16 characters of the reply are the body, so this looks `at` bytes into it: for mp4,
    // body bytes 4 to 7.
    EXPECT_EQ(head_reply.substr(head_reply.size() - 16 + m.at, m.signature.size()), m.signature);
    const auto last = bytes.size() - 1;
    EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=-1\r\n")),
              media_head("206", 1, std::to_string(last) + "-" + std::to_string(last) + "/" + size, m.type) +
                  bytes.substr(last));
  }
}


namespace dt = discovery::testing;

// Joins the proxy fixture to a scripted upstream. A test may replace respond_ between requests to
// change the upstream's behaviour under a running session. TearDown stops the proxy before either
// base is destroyed, so the upstream outlives the requests made to it.
class ArchiveProxyUpstreamTest : public ArchiveProxyServerTest, public ArchiveUpstreamFixture {
 protected:
  ArchiveUpstreamAccess access(std::string_view address = "93.184.216.34") {
    return upstream_access(runtime_, address);
  }

  // `size` is what the session expects of the file. It is independent of what the upstream claims,
  // and AFileThatChangedOrBrokeOffIsNotPassedOn sets the two apart.
  void serve_upstream(std::uint64_t size, std::string_view address = "93.184.216.34") {
    auto metadata = boost::json::object{{"d1", kNode}};
    auto route = build_archive_file_route("abc", "a.mp4", metadata);
    ASSERT_TRUE(route);
    serve_session(nullptr, size, "mp4", "video/mp4", *route, access(address));
  }
};

TEST_F(ArchiveProxyUpstreamTest, RangesAreFetchedAndRelayedExactly) {
  const auto bytes = patterned(1000);
  answer_ranges(bytes, 1000);
  serve_upstream(1000);
  // Open and suffix ranges go upstream with both ends filled in from the session's size:
  // "bytes=-10" of 1000 is sent as "bytes=990-999". A request without a range is passed on without
  // one.
  const struct {
    std::string_view range;
    std::string status;
    std::uint64_t start, length;
    std::string_view content_range;
    std::string_view sent_upstream;
  } cases[] = {
      {"", "200", 0, 1000, "", ""},
      {"bytes=990-", "206", 990, 10, "990-999/1000", "bytes=990-999"},
      {"bytes=-10", "206", 990, 10, "990-999/1000", "bytes=990-999"},
      {"bytes=0-", "206", 0, 1000, "0-999/1000", "bytes=0-999"},
  };
  for (const auto& c : cases) {
    const std::string header = c.range.empty() ? "" : "Range: " + std::string(c.range) + "\r\n";
    EXPECT_EQ(round_trip(port_, request("GET", header)),
              media_head(c.status, c.length, c.content_range) + bytes.substr(c.start, c.length))
        << c.range;
    const auto sent = upstream_.requests().back();
    // A missing Range header reads as an empty string, which is what the first case expects.
    EXPECT_EQ(sent.headers.count("range") ? sent.headers.at("range") : "", c.sent_upstream);
    EXPECT_EQ(sent.headers.at("user-agent"), "Zorvex/0.1 ArchivePlayback");
    EXPECT_EQ(sent.headers.at("accept-encoding"), "identity");
  }
  // Unsatisfiable: closed unanswered, nothing asked upstream.
  const auto asked = upstream_.requests().size();
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=1000-\r\n")), "");
  EXPECT_EQ(upstream_.requests().size(), asked);
}

TEST_F(ArchiveProxyUpstreamTest, HostileLocalRequestsFetchNothing) {
  answer_ranges(patterned(1000), 1000);
  serve_upstream(1000);
  // The percent-encoded dots must be refused as they stand, and an absolute upstream address as
  // target must not turn the proxy into a general one.
  const std::string hostile[] = {
      "GET /archive/" + std::string(64, 'e') + "/" + kFileToken + ".mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      "GET /archive/" + kSessionToken + "/%2e%2e/" + kFileToken + ".mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      "GET https://archive.org/download/abc/a.mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      request("GET", "X-Pad: " + std::string(8200, 'p') + "\r\n"),
      request("GET") + request("GET"),
  };
  for (const auto& head : hostile) EXPECT_EQ(round_trip(port_, head), "") << head.substr(0, 100);
  EXPECT_EQ(round_trip(port_, request("GET"), "127.0.0.3"), "");
  // One count at the end covers each head above and the request involving the other local address.
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(ArchiveProxyUpstreamTest, RedirectsOnlyToTheItemsOwnNodes) {
  const auto bytes = patterned(100);
  answer_ranges(bytes, 100, "/7/items/abc/a.mp4");
  // Copied before respond_ is replaced, because the new handler passes on to it; calling respond_
  // itself from there would recurse without end.
  auto node = respond_;
  std::string location = "https://ia800204.us.archive.org/7/items/abc/a.mp4";
  // `location` is captured by reference, so the assignments below change the redirect for the next
  // request. They are made between round trips, when the handler is not reading it.
  respond_ = [&location, node](const dt::ReceivedRequest& request, dt::Connection& connection) {
    if (request.target == "/download/abc/a.mp4") {
      return void(connection.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
    }
    node(request, connection);
  };
  serve_upstream(100);
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=90-\r\n")),
            media_head("206", 10, "90-99/100") + bytes.substr(90));
  // One request to the site and one to the node it redirected to.
  EXPECT_EQ(upstream_.requests().size(), 2u);

  location = "https://ia600100.us.archive.org/7/items/abc/a.mp4";  // a node of another item
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=90-\r\n")), kArchiveProxyFailureReply);
  EXPECT_EQ(upstream_.requests().size(), 3u);  // the refused target was never asked
  location = "/7/items/abc/other.mp4";  // relative, resolved against the site: another host and path
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=90-\r\n")), kArchiveProxyFailureReply);
  EXPECT_EQ(upstream_.requests().size(), 4u);
}

TEST_F(ArchiveProxyUpstreamTest, AFileThatChangedOrBrokeOffIsNotPassedOn) {
  const auto bytes = patterned(1000);
  // The answer states a total of 1200 where the session expects 1000. That is found in the
  // upstream head, before any reply byte, so the client gets a clean 502.
  answer_ranges(bytes, 1200);  // the upstream file is no longer the one the session opened
  serve_upstream(1000);
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=0-9\r\n")), kArchiveProxyFailureReply);

  // The upstream announces ten bytes, sends four and hangs up: the head is out, so no 502.
  respond_ = [](const dt::ReceivedRequest&, dt::Connection& connection) {
    connection.send("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/1000\r\n"
                    "Content-Length: 10\r\n\r\nabcd");
  };
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=0-9\r\n")), media_head("206", 10, "0-9/1000") + "abcd");
}

TEST_F(ArchiveProxyUpstreamTest, AStopDuringAStalledUpstreamEndsTheRequestWithoutWaitingForIt) {
  // The upstream sends the head and 10 of 100 bytes, then stalls until the test lets it go (or,
  // so that nothing hangs, its own fallback ends the stall long after any stop should have).
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto by_fallback = std::make_shared<std::atomic<bool>>(false);
  respond_ = [released, by_fallback](const dt::ReceivedRequest&, dt::Connection& connection) {
    connection.send("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-99/1000\r\n"
                    "Content-Length: 100\r\n\r\n" + std::string(10, 'a'));
    if (released.wait_for(std::chrono::seconds(15)) == std::future_status::timeout) *by_fallback = true;
  };
  serve_upstream(1000);
  std::string reply;
  // round_trip blocks until the reply ends, so it needs its own thread while the test stops the
  // proxy. `reply` may be read after the join and not before.
  std::thread client([&] { reply = round_trip(port_, request("GET", "Range: bytes=0-99\r\n")); });
  while (upstream_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the proxy is now waiting for the rest

  // The end line of the request is captured from standard error.
  const auto captured = directory_ / "stderr.txt";
  // Standard error belongs to the whole process, so the original is kept in `saved` and put back
  // as soon as the stop returns.
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, STDERR_FILENO);
  const auto stopped = testing::await_in_test(stop_archive_proxy(*handle_));
  ::dup2(saved, STDERR_FILENO);
  ::close(sink);
  ::close(saved);
  // Read before the release: had the stop waited for the upstream, it would have come back after
  // the 15 s fallback and this would be false.
  const bool stalled_still = !*by_fallback;
  release->set_value();
  client.join();

  EXPECT_TRUE(stopped.has_value());
  EXPECT_TRUE(stalled_still) << "the stop waited for the stalled upstream";
  EXPECT_EQ(reply, media_head("206", 100, "0-99/1000") + std::string(10, 'a'));
  std::ifstream in(captured);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(lines.find("event=canceled"), std::string::npos) << lines;
  // "(refused)" stands for a connection that could not be made, unlike the empty reply of a
  // connection closed unanswered.
  EXPECT_EQ(round_trip(port_, request("GET")), "(refused)");  // no listener left
}

// A request waiting on `stall` when the proxy is stopped: the connection ends at once, with the
// request's end line "canceled" and nothing written (no 502), while the stall still holds; the
// stop itself is confirmed once what stalled has ended.
void expect_stop_ends_the_wait(ArchiveProxyHandle& handle, std::uint16_t port,
                               const std::string& request, Stall& stall, const fs::path& directory) {
  // The reply travels through a promise so that the wait for it can be limited; a plain join would
  // last as long as the request does.
  std::promise<std::string> reply;
  auto replied = reply.get_future();
  std::thread client([&] { reply.set_value(round_trip(port, request)); });
  while (!stall.reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto captured = directory / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, STDERR_FILENO);
  // The stop is confirmed after the stalled step has ended, and that step is released further
  // down. Awaiting the stop here would block until the fallback, so it runs on its own thread.
  auto stopped = std::async(std::launch::async, [&] { return testing::await_in_test(stop_archive_proxy(handle)); });
  // round_trip gives up after 10 s of silence; an answer within 3 s is the proxy closing it.
  const bool ended = replied.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  const bool stalled_still = !stall.by_fallback;
  stall.release.set_value();
  client.join();
  // Waits for the confirmed stop before standard error is restored, so the request's end line
  // lands in the file that is searched below.
  const auto stop = stopped.get();
  ::dup2(saved, STDERR_FILENO);
  ::close(sink);
  ::close(saved);

  EXPECT_TRUE(ended) << "the request waited for the stalled step";
  EXPECT_TRUE(stalled_still);
  EXPECT_EQ(replied.get(), "");
  EXPECT_TRUE(stop.has_value());
  std::ifstream in(captured);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(lines.find("event=canceled"), std::string::npos) << lines;
}

TEST_F(ArchiveProxyUpstreamTest, AStopEndsARequestWaitingForItsAuthorityCheck) {
  answer_ranges(patterned(1000), 1000);
  // Has to come before serve_upstream, which copies the pointer into the session's check.
  authority_stall_ = std::make_shared<Stall>();
  serve_upstream(1000);
  expect_stop_ends_the_wait(*handle_, port_, request("GET", "Range: bytes=0-99\r\n"), *authority_stall_,
                            directory_);
  // The check succeeds once it is released, yet nothing is fetched: the canceled request does not
  // carry on from where it waited.
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(ArchiveProxyUpstreamTest, AStopEndsARequestWaitingForNameResolution) {
  answer_ranges(patterned(1000), 1000);
  auto stall = std::make_shared<Stall>();
  auto network = access();
  const auto resolved = dt::ip("93.184.216.34");
  // Holds the lookup and then returns a usable address, so an upstream connection would be
  // possible after the release. The count of 0 below shows that the canceled request does not use
  // it.
  network.network.lookup = [stall, resolved](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
    stall->hold();
    return std::vector{resolved};
  };
  auto route = build_archive_file_route("abc", "a.mp4", boost::json::object{{"d1", kNode}});
  ASSERT_TRUE(route);
  serve_session(nullptr, 1000, "mp4", "video/mp4", *route, network);
  expect_stop_ends_the_wait(*handle_, port_, request("GET", "Range: bytes=0-99\r\n"), *stall, directory_);
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(ArchiveProxyUpstreamTest, AStopEndsARequestWaitingForTheUpstreamHead) {
  auto stall = std::make_shared<Stall>();
  // Takes the request and sends nothing while it is held, so the proxy is left waiting for a head.
  // That is why one request is counted below, unlike in the two tests before.
  respond_ = [stall](const dt::ReceivedRequest&, dt::Connection&) { stall->hold(); };
  serve_upstream(1000);
  expect_stop_ends_the_wait(*handle_, port_, request("GET", "Range: bytes=0-99\r\n"), *stall, directory_);
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(ArchiveProxyServerTest, AFileChangedBetweenTwoRequestsIsNotServedAgain) {
  const auto path = directory_ / "media.mp4";
  const auto bytes = patterned(3000);
  std::ofstream(path, std::ios::binary) << bytes;
  auto file = open_local_download_file(path);
  ASSERT_TRUE(file);
  serve_session(*file, bytes.size());
  EXPECT_EQ(round_trip(port_, request("GET", "Range: bytes=0-9\r\n")), media_head("206", 10, "0-9/3000") + bytes.substr(0, 10));
  // Opened for reading and writing, the file is not cut short: the first seven bytes are
  // overwritten and the size stays 3000, so a check of the size alone would miss the change.
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "changed";  // same size, new write time
  // Sets the access and write times to a fixed distant value, so the write time differs even if
  // the overwrite fell within the file system's time resolution.
  timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), later), 0);
  const auto reply = round_trip(port_, request("GET", "Range: bytes=0-9\r\n"));
  // Pins down just what must not be sent, neither the old bytes nor the new, and leaves open how
  // the proxy turns the request down.
  EXPECT_EQ(reply.find(bytes.substr(0, 10)), std::string::npos);
  EXPECT_EQ(reply.find("changed"), std::string::npos);  // nothing of the new content went out
}

TEST_F(ArchiveProxyUpstreamTest, APrivateAddressIsNeverContacted) {
  answer_ranges(patterned(1000), 1000);
  serve_upstream(1000, "10.1.2.3");
  EXPECT_EQ(round_trip(port_, request("GET")), kArchiveProxyFailureReply);
  // Counts connections and not requests, so even a connection opened and dropped without a request
  // would fail the test.
  EXPECT_EQ(upstream_.accepted_connections(), 0u);
}

TEST_F(ArchiveProxyUpstreamTest, StartProbeChecksTheContainer) {
  std::string mp4 = patterned(5000);
  // Puts the mp4 signature at offset 4 of otherwise patterned bytes; the probe reads the first
  // 4096 bytes, where it can find it.
  mp4.replace(4, 4, "ftyp");
  answer_ranges(mp4, 5000);
  serve_upstream(5000);
  EXPECT_TRUE(testing::await_in_test(fetch_archive_proxy_media(access(), session_)).has_value());
  EXPECT_EQ(upstream_.requests().back().headers.at("range"), "bytes=0-4095");
  // The size and the session stay the same and the signature is gone, so the error below comes
  // from the content and not from a changed length.
  answer_ranges(patterned(5000), 5000);
  auto probe = testing::await_in_test(fetch_archive_proxy_media(access(), session_));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code, "archive-media-container-unverified");
}

}  // namespace
}  // namespace zorvex::archives
