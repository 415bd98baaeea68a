// The LAN share server driven over loopback with real TLS clients: the start's refusals, the
// fixed replies, hostile requests each with its exact answer (and a good request answered after
// them), pairing and the state poll, the gates, and the stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <brotli/encode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "discovery/test_http_server.h"
#include "sharing/casting/cast_relay_test_support.h"
#include "sharing/lan/hls_manifest_rewriter.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_routes.h"
#include "sharing/lan/lan_sharing.h"
#include "sharing/lan/lan_state.h"

namespace zorvex::sharing::lan {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A certificate for 127.0.0.1 and ::1, made with the openssl command for this test run.
struct Identity {
  // Named after the process id so that test runs side by side do not share files.
  fs::path dir;
  fs::path cert;
  fs::path key;
  Identity() {
    dir = fs::temp_directory_path() / ("lan-server-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    // The key is left without a passphrase so that nothing has to prompt for one. The certificate
    // signs itself and serves the clients as their trusted root. The address entries are there for
    // clients such as curl that also compare the address with the certificate.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,IP:::1 -keyout " +
                                key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // Throws so that the suite fails here, instead of each start failing later on files that do
    // not exist.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }
  // Also removes what the tests put in this directory: the second key pair and curl's output
  // files.
  ~Identity() { fs::remove_all(dir); }
};

// A small asset table as the build makes it: Brotli-compressed files under their keys. It also
// holds the application's own start page, which the share server must never answer.
struct FakeAssets {
  // Keeps the plain text beside its compressed form: the server is given the compressed bytes, and
  // the tests compare replies with the text.
  struct File {
    std::string key;
    std::string text;
    std::vector<std::uint8_t> brotli;
  };
  std::vector<File> files;
  std::vector<shell::EmbeddedAsset> table;
  FakeAssets() {
    // The order is relied on: one test builds a shorter table from entries 1 and 3, the viewer
    // page and its style sheet.
    files = {{"/index.html", "<!doctype html><title>the application window</title>", {}},
             {"/lan/index.html", "<!doctype html><html lang=\"en\"><title>Zorvex</title><script src=\"/viewer.js\"></script>", {}},
             {"/lan/viewer.js", "document.title = 'viewer';\n", {}},
             {"/lan/viewer.css", "body { background: #101219; }\n", {}},
             {"/lan/hls.js", std::string(5000, 'h') + "\n", {}}};
    for (auto& file : files) {
      // The size starts as the worst case for the buffer. The encoder overwrites it with the real
      // length, and the buffer is then cut to that.
      std::size_t size = BrotliEncoderMaxCompressedSize(file.text.size());
      file.brotli.resize(size);
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.text.size(),
                                 reinterpret_cast<const std::uint8_t*>(file.text.data()), &size, file.brotli.data())) {
        throw std::runtime_error("brotli compression failed");
      }
      file.brotli.resize(size);
    }
    // A separate loop, run when no file's buffer changes any more. The last field is the length of
    // the text before compression.
    for (const auto& file : files) table.push_back({file.key, file.brotli, file.text.size()});
  }
  const std::string& text(std::string_view key) const {
    // The key must be one of the listed files, because the search result is used without a test
    // for a miss.
    return std::ranges::find(files, key, &File::key)->text;
  }
};

// Compressed once, on first use, and kept until the process ends, so it outlives every server that
// the fixtures start.
const FakeAssets& fake_assets() {
  static const FakeAssets assets;
  return assets;
}

// What a client saw of one exchange. The status stays 0 when the connection ended without a
// complete head.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool closed_without_reply = false;
  std::string error() const {
    // Throws when the body is not JSON, so callers that may meet an empty reply check the status
    // first.
    const auto value = boost::json::parse(body);
    return std::string(value.at("error").as_string());
  }
  std::string header(const std::string& name) const {
    // The pattern needs a line break on both sides of the header, which is why exchange() leaves
    // the last one in the head. The name goes into the pattern unescaped; letters and hyphens are
    // fine. A header that is absent and one with an empty value both come back as an empty string.
    const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch match;
    return std::regex_search(head, match, line) ? match[1].str() : std::string();
  }
};

// Each test gets its own thread pools and manager, so a run, its viewers and its invitations do
// not carry over. The key pair is shared by the suite. A typical test calls start_loopback(),
// pairs with pair_viewer() and then sends raw requests through exchange().
class LanServerTest : public ::testing::Test {
 protected:
  // Made once per suite because each pair costs a run of openssl. A derived fixture forms its own
  // suite and makes its own pair.
  static inline std::unique_ptr<Identity> identity;
  static void SetUpTestSuite() { identity = std::make_unique<Identity>(); }
  static void TearDownTestSuite() { identity.reset(); }

  asio::thread_pool io{2};
  asio::thread_pool blocking{1};
  asio::thread_pool network{6};
  // Tests that publish plain http addresses set this before the start, since the run takes its
  // value from the start arguments.
  bool allow_http = false;
  std::shared_ptr<LanManager> manager = std::make_shared<LanManager>();
  std::uint16_t port = 0;
  std::string origin;
  std::string secret;
  // A test may point this at another table before it starts the server.
  std::span<const shell::EmbeddedAsset> assets = fake_assets().table;

  ~LanServerTest() override {
    // The stop must come before the joins: a running accept loop is outstanding work, and the join
    // of its pool would wait for it forever.
    run(stop_lan_server(manager));
    io.join();
    blocking.join();
    network.join();
  }

  // Runs a coroutine on the server's pool and blocks the calling thread until its result is there;
  // an exception inside it is thrown again here. Meant for the test's own threads, since a pool
  // thread would block itself.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  Result<LanStarted> start(const std::string& address, std::uint16_t on_port = 0, std::string cert = {}) {
    // Only the certificate path can be replaced and the key stays the fixture's, so passing
    // another certificate makes a pair that does not match. Port 0 lets the system pick a free
    // port.
    LanStartArguments arguments{address, on_port, cert.empty() ? identity->cert.string() : cert,
                                identity->key.string(), allow_http, assets};
    return run(start_lan_server(manager, arguments,
                                LanExecutors{io.get_executor(), blocking.get_executor(), network.get_executor()}, {}));
  }

  void start_loopback() {
    auto started = start("127.0.0.1");
    ASSERT_TRUE(started.has_value()) << started.error().code;
    origin = started->address;
    secret = started->pairing_secret;
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  }

  // One exchange over TLS: the bytes are sent as given (in pieces with pauses when asked), the
  // reply is read until the server closes.
  Reply exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
    // The client uses blocking calls throughout, so its context is never run and the test thread
    // does all the work.
    asio::io_context client;
    ssl::context tls(ssl::context::tls_client);
    // The server's certificate signs itself, so trusting the file itself is what lets the
    // verification succeed.
    tls.load_verify_file(identity->cert.string());
    tls.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(client, tls);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    Reply reply;
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::client, error);
    if (error) {
      reply.closed_without_reply = true;
      return reply;
    }
    for (const auto& piece : pieces) {
      // Write errors are left unchecked on purpose: the server may refuse and close while pieces
      // are still being sent, and its answer is still worth reading.
      asio::write(stream, asio::buffer(piece), error);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    std::string all;
    std::array<char, 4096> buffer{};
    while (true) {
      const auto got = stream.read_some(asio::buffer(buffer), error);
      // Appended before the error is looked at, so bytes delivered together with the end are kept.
      // A clean close and a cut connection both end the loop, so a streamed reply that was cut
      // short still yields its head and partial body.
      all.append(buffer.data(), got);
      if (error) break;
    }
    const auto blank = all.find("\r\n\r\n");
    if (blank == std::string::npos) {
      reply.closed_without_reply = true;
      return reply;
    }
    // Two characters past the start of the blank line keeps the line break that ends the last
    // header, which Reply::header() needs to match that header.
    reply.head = all.substr(0, blank + 2);
    reply.body = all.substr(blank + 4);
    // In "HTTP/1.1 200 OK" the code occupies characters 9 to 11.
    reply.status = std::stoi(all.substr(9, 3));
    return reply;
  }
  Reply request(const std::string& bytes) { return exchange({bytes}); }

  // Builds a request that passes the origin check, with the length computed from the body. Each
  // header given in the extra argument must bring its own line break.
  std::string post(const std::string& target, const std::string& body, const std::string& extra = {}) {
    return "POST " + target + " HTTP/1.1\r\nOrigin: " + origin + "\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Pairs with the current invitation; the cookie token (and the viewer id in `viewer_id`).
  std::string pair_viewer(const std::string& role = "viewer", std::string* viewer_id = nullptr) {
    // Spends the invitation held in the fixture's secret member, so a second call needs a new
    // invitation stored there first.
    const auto reply = request(post("/pair", R"({"secret":")" + secret + R"("})"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Matches the whole header, so a lost or added cookie attribute fails the pairing in every
    // test that uses this helper.
    const std::regex cookie("vyt_viewer=([0-9a-f]{64}); Secure; HttpOnly; SameSite=Strict; Path=/");
    std::smatch match;
    const auto set_cookie = reply.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(set_cookie, match, cookie)) << set_cookie;
    const auto json = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(json.at("role").as_string(), role);
    if (viewer_id) *viewer_id = std::string(json.at("viewerId").as_string());
    EXPECT_EQ(json.at("leaseMilliseconds").as_int64(), 30000);
    // The viewer id is shown to the host and used for revoking, so it must not be the cookie token
    // that grants access.
    EXPECT_NE(std::string(json.at("viewerId").as_string()), match[1].str());
    return match[1].str();
  }
};

TEST_F(LanServerTest, StartRefusesWhatItMustInTheDocumentedOrder) {
  // The address is parsed before any file is read; the files are read before the address rule.
  EXPECT_EQ(start("localhost", 0, "/nowhere/cert.pem").error().code, "lan-bind-address-invalid");
  // A leading blank is not trimmed away; the address parser refuses the text as it stands.
  EXPECT_EQ(start(" 10.0.0.1").error().code, "lan-bind-address-invalid");
  // Both the address and the file are bad here. The file's code comes back, which shows that the
  // files are read before the address rule is applied.
  EXPECT_EQ(start("8.8.8.8", 0, "/nowhere/cert.pem").error().code, "tls-identity-unreadable");
  // Covers the unspecified addresses of both families, link-local and public ones. The unique
  // local address fd00::1 is refused as well, so on IPv6 not every non-public range is accepted.
  for (const char* refused : {"0.0.0.0", "169.254.1.1", "8.8.8.8", "fe80::1", "fd00::1", "::"}) {
    EXPECT_EQ(start(refused).error().code, "lan-interface-must-be-explicit-private-address") << refused;
  }
  // A key that does not belong to the certificate.
  const auto other = identity->dir / "other";
  fs::create_directories(other);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=x "
                         "-keyout " + (other / "k.pem").string() + " -out " + (other / "c.pem").string() +
                         " >/dev/null 2>&1").c_str()),
            0);
  // The certificate comes from the second pair and the key from the fixture's, and each file is
  // valid alone, so only comparing the two can refuse the start.
  EXPECT_EQ(start("127.0.0.1", 0, (other / "c.pem").string()).error().code, "lan-certificate-invalid");

  start_loopback();
  EXPECT_TRUE(std::regex_match(origin, std::regex(R"(https://127\.0\.0\.1:\d+)"))) << origin;
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(start("127.0.0.1").error().code, "lan-already-running");
  // The port is taken by the run: a second manager cannot bind it.
  auto second = std::make_shared<LanManager>();
  // A fresh manager has no run of its own, so the start gets past the running check and fails at
  // the bind. The two-member executors also show that the network one may be left out.
  LanStartArguments same{"127.0.0.1", port, identity->cert.string(), identity->key.string(), false};
  EXPECT_EQ(run(start_lan_server(second, same, LanExecutors{io.get_executor(), blocking.get_executor()}, {})).error().code,
            "lan-bind-failed");
}

TEST_F(LanServerTest, IPv6LoopbackRunsAndStopsAndANewRunDrawsANewSecret) {
  auto started = start("::1");
  ASSERT_TRUE(started.has_value()) << started.error().code;
  EXPECT_TRUE(started->address.starts_with("https://[::1]:")) << started->address;
  const auto began = MonoClock::now();
  // This stop ends the run but leaves the manager usable, as the second start below shows.
  // stop_lan_server(), used by the destructor, closes the manager for good.
  EXPECT_EQ(run(stop_server_run(manager)), std::nullopt);
  // Well below the server's five-second limits, so the stop cannot have been waiting for one of
  // them to expire.
  EXPECT_LT(MonoClock::now() - began, 2s);
  EXPECT_EQ(run(stop_server_run(manager)), std::nullopt);  // nothing runs
  start_loopback();
  EXPECT_NE(secret, started->pairing_secret);
}

TEST_F(LanServerTest, ViewerFilesAndRefusalsCarryTheFixedHeaders) {
  start_loopback();
  const struct {
    std::string path;
    std::string key;
    std::string type;
  } files[] = {{"/", "/lan/index.html", "text/html; charset=utf-8"},
               {"/viewer.js", "/lan/viewer.js", "text/javascript; charset=utf-8"},
               {"/hls.js", "/lan/hls.js", "text/javascript; charset=utf-8"},
               {"/viewer.css", "/lan/viewer.css", "text/css; charset=utf-8"}};
  std::vector<Reply> replies;
  for (const auto& file : files) {
    const auto reply = request("GET " + file.path + " HTTP/1.1\r\n\r\n");  // no Host, no cookie needed
    EXPECT_EQ(reply.status, 200) << file.path;
    // The table holds compressed bytes and the client names no accepted encoding, so the body must
    // arrive as plain text.
    EXPECT_EQ(reply.body, fake_assets().text(file.key)) << file.path;
    EXPECT_EQ(reply.header("Content-Type"), file.type) << file.path;
    EXPECT_EQ(reply.header("Content-Security-Policy"), std::string(kServedTextPolicy)) << file.path;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << file.path;
    replies.push_back(reply);
  }
  // The table's other files are not the server's: not the application's page, not the keys.
  for (const std::string path : {"/index.html", "/lan/viewer.js"}) {
    // Both keys exist in the table, so a server that looked up the request path directly would
    // hand them out.
    EXPECT_EQ(request("GET " + path + " HTTP/1.1\r\n\r\n").error(), "viewer-unauthorized") << path;
  }
  EXPECT_EQ(request(post("/viewer.js", "{}")).error(), "viewer-unauthorized");  // only GET serves them
  // A refusal joins the collected replies so that the loop below checks the fixed headers on it as
  // well as on the files.
  replies.push_back(request("GET /favicon.ico HTTP/1.1\r\n\r\n"));
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(LanServerTest, AViewerFileMissingFromTheTableIsNotAdmitted) {
  // Entries 1 and 3 are the page and the style sheet, which leaves the script out.
  const std::vector<shell::EmbeddedAsset> without_script = {fake_assets().table[1], fake_assets().table[3]};
  assets = without_script;
  start_loopback();
  EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status, 200);
  const auto missing = request("GET /viewer.js HTTP/1.1\r\n\r\n");
  // Still 404 without a cookie: the path is one of the public viewer paths, so it is the lookup
  // that fails and not the authorization.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "resource-not-admitted");
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
}

TEST_F(LanServerTest, HostileRequestsGetTheirExactAnswersAndTheServerKeepsServing) {
  start_loopback();
  // Well formed, 64 hexadecimal characters, but never issued. The media cases carry it to show
  // that the path is judged before the token.
  const std::string forged = "vyt_viewer=" + std::string(64, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string code;
  };
  // Each case has one exact answer. In the http origin case the text after the first five
  // characters of the origin, "://" and the host, is joined to "http", so only the scheme differs
  // from the right value. The pipelining case sends both requests in one write, so the surplus
  // bytes must refuse the first one too.
  const std::vector<Case> cases = {
      {"oversized request line", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", 400, "request-refused"},
      {"oversized header block", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 400, "request-refused"},
      {"oversized body", post("/pair", std::string(2049, 'x')), 400, "request-refused"},
      {"pipelining", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, "request-refused"},
      {"traversal", "GET /media/1/../../etc/passwd HTTP/1.1\r\nCookie: " + forged + "\r\n\r\n", 404, "resource-not-admitted"},
      {"foreign media path", "GET /media/1/" + std::string(63, 'a') + " HTTP/1.1\r\nCookie: " + forged + "\r\n\r\n", 404,
       "resource-not-admitted"},
      {"no cookie on state", post("/state", R"({"paused":false})"), 401, "viewer-unauthorized"},
      {"forged cookie on state", post("/state", R"({"paused":false})", "Cookie: " + forged + "\r\n"), 401,
       "viewer-unauthorized"},
      {"no cookie on channels", "GET /channels HTTP/1.1\r\n\r\n", 401, "viewer-unauthorized"},
      {"pair without origin", "POST /pair HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 403, "origin-refused"},
      {"pair with http origin",
       "POST /pair HTTP/1.1\r\nOrigin: http" + origin.substr(5) + "\r\nContent-Length: 2\r\n\r\n{}", 403, "origin-refused"},
      {"wrong invitation", post("/pair", R"({"secret":")" + std::string(64, 'b') + R"("})"), 403, "pairing-refused"},
      {"pair body with extra key", post("/pair", R"({"secret":")" + secret + R"(","x":1})"), 400, "pair-body-invalid"},
      {"post elsewhere", post("/media/1/x", "", "Cookie: " + forged + "\r\n"), 403, "view-only-access"},
  };
  for (const auto& c : cases) {
    const auto reply = request(c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.name;
    // Without a reply the body is empty and error() would throw, which would hide the name of the
    // case that failed.
    if (reply.status != 0) {
      EXPECT_EQ(reply.error(), c.code) << c.name;
    }
  }
  // The wrong code and the bad body did not spend the invitation: it still pairs once.
  const auto cookie = pair_viewer();
  // The same secret that just paired is refused the second time with the code of a wrong one, so
  // the answer does not tell a spent invitation from a false one.
  const auto reused = request(post("/pair", R"({"secret":")" + secret + R"("})"));
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.error(), "pairing-refused");

  const auto state = request(post("/state", R"({"paused":false})", "Cookie: vyt_viewer=" + cookie + "\r\n"));
  EXPECT_EQ(state.status, 200);
  // Nothing has been published, so both members are present and null instead of being left out.
  EXPECT_EQ(state.body, R"({"revision":null,"mediaPath":null})");
  // An upper-case copy of a real token is not that token.
  std::string upper = cookie;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token that happens to consist of digits alone is unchanged by the conversion and would
  // rightly be accepted.
  if (upper != cookie) {
    EXPECT_EQ(request(post("/state", R"({"paused":false})", "Cookie: vyt_viewer=" + upper + "\r\n")).status, 401);
  }
  const auto channels = request("GET /channels HTTP/1.1\r\nCookie: vyt_viewer=" + cookie + "\r\n\r\n");
  // The viewer is known but lacks the role, hence 403; the same request without a cookie got 401
  // above.
  EXPECT_EQ(channels.status, 403);
  EXPECT_EQ(channels.error(), "view-only-access");
  const auto bad_state = request(post("/state", R"({"paused":1})", "Cookie: vyt_viewer=" + cookie + "\r\n"));
  EXPECT_EQ(bad_state.error(), "state-body-invalid");
  const auto unknown = request("GET /favicon.ico HTTP/1.1\r\nCookie: vyt_viewer=" + cookie + "\r\n\r\n");
  // With a valid cookie an unknown path is 404, while without one such a path is answered as
  // unauthorized. Strangers do not learn which paths exist.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "resource-not-admitted");
  EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status, 200);
}

// Bodies that break the readers' rules get the body codes of their routes, and leave what is
// stored as it was: the invitation still pairs, the controller's sequence is not spent.
TEST_F(LanServerTest, HostileBodiesGetTheirRoutesCodesAndSpendNothing) {
  start_loopback();
  // Balanced brackets, 128 levels deep: correct JSON by its grammar, so only a limit on nesting
  // can refuse it.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  // The deep, duplicate-key and array cases contain the current secret, so only the shape of the
  // body can be the reason for refusing them. The byte FF cannot occur in valid UTF-8.
  const std::vector<Case> pairing = {
      {"/pair", R"({"secret":")" + secret + R"(","x":)" + deep + "}", 400, "pair-body-invalid"},
      {"/pair", "{\"secret\":\"" + secret + "\xFF\"}", 400, "pair-body-invalid"},
      {"/pair", R"({"secret":")" + secret + R"(","secret":")" + secret + R"("})", 400, "pair-body-invalid"},
      {"/pair", R"({"secret":1})", 400, "pair-body-invalid"},
      {"/pair", R"([")" + secret + R"("])", 400, "pair-body-invalid"},
  };
  for (const auto& c : pairing) {
    const auto reply = request(post(c.target, c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.error(), c.code) << c.body;
  }
  // Pairing succeeds with the very secret used in the refused bodies, which proves that none of
  // them spent it.
  const auto viewer = pair_viewer();
  secret = *run(lan_invite(manager, *controller_grant({"x"}, {})));
  const auto controller = "Cookie: vyt_viewer=" + pair_viewer("controller") + "\r\n";
  // Left without its closing brace so that the cases can append further members to an otherwise
  // acceptable command.
  const std::string next = R"({"sequence":1,"revision":0,"action":"next")";
  // The state cases break the type, the member set or the uniqueness of a key. The bytes C3 28 are
  // a two-byte UTF-8 lead followed by a character that cannot continue it. The last body is too
  // large and is refused by the request reader, so its code is not the control route's.
  const std::vector<Case> polling = {
      {"/state", R"({"paused":false,"x":1})", 400, "state-body-invalid"},
      {"/state", R"({"paused":"false"})", 400, "state-body-invalid"},
      {"/state", R"({"paused":false,"paused":true})", 400, "state-body-invalid"},
      {"/state", R"([false])", 400, "state-body-invalid"},
      {"/control", next + R"(,"x":)" + deep + "}", 400, "control-body-invalid"},
      {"/control", next + ",\"x\":\"\xC3\x28\"}", 400, "control-body-invalid"},
      {"/control", next + R"(,"x":1,"x":2})", 400, "control-body-invalid"},
      {"/control", R"({"sequence":"1","revision":0,"action":"next"})", 400, "control-body-invalid"},
      {"/control", R"([1,0,"next",null,null,null])", 400, "control-body-invalid"},
      {"/control", next + R"(,"x":")" + std::string(2048, 'x') + R"("})", 400, "request-refused"},
  };
  for (const auto& c : polling) {
    const auto reply = request(post(c.target, c.body, controller));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.error(), c.code) << c.body;
  }
  // Sequence 1 was never accepted: a stale revision is what refuses it now, not a replay.
  const auto stale = request(post("/control", R"({"sequence":1,"revision":9,"action":"next"})", controller));
  EXPECT_EQ(stale.error(), "control-revision-obsolete");
  EXPECT_EQ(request(post("/state", R"({"paused":false})", "Cookie: vyt_viewer=" + viewer + "\r\n")).status, 200);
}

TEST_F(LanServerTest, InvitationsMakeViewersOrControllersAndRevokingDisconnects) {
  // Before any start there is no run to invite to, and the call says so instead of waiting.
  EXPECT_EQ(run(lan_invite(manager, std::nullopt)).error().code, "lan-not-running");
  start_loopback();
  // Two invitations in a row: only the second pairs.
  const auto first = *run(lan_invite(manager, std::nullopt));
  // Grants two channels but names only one. The unnamed x is listed by its position as "Channel 1"
  // below, so its id is not passed off as a name.
  secret = *run(lan_invite(manager, *controller_grant({"x", "y"}, {{"y", "News"}})));
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  const auto stale = request(post("/pair", R"({"secret":")" + first + R"("})"));
  // Only the newest invitation counts: the second one replaced the first before anyone had used
  // it.
  EXPECT_EQ(stale.status, 403);
  std::string controller_id;
  const auto controller = pair_viewer("controller", &controller_id);
  const auto channels = request("GET /channels HTTP/1.1\r\nCookie: vyt_viewer=" + controller + "\r\n\r\n");
  EXPECT_EQ(channels.status, 200);
  EXPECT_EQ(channels.body, R"([{"id":"x","name":"Channel 1"},{"id":"y","name":"News"}])");

  // The controller invitation was taken: the next pairing is a viewer.
  secret = *run(lan_invite(manager, std::nullopt));
  std::string viewer_id;
  const auto viewer = pair_viewer("viewer", &viewer_id);
  auto ids = *run(lan_viewers(manager));
  // Both lists are sorted, so the test does not depend on the order in which viewers are listed.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{controller_id, viewer_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  ASSERT_TRUE(run(lan_revoke(manager, controller_id)).has_value());
  // Revoking an unknown id succeeds, so the host may revoke a viewer that has already gone.
  ASSERT_TRUE(run(lan_revoke(manager, std::string(64, 'f'))).has_value());  // names no viewer
  // The revoked token now gets 401, as if it had never been issued, and not the 403 of a known
  // viewer without the right.
  EXPECT_EQ(request("GET /channels HTTP/1.1\r\nCookie: vyt_viewer=" + controller + "\r\n\r\n").status, 401);
  EXPECT_EQ(request(post("/state", R"({"paused":false})", "Cookie: vyt_viewer=" + controller + "\r\n")).status, 401);
  EXPECT_EQ(request(post("/state", R"({"paused":false})", "Cookie: vyt_viewer=" + viewer + "\r\n")).status, 200);
  EXPECT_EQ(*run(lan_viewers(manager)), std::vector<std::string>{viewer_id});
}

TEST_F(LanServerTest, AControllersCommandIsCheckedQueuedAndAnsweredWithTheHostsOutcome) {
  start_loopback();
  const auto viewer = pair_viewer();
  secret = *run(lan_invite(manager, *controller_grant({"x", "y"}, {})));
  const auto controller = pair_viewer("controller");
  const auto as_controller = "Cookie: vyt_viewer=" + controller + "\r\n";
  auto control = [&](const std::string& body, const std::string& who) { return request(post("/control", body, who)); };

  // The body is a well-formed command, so the refusal rests on the viewer role alone.
  const auto view_only = control(R"({"sequence":1,"revision":0,"action":"pause"})", "Cookie: vyt_viewer=" + viewer + "\r\n");
  EXPECT_EQ(view_only.status, 403);
  EXPECT_EQ(view_only.error(), "view-only-access");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // None of these may spend sequence 1, because the command that is queued below uses it. Sequence
  // 0 already counts as replayed, so the first usable number is 1. Channel z is refused because
  // the grant lists x and y, and 1.5 because the volume is out of range.
  for (const auto& c : std::vector<Case>{
           {R"({"sequence":1,"revision":0})", 400, "control-body-invalid"},
           {R"({"sequence":1,"sequence":2,"revision":0,"action":"pause"})", 400, "control-body-invalid"},
           {R"({"sequence":-1,"revision":0,"action":"pause"})", 400, "control-body-invalid"},
           {R"({"sequence":1,"revision":0,"action":"select","channelId":""})", 400, "control-payload-invalid"},
           {R"({"sequence":1,"revision":0,"action":"select","channelId":")" + std::string(257, 'x') + R"("})", 400,
            "control-payload-invalid"},
           {R"({"sequence":1,"revision":0,"action":"select","channelId":"x","muted":true})", 400, "control-payload-invalid"},
           {R"({"sequence":1,"revision":0,"action":"volume","volume":1.5})", 400, "control-payload-invalid"},
           {R"({"sequence":0,"revision":0,"action":"pause"})", 409, "control-sequence-replayed"},
           {R"({"sequence":1,"revision":3,"action":"pause"})", 409, "control-revision-obsolete"},
           {R"({"sequence":1,"revision":0,"action":"select","channelId":"z"})", 403, "control-channel-out-of-scope"},
       }) {
    const auto reply = control(c.body, as_controller);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.error(), c.code) << c.body;
  }

  // Nobody takes the command: it is queued, and after 3 s the controller hears it was not confirmed.
  auto state = (**manager->server.lock())->state;
  const auto began = MonoClock::now();
  // An unknown member is tolerated in a control body, unlike in the pairing and state bodies,
  // where an extra key is refused.
  const auto unconfirmed = control(R"({"sequence":1,"revision":0,"action":"next","extra":{"a":[1]}})", as_controller);
  // The server waits 3 s for the host; the bound leaves 100 ms for timer and clock differences.
  EXPECT_GE(MonoClock::now() - began, 2900ms);
  EXPECT_EQ(unconfirmed.status, 409);
  EXPECT_EQ(unconfirmed.error(), "control-application-unconfirmed");
  // The unconfirmed command is still queued. Taking it out here also keeps the simulated host
  // below from receiving it instead of sequence 2.
  const auto queued = state->control_queue.try_pop();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->action, "next");
  // The command carries the channels granted to its sender, so the host can judge it without
  // asking about the viewer again.
  EXPECT_EQ(queued->allowed_channel_ids, (std::vector<std::string>{"x", "y"}));
  // Sequence 1 was accepted although nobody confirmed it, so it is spent and a repeat is a replay.
  EXPECT_EQ(control(R"({"sequence":1,"revision":0,"action":"pause"})", as_controller).error(), "control-sequence-replayed");

  // Nothing queued: the host's poll answers null within about 250 ms.
  const auto polled = MonoClock::now();
  EXPECT_FALSE(run(lan_next_control(manager))->has_value());
  EXPECT_LT(MonoClock::now() - polled, 600ms);

  // The host takes the next one, checks it and applies it: the controller hears so.
  std::string acknowledged;
  bool second_acknowledgement = true;
  // The request below blocks until the host answers, so the host has to run on a second thread.
  std::thread host([&] {
    // An empty poll takes about 250 ms, so 40 turns give the host roughly 10 s, more than the 3 s
    // the request waits.
    for (int i = 0; i < 40 && acknowledged.empty(); ++i) {
      auto command = *run(lan_next_control(manager));
      if (!command) continue;
      // The text for the host holds the members that were sent and the command id. Members that
      // the controller left out do not appear, nor does the list of granted channels.
      EXPECT_EQ(write_remote_control_json(command),
                R"({"commandId":")" + command->command_id + R"(","sequence":2,"revision":0,"action":"select","channelId":"y"})");
      EXPECT_TRUE(run(lan_control_active(manager, command->command_id)));
      EXPECT_TRUE(run(lan_control_allows(manager, command->command_id, "y")));
      // The scope is tested per channel while the command is active: z was not granted, so it is
      // refused even for a live command.
      EXPECT_FALSE(run(lan_control_allows(manager, command->command_id, "z")));
      EXPECT_TRUE(*run(lan_acknowledge_control(manager, command->command_id, true)));
      // The first acknowledgement settles the command, so a repeated one reports false and changes
      // nothing.
      second_acknowledgement = *run(lan_acknowledge_control(manager, command->command_id, true));
      acknowledged = command->command_id;
    }
  });
  const auto applied = control(R"({"sequence":2,"revision":0,"action":"select","channelId":"y"})", as_controller);
  host.join();
  EXPECT_FALSE(second_acknowledgement);
  EXPECT_EQ(applied.status, 200);
  const auto json = boost::json::parse(applied.body).as_object();
  EXPECT_EQ(json.at("applied").as_bool(), true);
  // The id in the controller's reply is the one the host saw, which ties the answer to this
  // command and not to an earlier one.
  EXPECT_EQ(std::string(json.at("commandId").as_string()), acknowledged);

  // A command the host refuses: the controller hears it was not applied.
  std::thread refusing([&] {
    for (int i = 0; i < 40; ++i) {
      if (auto command = *run(lan_next_control(manager))) {
        // Acknowledging with false returns false, because the command was not applied.
        EXPECT_FALSE(*run(lan_acknowledge_control(manager, command->command_id, false)));
        return;
      }
    }
  });
  // A refusal by the host and its silence give the controller the same code.
  EXPECT_EQ(control(R"({"sequence":3,"revision":0,"action":"mute","muted":true})", as_controller).error(),
            "control-application-unconfirmed");
  refusing.join();

  // A selection change the command caused keeps it active while the host confirms it.
  bool stayed_active = false;
  std::thread switching([&] {
    for (int i = 0; i < 40; ++i) {
      if (auto command = *run(lan_next_control(manager))) {
        // Passing the command id marks the selection change as caused by this command. The host
        // still has to acknowledge afterwards, so the command must survive its own change.
        ASSERT_TRUE(run(lan_selection_changed(manager, 7, command->command_id, false)).has_value());
        stayed_active = run(lan_control_active(manager, command->command_id));
        EXPECT_TRUE(*run(lan_acknowledge_control(manager, command->command_id, true)));
        return;
      }
    }
  });
  EXPECT_EQ(control(R"({"sequence":4,"revision":0,"action":"select","channelId":"x"})", as_controller).status, 200);
  switching.join();
  EXPECT_TRUE(stayed_active);
  EXPECT_FALSE(run(lan_control_active(manager, std::string(64, 'a'))));
  // After the stop the host's calls report that nothing runs, so a polling loop gets an error and
  // not an endless null.
  EXPECT_EQ(run(stop_server_run(manager)), std::nullopt);
  EXPECT_EQ(run(lan_next_control(manager)).error().code, "lan-not-running");
  EXPECT_EQ(run(lan_acknowledge_control(manager, std::string(64, 'a'), true)).error().code, "lan-not-running");
}

TEST_F(LanServerTest, PublicationsReachViewersAndSelectionChangesWithdrawThem) {
  start_loopback();
  const auto cookie = pair_viewer();
  const auto as_viewer = "Cookie: vyt_viewer=" + cookie + "\r\n";
  // The fixture leaves plain http off by default, so the scheme alone refuses this address.
  EXPECT_EQ(run(lan_publish(manager, "http://stream.example/live.m3u8", std::nullopt)).error().code,
            "lan-upstream-http-denied");
  EXPECT_EQ(run(lan_publish(manager, "https://user:pw@stream.example/live.m3u8", std::nullopt)).error().code,
            "upstream-url-refused");
  // The prefix has 23 characters, so the whole address is 8193 characters long. It is otherwise
  // valid, which leaves its length as the reason.
  EXPECT_EQ(run(lan_publish(manager, "https://stream.example/" + std::string(8170, 'a'), std::nullopt)).error().code,
            "lan-publication-invalid");
  EXPECT_EQ(run(lan_publish(manager, "not a url", std::nullopt)).error().code, "lan-publication-invalid");

  const auto first = *run(lan_publish(manager, "https://stream.example/live.m3u8", std::nullopt));
  // Generation 0 is accepted because no selection change has been reported yet. Publishing the
  // same address again still makes a new revision.
  const auto second = *run(lan_publish(manager, "https://stream.example/live.m3u8", 0));
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(second.revision, 2u);
  const auto polled = request(post("/state", R"({"paused":false})", as_viewer));
  EXPECT_EQ(polled.body, R"({"revision":2,"mediaPath":"/media/2/)" + second.media_id + R"("})");
  // The old revision's path is no longer admitted.
  const auto stale = request("GET /media/1/" + first.media_id + " HTTP/1.1\r\n" + as_viewer + "\r\n");
  // The viewer is valid and the path was once right, but revision 2 has replaced it. The answer is
  // 401 with a code for the resource, not for the viewer.
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.error(), "resource-unauthorized");
  // A paused viewer may fetch nothing.
  ASSERT_EQ(request(post("/state", R"({"paused":true})", as_viewer)).status, 200);
  EXPECT_EQ(request("GET /media/2/" + second.media_id + " HTTP/1.1\r\n" + as_viewer + "\r\n").error(),
            "resource-unauthorized");

  // This is 2 to the power 53, one past the largest integer up to which a JavaScript number is
  // exact, and so the first value refused.
  EXPECT_EQ(run(lan_selection_changed(manager, 9007199254740992u, std::nullopt, false)).error().code,
            "lan-host-generation-invalid");
  // The last argument keeps the current publication across the change, so revision 2 stays in
  // force under generation 1.
  const auto preserved = *run(lan_selection_changed(manager, 1, std::nullopt, true));
  EXPECT_EQ(preserved.publication_revision, 2u);
  const auto changed = *run(lan_selection_changed(manager, 2, std::nullopt, false));
  // Revision 0 stands for no publication, which works because the first real one is numbered 1.
  EXPECT_EQ(changed.publication_revision, 0u);
  EXPECT_EQ(run(lan_selection_changed(manager, 2, std::nullopt, false))->publication_revision, 0u);  // same: no change
  // Generations may repeat but not go back; with 2 stored, 1 is obsolete.
  EXPECT_EQ(run(lan_selection_changed(manager, 1, std::nullopt, false)).error().code, "lan-obsolete-host-generation");
  // Names a command that does not exist. The refusal leaves the generation at 2, as the last
  // publication of this test shows by succeeding with 2.
  EXPECT_EQ(run(lan_selection_changed(manager, 3, std::string(64, 'a'), false)).error().code, "control-command-inactive");
  EXPECT_EQ(run(lan_publish(manager, "https://stream.example/live.m3u8", 1)).error().code, "lan-obsolete-host-generation");
  EXPECT_EQ(request(post("/state", R"({"paused":false})", as_viewer)).body, R"({"revision":null,"mediaPath":null})");
  EXPECT_EQ(run(lan_publish(manager, "https://stream.example/live.m3u8", 2))->revision, 3u);  // the sequence goes on
}

TEST_F(LanServerTest, ASlowHeaderTrickleIsRefusedAtItsDeadline) {
  start_loopback();
  const auto began = MonoClock::now();
  std::vector<std::string> trickle;
  // No piece ends the header block with a blank line, so the request stays incomplete however long
  // the server reads.
  for (int i = 0; i < 14; ++i) trickle.push_back(i == 0 ? "GET / HTTP/1.1\r\n" : "X-A: 1\r\n");
  const auto reply = exchange(trickle, 500ms);  // 7 s of headers, one line every 500 ms
  const auto waited = MonoClock::now() - began;
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.error(), "request-refused");
  EXPECT_GE(waited, 5s);
  // The client starts reading after its last pause, so about 7 s pass here although the server
  // gives up after 5 s. A limit restarted by every line would run out only about 5 s after the
  // last one and miss this bound.
  EXPECT_LT(waited, 8s);
  EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(LanServerTest, ConnectionsBeyondTheGateAreClosedWithoutAReply) {
  start_loopback();
  asio::io_context client;
  std::vector<tcp::socket> held;
  // Plain TCP connections that never begin a handshake are enough to fill the gate. Four of them
  // hold the authentication permits and the other 40 wait in the queue, yet all count as
  // connections.
  for (int i = 0; i < 44; ++i) {
    held.emplace_back(client);
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The system completes a connect before the server's accept loop has seen it, so the loop needs
  // a moment to take them all in.
  std::this_thread::sleep_for(200ms);  // all 44 accepted
  tcp::socket extra(client);
  extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::array<char, 16> buffer{};
  boost::system::error_code error;
  // Nothing was sent, so the read can only report how the connection ended. A plain close and a
  // reset are both accepted, since the timing decides which one the client sees.
  const auto got = extra.read_some(asio::buffer(buffer), error);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
  held.clear();  // the server sees them close and frees their places
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(LanServerTest, StopEndsOpenConnectionsAndTheListenerWithinItsTime) {
  start_loopback();
  asio::io_context client;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 6; ++i) {  // four handshaking, two waiting for the queue
    held.emplace_back(client);
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Gives the server time to accept all six, so that the stop meets connections in both phases.
  std::this_thread::sleep_for(100ms);
  const auto began = MonoClock::now();
  EXPECT_EQ(run(stop_lan_server(manager)), std::nullopt);
  // The handshakes and the queue waits would each run for up to 5 s by themselves, so finishing
  // within 2 s shows that the stop cut them off.
  EXPECT_LT(MonoClock::now() - began, 2s);
  for (auto& socket : held) {
    std::array<char, 16> buffer{};
    boost::system::error_code error;
    // Either kind of end will do; a connection the server had left open would make this read
    // block.
    socket.read_some(asio::buffer(buffer), error);
    EXPECT_TRUE(error) << "connection still open";
  }
  tcp::socket late(client);
  boost::system::error_code refused;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  // The refusal to start again is permanent for this manager, unlike after stop_server_run().
  EXPECT_EQ(start("127.0.0.1").error().code, "lan-owner-closing");
}

TEST_F(LanServerTest, AnIndependentClientFetchesThePageAndPairs) {
  // The only test that needs a program beyond openssl from the start, so it is skipped where curl
  // is not installed.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  start_loopback();
  const auto out = identity->dir / "curl.out";
  // The body goes to one file and the status code alone to standard output, which the helper
  // redirects to another. curl checks the certificate and its address entry by itself,
  // independently of the TLS client used by the other tests.
  const std::string base = "curl -s --max-time 10 --cacert " + identity->cert.string() + " -o " + out.string() +
                           " -w '%{http_code}' ";
  auto curl = [&](const std::string& arguments) {
    const auto status_file = identity->dir / "status";
    const auto command = base + arguments + " > " + status_file.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream status(status_file);
    std::string code;
    status >> code;
    std::ifstream body(out);
    return std::pair{code, std::string(std::istreambuf_iterator<char>(body), {})};
  };
  const auto [page_status, page] = curl(origin + "/");
  EXPECT_EQ(page_status, "200");
  EXPECT_NE(page.find("<html"), std::string::npos);
  const auto [pair_status, paired] =
      curl("-H 'Origin: " + origin + "' -H 'Content-Type: application/json' --data '{\"secret\":\"" + secret + "\"}' " +
           origin + "/pair");
  EXPECT_EQ(pair_status, "200");
  EXPECT_EQ(boost::json::parse(paired).at("role").as_string(), "viewer");
}

// The relay against loopback upstreams that the test's resolver and route present as public
// hosts: "stream.test" resolves to a public address, "inside.test" to a private one; every
// checked connection lands on the upstream, so only the address policy keeps one from happening.
class LanRelayTest : public LanServerTest {
 protected:
  using Handler = discovery::testing::TestHttpServer::Handler;
  std::unique_ptr<discovery::testing::TestHttpServer> upstream;
  std::string cookie;
  std::string as_viewer;
  // These describe the newest publication made through publish(), and get_published() builds its
  // path from them.
  std::uint64_t revision = 0;
  std::string media_id;

  void start_with_upstream(Handler handler) {
    // The upstream has to exist first, because the route below needs the port it listens on.
    upstream = std::make_unique<discovery::testing::TestHttpServer>(std::move(handler));
    using discovery::testing::ip;
    // Set before the start, since the run takes its copy of the network access while starting. A
    // later change would not reach it.
    manager->upstream_network = discovery::NetworkAccess{
        .resolver = std::make_shared<discovery::testing::TableResolver>(std::map<std::string, std::vector<discovery::IpAddress>>{
            {"stream.test", {ip("93.184.216.34")}}, {"inside.test", {ip("93.184.216.35"), ip("192.168.1.20")}}}),
        .route = discovery::testing::loopback_route(upstream->port())};
    // The upstream addresses in these tests use plain http, which would otherwise be refused at
    // publication.
    allow_http = true;
    start_loopback();
    cookie = pair_viewer();
    as_viewer = "Cookie: vyt_viewer=" + cookie + "\r\n";
  }
  void publish(const std::string& url) {
    auto published = run(lan_publish(manager, url, std::nullopt));
    ASSERT_TRUE(published) << published.error().code;
    revision = published->revision;
    media_id = published->media_id;
    // Tells the server that the viewer is playing, because a paused viewer may fetch no media.
    ASSERT_EQ(request(post("/state", R"({"paused":false})", as_viewer)).status, 200);
  }
  // The extra headers must each end with a line break; the blank line that closes the block is
  // added here.
  Reply get(const std::string& path, const std::string& extra = {}) {
    return request("GET " + path + " HTTP/1.1\r\n" + as_viewer + extra + "\r\n");
  }
  Reply get_published(const std::string& extra = {}) {
    return get("/media/" + std::to_string(revision) + "/" + media_id, extra);
  }
  // The server still relays a good request after a hostile one.
  void expect_still_serving() {
    // Uses the public page, so the check says nothing about the upstream or the viewer's rights,
    // only that the server still answers.
    const auto page = request("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status, 200);
  }
};

// In an HLS playlist every line that is neither empty nor begins with # is an address. These are
// the lines the rewriter has to replace.
std::vector<std::string> uri_lines(const std::string& playlist) {
  std::vector<std::string> lines;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

TEST_F(LanRelayTest, APublishedChannelPlaysThroughServerPathsOnly) {
  const auto& media = testing::hls_fixture();
  // Stops here with a clear message when the stream could not be generated, instead of failing
  // later on empty replies.
  ASSERT_TRUE(fs::exists(media / "index.m3u8")) << "ffmpeg could not make the stream";
  auto files = testing::serve_directory(media);
  start_with_upstream([files](const discovery::testing::ReceivedRequest& r, discovery::testing::Connection& c) {
    // A ranged segment request is answered in part, as a media server does.
    const auto range = r.headers.find("range");
    // Only the first segment honours a range. It answers with 188 bytes, one MPEG transport stream
    // packet, whatever range was asked for.
    if (range != r.headers.end() && r.target == "/live/seg000.ts") {
      const auto bytes = testing::read_file(testing::hls_fixture() / "seg000.ts");
      c.send(discovery::testing::TestHttpServer::response(
          206, bytes.substr(0, 188),
          "Content-Type: video/mp2t\r\nContent-Range: bytes 0-187/" + std::to_string(bytes.size()) + "\r\n"));
      return;
    }
    files(r, c);
  });
  publish("http://stream.test/live/index.m3u8");

  const auto playlist = get_published();
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
  // The upstream's host must not appear anywhere in the playlist, comments and tags included,
  // since a viewer is to know server paths only.
  EXPECT_EQ(playlist.body.find("stream.test"), std::string::npos) << playlist.body;
  const auto lines = uri_lines(playlist.body);
  ASSERT_EQ(lines.size(), 3u) << playlist.body;
  // A rewritten address names the current revision and a 64-digit id, the same form as the
  // published path itself.
  const std::regex local("/media/" + std::to_string(revision) + "/[0-9a-f]{64}");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, local)) << line;
  // A live playlist fetched again keeps the same paths.
  EXPECT_EQ(uri_lines(get_published().body), lines);

  // Each segment comes through unchanged, streamed without a declared length.
  for (int i = 0; i < 3; ++i) {
    const auto segment = get(lines[static_cast<std::size_t>(i)]);
    ASSERT_EQ(segment.status, 200);
    EXPECT_EQ(segment.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(segment.body, testing::read_file(media / ("seg00" + std::to_string(i) + ".ts")));
  }
  // The viewer's Range goes upstream unchanged, and the upstream's Content-Range comes back.
  const auto ranged = get(lines[0], "Range: bytes=0-187\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 188u);
  EXPECT_TRUE(ranged.header("Content-Range").starts_with("bytes 0-187/")) << ranged.head;
  // The range runs backwards, so it is no valid range, and the viewer gets an error instead of the
  // whole segment.
  EXPECT_EQ(get(lines[0], "Range: bytes=5-4\r\n").error(), "upstream-unavailable");
  // A path the rewrite did not produce is refused before anything is fetched.
  const auto requests_before = upstream->requests().size();
  EXPECT_EQ(get("/media/" + std::to_string(revision) + "/" + std::string(64, 'c')).error(), "resource-unauthorized");
  EXPECT_EQ(upstream->requests().size(), requests_before);
  EXPECT_EQ(upstream->requests().front().headers.at("accept"), "*/*");
}

// Upstream answers that must not reach the viewer as media, each with its code; the requests the
// upstream saw show that a refused address was never contacted.
TEST_F(LanRelayTest, RefusedAddressesAndHostileUpstreamsGetTheirCodes) {
  using discovery::testing::TestHttpServer;
  // The first line has 8 bytes, so this body exceeds the rewriter's limit by exactly 8.
  const std::string oversized = "#EXTM3U\n" + std::string(kManifestInputLimit, '#');
  std::string exact = "#EXTM3U\n";
  // Fills up to the limit exactly: 8 bytes of first line, then the limit less 9 of filler, then
  // one line break. Together with the oversized body this tests both sides of the boundary.
  exact += std::string(kManifestInputLimit - exact.size() - 1, '#') + "\n";
  start_with_upstream([&](const discovery::testing::ReceivedRequest& r, discovery::testing::Connection& c) {
    const std::string hls = "Content-Type: application/vnd.apple.mpegurl\r\n";
    if (r.target == "/to-loopback") {
      // The handler reads the port when a request arrives, and by then the upstream pointer has
      // been set.
      c.send(TestHttpServer::response(302, "", "Location: http://127.0.0.1:" + std::to_string(upstream->port()) + "/x\r\n"));
    } else if (r.target == "/to-inside") {
      c.send(TestHttpServer::response(302, "", "Location: http://inside.test/x\r\n"));
    } else if (r.target == "/to-relative") {
      c.send(TestHttpServer::response(302, "", "Location: /exact.m3u8\r\n"));
    } else if (r.target == "/oversized.m3u8") {
      c.send(TestHttpServer::response(200, oversized, hls));
    } else if (r.target == "/exact.m3u8") {
      c.send(TestHttpServer::response(200, exact, hls));
    } else if (r.target == "/busy") {
      c.send(TestHttpServer::response(503, "busy", "Retry-After: 120\r\n"));
    } else if (r.target == "/busy-tab") {
      // The tab inside the value makes it no plain number; this reply is for the header check
      // further down.
      c.send(TestHttpServer::response(503, "busy", "Retry-After: 1\t20\r\n"));
    } else if (r.target == "/partial.m3u8") {
      c.send(TestHttpServer::response(206, "#EXTM3U\n", hls + "Content-Range: bytes 0-7/8\r\n"));
    } else if (r.target == "/define.m3u8") {
      // The playlist defines a variable, a feature the rewriter does not support; it refuses the
      // playlist instead of passing it on half rewritten.
      c.send(TestHttpServer::response(200, "#EXTM3U\n#EXT-X-DEFINE:NAME=\"a\",VALUE=\"b\"\nseg.ts\n", hls));
    } else if (r.target == "/sniffed") {
      // A playlist known only by its first bytes is still rewritten.
      c.send(TestHttpServer::response(200, "\xEF\xBB\xBF#EXTM3U\nhttps://stream.test/seg.ts\n", "Content-Type: text/plain\r\n"));
    } else {
      c.send(TestHttpServer::response(404, "missing"));
    }
  });
  const auto upstream_port = std::to_string(upstream->port());
  struct Case {
    std::string url;
    int status;
    std::string code;
    // Tells a refusal before any connection from one made after an answer. A private target must
    // show 0, and a redirect to one must show 1.
    std::size_t contacted;  // requests the upstream received
  };
  // The refused addresses, whether literal, resolved or reached by redirect, share one general
  // code, so the viewer cannot use the answers to explore the host's network.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + upstream_port + "/x", 502, "upstream-unavailable", 0},
      {"http://[::1]:" + upstream_port + "/x", 502, "upstream-unavailable", 0},
      {"http://10.1.2.3/x", 502, "upstream-unavailable", 0},
      {"http://inside.test/x", 502, "upstream-unavailable", 0},  // one private address among public ones
      {"http://stream.test/to-loopback", 502, "upstream-unavailable", 1},
      {"http://stream.test/to-inside", 502, "upstream-unavailable", 1},
      {"http://stream.test/oversized.m3u8", 502, "manifest-invalid-or-large", 1},
      {"http://stream.test/busy", 503, "upstream-request-failed", 1},
      {"http://stream.test/missing", 404, "upstream-request-failed", 1},
      {"http://stream.test/partial.m3u8", 502, "partial-manifest-unsupported", 2},
      {"http://stream.test/define.m3u8", 502, "manifest-feature-unsupported", 1},
  };
  for (const auto& c : cases) {
    publish(c.url);
    // The upstream's list keeps growing over the cases, so each case compares the difference and
    // not the total.
    const auto before = upstream->requests().size();
    const auto reply = get_published();
    EXPECT_EQ(reply.status, c.status) << c.url << " " << reply.body;
    EXPECT_EQ(reply.error(), c.code) << c.url;
    const auto after = upstream->requests();
    // A redirect to a refused address reaches the upstream only for the first hop; a partial
    // playlist is asked for twice.
    EXPECT_EQ(after.size() - before, c.contacted) << c.url;
    // Run after every case, so a server that broke is reported at the case that broke it and not
    // at the end.
    expect_still_serving();
  }
  publish("http://stream.test/busy");
  EXPECT_EQ(get_published().header("Retry-After"), "120");
  publish("http://stream.test/busy-tab");
  // A value that is not a clean number is dropped, while the 120 above was passed on.
  EXPECT_EQ(get_published().header("Retry-After"), "");
  // The partial playlist was asked for again whole, without the viewer's Range.
  publish("http://stream.test/partial.m3u8");
  const auto before = upstream->requests().size();
  EXPECT_EQ(get_published("Range: bytes=0-7\r\n").error(), "partial-manifest-unsupported");
  const auto partial_requests = upstream->requests();
  ASSERT_EQ(partial_requests.size() - before, 2u);
  // The viewer's range goes out on the first attempt. The partial answer turns out to be a
  // playlist, which can only be rewritten whole, so the second attempt leaves the range out.
  EXPECT_EQ(partial_requests[before].headers.at("range"), "bytes=0-7");
  EXPECT_FALSE(partial_requests[before + 1].headers.contains("range"));

  // Exactly the rewriter's input limit is accepted, after a relative redirect.
  publish("http://stream.test/to-relative");
  const auto accepted = get_published();
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  // The filler is one long comment line with no address in it, so rewriting changes nothing and
  // the size must match.
  EXPECT_EQ(accepted.body.size(), exact.size());
  publish("http://stream.test/sniffed");
  const auto sniffed = get_published();
  EXPECT_EQ(sniffed.status, 200) << sniffed.body;
  // The type said plain text and a byte order mark came before the first tag, yet the segment
  // address was replaced. The line breaks around the pattern make sure that the whole line is the
  // local path.
  EXPECT_TRUE(std::regex_search(sniffed.body, std::regex("\n/media/\\d+/[0-9a-f]{64}\n"))) << sniffed.body;
}

TEST_F(LanRelayTest, AStalledUpstreamEndsTheReplyAndPausingEndsATransfer) {
  using discovery::testing::TestHttpServer;
  start_with_upstream([](const discovery::testing::ReceivedRequest& r, discovery::testing::Connection& c) {
    if (r.target == "/stalled.m3u8") {
      // Announces 100 bytes but sends 19, so the relay keeps waiting for the other 81 while the
      // connection stays open.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: 100\r\n\r\n#EXTM3U\n#EXTINF:1,\n");
      c.hold(std::chrono::seconds(20));
    } else if (r.target == "/slow.ts") {
      // A medium that keeps coming slowly: one packet every 200 ms.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
      // The full transfer would take 100 times 200 ms, about 20 s. The loop ends early once the
      // relay has dropped the connection and a send fails.
      for (int i = 0; i < 100 && c.send(discovery::testing::ts_packets(1, false)); ++i) c.pause(200ms);
    }
  });
  publish("http://stream.test/stalled.m3u8");
  const auto began = MonoClock::now();
  // A playlist must be complete before it can be rewritten, so nothing has been sent to the viewer
  // yet and a proper error reply is still possible.
  EXPECT_EQ(get_published().error(), "manifest-invalid-or-large");
  const auto waited = MonoClock::now() - began;
  EXPECT_GE(waited, 4s);  // the client's read time-out, not the 20 s budget
  EXPECT_LT(waited, 12s);
  expect_still_serving();

  // A viewer that pauses loses its running transfers at once.
  publish("http://stream.test/slow.ts");
  std::optional<Reply> transfer;
  // The transfer blocks its thread, so the pause has to come from another. The reply is read only
  // after the join.
  std::thread viewer([&] { transfer = get_published(); });
  // Lets the head and a few packets through, so that the pause hits a transfer that is already
  // running.
  std::this_thread::sleep_for(1s);
  const auto paused_at = MonoClock::now();
  ASSERT_EQ(request(post("/state", R"({"paused":true})", as_viewer)).status, 200);
  viewer.join();
  // The upstream still had many seconds of packets left, so ending within 3 s can only be the
  // effect of the pause.
  EXPECT_LT(MonoClock::now() - paused_at, 3s);
  ASSERT_TRUE(transfer);
  // The status had already gone out before the pause and cannot be changed, so the cut shows only
  // in the body: more than nothing, but less than the full 18800 bytes.
  EXPECT_EQ(transfer->status, 200);
  EXPECT_GT(transfer->body.size(), 0u);
  EXPECT_LT(transfer->body.size(), 100u * 188u);
}

}  // namespace
}  // namespace zorvex::sharing::lan
