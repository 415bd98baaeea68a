// The transfer against a loopback HTTPS archive written here: redirects by hand, the response and
// body checks, the provider digest, a stalled or cancelled transfer, a disk that fills up; after
// every failure no ".download-" file is left in the directory.
#include "archives/archive_download_transfer/download_transfer.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/hex.h"
#include "common/sha256.h"
#include "database/test_support.h"
#include "discovery/test_http_server.h"
#include "shell/await_in_test.h"
#include "shell/runtime.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
namespace dt = discovery::testing;
using namespace std::chrono_literals;

// The certificate and the route built in input() both carry this host, and the redirect tests send
// the client to it, so a change here has to hold in all three places.
constexpr std::string_view kNode = "ia800204.us.archive.org";
constexpr std::string_view kPath = "/download/abc/a.mp4";

std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

// The division by 97 breaks the 256-byte cycle that i * 13 alone would have: byte 256 is 2, not 0
// like byte 0. A shift by one 65,536-byte write piece changes each byte by 163 or 164, so swapped
// or repeated pieces show up in a comparison.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
  return bytes;
}

std::string sha1_hex(std::string_view bytes);

// The extra text is pasted in behind the Content-Type line, so it must be whole header lines, each
// ended by CRLF, or empty.
std::string media_response(std::string_view bytes, std::string_view extra = "") {
  return dt::TestHttpServer::response(200, bytes, "Content-Type: video/mp4\r\n" + std::string(extra));
}

// Each test sets respond_ and the other knobs first, then calls transfer(input(...)). Both
// network() and input() read the fixture's members at that moment, so a change made between two
// transfers takes effect for the second one.
class DownloadTransfer : public ::testing::Test {
 protected:
  DownloadTransfer()
      : identity_(dt::make_self_signed_identity({"archive.org", std::string(kNode)})),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) {
          // The call runs on a copy, so that giving respond_ a new value while an answer is still
          // being held does not destroy the function that is running.
          auto respond = respond_;
          respond(request, connection);
        },
                identity_) {}

  void SetUp() override {
    // The directory is only named here, not created. The test of bad digests depends on that, as
    // it expects the directory to be absent afterwards.
    directory_ = scratch_.path() / "archive-downloads-v1";
    respond_ = [](const dt::ReceivedRequest&, dt::Connection& c) { c.send(dt::TestHttpServer::response(404, "")); };
  }

  DownloadNetwork network() {
    DownloadNetwork network;
    network.runtime = &runtime_;
    // The address has to be a public one, because private ones are refused before any connection
    // is made. The loopback route set below then leads the connection to the test server instead.
    network.network.lookup = [](const std::string&) -> Result<std::vector<discovery::IpAddress>> {
      return std::vector{dt::ip("93.184.216.34")};
    };
    network.network.route = dt::loopback_route(server_.port());
    // The server's certificate is self-signed, so the client can accept it only when it is handed
    // over as trusted.
    network.network.trusted_certificates_pem = identity_.certificate_pem;
    network.wait_limit = wait_limit_;
    return network;
  }

  DownloadTransferInput input(std::uint64_t size, std::optional<std::string> sha1 = std::nullopt) {
    auto route = build_archive_file_route("abc", "a.mp4", boost::json::object{{"d1", kNode}});
    EXPECT_TRUE(route.has_value());
    DownloadTransferInput in;
    in.route = *route;
    in.expected_size = size;
    in.provider_sha1 = std::move(sha1);
    in.directory = directory_;
    // The check and the progress callback hold a pointer to the fixture, so the input must not
    // outlive the test. Both touch atomics, as the cancelling test uses them from a second thread.
    in.check = [this]() -> Result<void> {
      if (canceled_.load()) return fail("canceled");
      return {};
    };
    // The callback receives a running total, so the value is stored and not added up; after a
    // complete transfer it equals the file's size.
    in.progress = [this](std::uint64_t written) { last_progress_ = written; };
    return in;
  }

  Result<TransferredFile> transfer(DownloadTransferInput in) {
    // The coroutine takes the network by reference and network() returns a temporary, so the
    // awaiting has to happen inside this one expression. An awaitable stored first and awaited in
    // a later statement would refer to a destroyed object.
    return testing::await_in_test(archive_download_transfer_loop(network(), std::move(in)));
  }

  // Nothing of a transfer is left in the directory (it may not exist at all).
  std::vector<std::string> temporary_files() {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads turn a missing directory into an empty list instead of an
    // exception. Every entry is listed, whatever its name, so an empty result means that the
    // directory holds nothing at all.
    for (fs::directory_iterator it(directory_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  void serve(std::string bytes, std::string extra = "") {
    respond_ = [bytes, extra](const dt::ReceivedRequest& request, dt::Connection& c) {
      if (request.target != kPath) return void(c.send(dt::TestHttpServer::response(404, "")));
      c.send(media_response(bytes, extra));
    };
  }

  database::testing::ScratchDirectory scratch_;
  fs::path directory_;
  shell::Runtime runtime_;
  dt::TlsIdentity identity_;
  // Declared before server_, and so destroyed after it: the server's handler reads this member for
  // as long as the server lives. The same order lets identity_ be ready when server_ is built from
  // it.
  std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond_;
  dt::TestHttpServer server_;
  std::atomic<bool> canceled_{false};
  std::atomic<std::uint64_t> last_progress_{0};
  std::chrono::milliseconds wait_limit_ = kDownloadWaitLimit;
};

// Taken straight from OpenSSL and written in lower case; the redirect test turns it into upper
// case itself.
std::string sha1_hex(std::string_view bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return lower_hex(digest);
}

TEST_F(DownloadTransfer, CopiesTheFileWithItsDigestsAfterFiveRedirects) {
  // The size lies above two full frames of 262,144 bytes and ten write pieces of 65,536 bytes, and
  // is a multiple of neither, so the last piece is a partial one.
  const std::string bytes = patterned(700'000);  // several frames, several 64 KiB pieces
  std::string upper_sha1 = sha1_hex(bytes);
  // The digest is handed over in upper case to show that the comparison with the computed one
  // ignores case.
  for (char& c : upper_sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The handler is copied for every request, so the count sits behind a shared pointer; a counter
  // kept inside the handler would start again at 0 in each copy.
  auto hops = std::make_shared<std::atomic<int>>(0);
  respond_ = [bytes, hops](const dt::ReceivedRequest&, dt::Connection& c) {
    // Five redirects between the site and the item's node, every other Location a path alone
    // (resolved against the address that sent it), then the media.
    const int n = (*hops)++;
    // Requests 0, 2 and 4 are sent to the full node address, 1 and 3 to the bare path, and request
    // 5 gets the media. That is exactly kDownloadRedirectLimit redirects, the highest number still
    // followed.
    if (n < 5) {
      const std::string location =
          n % 2 == 0 ? "https://" + std::string(kNode) + std::string(kPath) : std::string(kPath);
      return void(c.send(dt::TestHttpServer::response(302, "", "Location: " + location + "\r\n")));
    }
    c.send(dt::TestHttpServer::response(200, bytes, "Content-Type: Video/MP4; codecs=\"avc1\"\r\n"));
  };
  auto transferred = transfer(input(bytes.size(), upper_sha1));
  ASSERT_TRUE(transferred.has_value()) << transferred.error().code << " " << transferred.error().context;
  EXPECT_EQ(transferred->size, bytes.size());
  EXPECT_TRUE(transferred->provider_sha1_checked);
  EXPECT_EQ(transferred->sha256, lower_hex(sha256(bytes)));
  EXPECT_EQ(last_progress_.load(), bytes.size());
  std::ifstream written(transferred->file.path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), bytes);
  const auto requests = server_.requests();
  // Five redirects and the final answer make six. The count is asserted, not just expected,
  // because the next lines index the first request.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Zorvex/0.1 ArchiveDownload");
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "identity");
}

TEST_F(DownloadTransfer, EveryRefusalRemovesTheTemporaryFile) {
  const std::string bytes = patterned(5000);
  struct Case {
    const char* name;
    std::function<void(const dt::ReceivedRequest&, dt::Connection&)> respond;
    std::optional<std::string> sha1;
    std::string code;
  };
  auto always = [](std::string response) {
    return [response](const dt::ReceivedRequest&, dt::Connection& c) { c.send(response); };
  };
  const std::string length = "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
  // The head is written by hand so that the announced length can stay at 5000 while the body is
  // shorter or longer, which media_response does not allow.
  auto raw = [&](std::string head, std::string body) {
    return always("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n" + head + "Connection: close\r\n\r\n" + body);
  };
  // Each case passes the earlier checks and fails at one point. The redirect off the route keeps
  // the right host but names item xyz instead of abc. The changed file still has 4999 + 1 = 5000
  // bytes, but its last byte is '!' (0x21) where the pattern has 0x0e, so only the digest can
  // tell.
  const std::vector<Case> cases{
      {"six redirects",
       always(dt::TestHttpServer::response(302, "", "Location: " + std::string(kPath) + "\r\n")), {},
       "archive-download-redirect-limit"},
      {"a redirect off the route",
       always(dt::TestHttpServer::response(302, "", "Location: https://ia800204.us.archive.org/7/items/xyz/a.mp4\r\n")),
       {}, "archive-proxy-path-unverified"},
      {"a redirect without Location", always(dt::TestHttpServer::response(302, "")), {},
       "archive-download-redirect-refused"},
      {"403", always(dt::TestHttpServer::response(403, "")), {}, "archive-download-access-refused"},
      {"410", always(dt::TestHttpServer::response(410, "")), {}, "archive-download-unavailable"},
      {"429", always(dt::TestHttpServer::response(429, "")), {}, "archive-download-rate-limited"},
      {"503", always(dt::TestHttpServer::response(503, "")), {}, "archive-download-response-refused"},
      {"a body cut short", raw(length, bytes.substr(0, 4000)), {}, "archive-download-network"},
      {"a length too short", always(media_response(bytes.substr(0, 4999))), {}, "archive-download-response-refused"},
      {"one byte more than announced", raw(length, bytes + "x"), {}, "ok"},
      {"a changed file", always(media_response(patterned(4999) + "!")), sha1_hex(bytes),
       "archive-download-checksum-mismatch"},
  };
  for (const Case& c : cases) {
    respond_ = c.respond;
    auto result = transfer(input(bytes.size(), c.sha1));
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (result) {
      // The server sent more than its length: the client reads only what was announced.
      EXPECT_EQ(result->size, bytes.size()) << c.name;
      // The result goes out of scope here, and the next case expects an empty directory, so the
      // finished file must disappear together with the object that owns it.
      continue;
    }
    EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(DownloadTransfer, RefusesABadProviderDigestBeforeAnythingExists) {
  serve(patterned(100));
  // One digit too few, one too many, and the right length of 40 with a letter that is not
  // hexadecimal.
  for (const std::string& sha1 : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"}) {
    EXPECT_EQ(code_of(transfer(input(100, sha1))), "archive-download-checksum-invalid");
  }
  EXPECT_FALSE(fs::exists(directory_));
  EXPECT_TRUE(server_.requests().empty());
  // The sizes just outside both ends of the permitted range. They come after the two assertions
  // above, which therefore speak of the digest refusals alone.
  EXPECT_EQ(code_of(transfer(input(0))), "archive-download-size-invalid");
  EXPECT_EQ(code_of(transfer(input(kDownloadSizeLimit + 1))), "archive-download-size-invalid");
}

TEST_F(DownloadTransfer, TheResponseCheckTable) {
  auto headers = [](std::string type, std::string length, std::string extra_name = {}, std::string extra = {}) {
    std::vector<discovery::HttpHeader> list{{"Content-Type", type}, {"Content-Length", length}};
    if (!extra_name.empty()) list.push_back({extra_name, extra});
    return list;
  };
  struct Case {
    const char* name;
    std::uint16_t status;
    std::vector<discovery::HttpHeader> headers;
    std::string code;
  };
  // The media type is compared without regard to case, outer spaces or parameters, whereas the
  // encoding must be exactly "identity" in lower case. The 206 case has otherwise good headers, so
  // the status alone refuses it; 401 and 404 come without headers and still get their own codes.
  const std::vector<Case> cases{
      {"plain", 200, headers("video/mp4", "10"), "ok"},
      {"type with parameters", 200, headers(" Video/MP4 ; codecs=x", "10"), "ok"},
      {"identity encoding", 200, headers("video/mp4", "10", "Content-Encoding", "identity"), "ok"},
      {"another type", 200, headers("video/mp4x", "10"), "archive-download-response-refused"},
      {"no length", 200, {{"Content-Type", "video/mp4"}}, "archive-download-response-refused"},
      {"length one off", 200, headers("video/mp4", "11"), "archive-download-response-refused"},
      {"gzip", 200, headers("video/mp4", "10", "Content-Encoding", "gzip"), "archive-download-response-refused"},
      {"IDENTITY", 200, headers("video/mp4", "10", "Content-Encoding", "IDENTITY"),
       "archive-download-response-refused"},
      {"a range", 200, headers("video/mp4", "10", "Content-Range", "bytes 0-9/10"),
       "archive-download-response-refused"},
      {"206", 206, headers("video/mp4", "10"), "archive-download-response-refused"},
      {"401", 401, {}, "archive-download-access-refused"},
      {"404", 404, {}, "archive-download-unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(check_download_response(c.status, c.headers, 10)), c.code) << c.name;
}

TEST_F(DownloadTransfer, ResolvedAddressesArePublicAndAtMost128) {
  // The same address 128 times passes, and a 129th entry is refused although only two addresses
  // are distinct: the limit counts entries, duplicates included.
  std::vector<discovery::IpAddress> many(128, dt::ip("93.184.216.34"));
  EXPECT_EQ(code_of(filter_download_addresses(many)), "ok");
  many.push_back(dt::ip("93.184.216.35"));
  EXPECT_EQ(code_of(filter_download_addresses(many)), "archive-download-dns-limit");
  // One private address refuses the whole list; it is not dropped in favour of the public one
  // beside it.
  EXPECT_EQ(code_of(filter_download_addresses({dt::ip("93.184.216.34"), dt::ip("10.0.0.1")})),
            "archive-download-dns-private");
  EXPECT_EQ(code_of(filter_download_addresses({})), "archive-download-dns-failed");
}

TEST_F(DownloadTransfer, AStalledServerTimesOutAndACancelStopsTheBody) {
  const std::string bytes = patterned(200'000);
  respond_ = [bytes](const dt::ReceivedRequest&, dt::Connection& c) {
    // 200,000 bytes are announced and 70,000 sent, so the client accepts the response, writes a
    // part and then waits for data that does not come.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(bytes.size()) +
           "\r\n\r\n" + bytes.substr(0, 70'000));
    c.hold(4s);  // longer than the wait limit (a TLS peer's close is not always seen: bounded)
  };
  wait_limit_ = 1s;  // the 20 s of production, shortened
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(transfer(input(bytes.size()))), "archive-download-timeout");
  // The bound lies below the default limit of 20 s, so it also shows that the shortened limit is
  // the one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // With the long limit back, a timeout cannot end the second transfer within the 5 s allowed
  // below; only the continue check can.
  wait_limit_ = kDownloadWaitLimit;
  std::thread cancel([this] {
    while (last_progress_.load() == 0) std::this_thread::sleep_for(5ms);
    canceled_ = true;
  });
  const auto body_started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(transfer(input(bytes.size()))), "canceled");
  // A std::thread destroyed while joinable ends the program, so nothing between its start and this
  // line may leave the test early.
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - body_started, 5s);

  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// Runs only inside its own mount namespace (see the next test): the download directory lies on a
// small tmpfs that fills up while the body arrives.
TEST_F(DownloadTransfer, DiskFullInsidePrivateTmpfs) {
  const char* mount_point = std::getenv("ZORVEX_FULL_DISK_DIR");
  if (mount_point == nullptr) GTEST_SKIP() << "run by AFullDiskEndsWithItsCodeAndLeavesNothing";
  directory_ = fs::path(mount_point) / "archive-downloads-v1";
  const std::string bytes = patterned(8u << 20);
  const fs::path filler = fs::path(mount_point) / "filler";
  // The filler lies beside the download directory, not in it, so temporary_files() does not see
  // it.
  respond_ = [bytes, filler](const dt::ReceivedRequest&, dt::Connection& c) {
    // The space check has passed; another writer now takes all but 1 MiB of the volume.
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 279 && fill; ++i) fill.write(block.data(), static_cast<std::streamsize>(block.size()));
    // Closing flushes the filler before the response is sent, so about 1 MiB is left when the 8
    // MiB body starts to arrive.
    fill.close();
    c.send(media_response(bytes));
  };
  EXPECT_EQ(code_of(transfer(input(bytes.size()))), "archive-download-space-exhausted");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

TEST(DownloadTransferDisk, AFullDiskEndsWithItsCodeAndLeavesNothing) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user namespaces are refused on this machine: the full-disk case needs a private tmpfs";
  }
  // The test binary starts itself again with a filter for the test above, which skips itself
  // unless the environment variable is set.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  database::testing::ScratchDirectory mount_point;
  // 280 MiB: room for the 256 MiB reserve and the 8 MiB file when the check runs.
  const std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=280m none " + mount_point.path().string() +
                              " && ZORVEX_FULL_DISK_DIR=" + mount_point.path().string() + " exec " + self +
                              " --gtest_filter=DownloadTransfer.DiskFullInsidePrivateTmpfs' > " +
                              (mount_point.path() / "log").string() + " 2>&1";
  const int status = std::system(command.c_str());
  // The redirection stands outside the quoted part, so the outer shell opens the log before the
  // tmpfs is mounted. It therefore lies in the real directory and can still be read once the
  // namespace is gone.
  std::ifstream log(mount_point.path() / "log");
  const std::string output(std::istreambuf_iterator<char>(log), {});
  EXPECT_EQ(status, 0) << output;
  // A skipped test also exits with 0, so the status alone would not prove that the full-disk case
  // ran; the line with one passed test does.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvex::archives
