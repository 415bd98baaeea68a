/*
 * Runs the crosswalk check on in-memory bodies, then the whole download against a loopback TLS
 * server reached through the test's own resolver and route. Results are flattened to short
 * strings, so one expected value pins the code, the counts and the pairs together. The download
 * tests share the process-wide snapshot, which their fixture empties before and after each test;
 * otherwise an earlier success would answer a later test from memory. The cancellation, deadline
 * and concurrency tests use real sleeps, so the relative lengths of their delays must be kept.
 */
#include "guide/crosswalk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/test_http_server.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSite = "pluto.tv";
// Both ids have the only form the check accepts, 24 lower-case hex digits; the table below derives
// the refused forms from the first one.
const std::string kIdA = "5de94dacb394a300099fa22a";
const std::string kIdB = "63a0e33a45264d000850ed7e";

// Attributes and text are pasted in raw, so a case can inject repeated attributes, control
// characters or nested elements.
std::string channel(std::string_view attributes, std::string_view text = "Name") {
  return "<channel " + std::string(attributes) + ">" + std::string(text) + "</channel>";
}
// Values are not escaped either: "A&amp;B" reaches the parser as a reference that it has to
// resolve.
std::string pair(std::string_view xmltv_id, std::string_view site_id) {
  return channel("site=\"pluto.tv\" lang=\"en\" xmltv_id=\"" + std::string(xmltv_id) + "\" site_id=\"" +
                 std::string(site_id) + "\"");
}
std::string document(std::string_view channels) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n" + std::string(channels) + "\n</channels>\n";
}
// Pins a body to its own digest, so the hash step passes and the rule under test decides the
// outcome.
CrosswalkPin pin_of(std::string_view body) { return {lower_hex(sha256(body)), std::string(kSite)}; }

// Gives the bare error code, or the canonical and ambiguous counts followed by each pair. One
// identity filed and one with several ids reads "ok 1/1 A.us@SD=" and the id.
std::string outcome(const Result<ReviewedCrosswalk>& checked) {
  if (!checked) return checked.error().code;
  std::string text = "ok " + std::to_string(checked->canonical.size()) + "/" + std::to_string(checked->ambiguous);
  for (const auto& [identity, id] : checked->canonical) text += " " + identity + "=" + id;
  return text;
}
// The empty admission and the 20-second deadline keep the progress codes out of the cases that use
// this.
std::string check(std::string_view body) {
  return outcome(check_crosswalk_download(body, pin_of(body), {}, CrosswalkClock::now() + 20s));
}

TEST(CrosswalkCheck, FilesIdentitiesAndRefusesEveryBrokenShape) {
  const auto good = pair("A.us@SD", kIdA);
  // The third and fourth rows belong together. Beside a usable A.us@SD, the identity B.us@SD with
  // two ids is only counted, and repeating its first id does not bring it back. When the
  // conflicting identity is the only one, the body fails with the conflict code. Further down, a
  // numeric reference resolves inside an attribute but is refused in a channel's text. The last
  // row shows that an empty body gets the size code although its digest matches.
  const std::pair<std::string, std::string> cases[] = {
      {document(good + pair("B.us@HD", kIdB)), "ok 2/0 A.us@SD=" + kIdA + " B.us@HD=" + kIdB},
      {document(good + good), "ok 1/0 A.us@SD=" + kIdA},
      {document(good + pair("B.us@SD", kIdA) + pair("B.us@SD", kIdB) + pair("B.us@SD", kIdA)),
       "ok 1/1 A.us@SD=" + kIdA},
      {document(pair("A.us@SD", kIdA) + pair("A.us@SD", kIdB)), "guide-crosswalk-identity-conflict"},
      {document(""), "guide-crosswalk-xml-invalid"},
      // Skipped without error only while `site` is right.
      {document(good + channel("site=\"pluto.tv\" xmltv_id=\"\"")), "ok 1/0 A.us@SD=" + kIdA},
      {document(good + channel("xmltv_id=\"\"")), "guide-crosswalk-authority-invalid"},
      {document(channel("site=\"pluto.tvx\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"")),
       "guide-crosswalk-authority-invalid"},
      {document(channel("site=\"pluto.tv\" site_id=\"" + kIdA + "\"")), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" XMLTV_ID=\"A@B\" site_id=\"" + kIdA + "\"")), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\"")), "guide-crosswalk-xml-invalid"},
      {document(good + "<channel site=\"pluto.tv\" xmltv_id=\"C@D\" site_id=\"" + kIdB + "\"/>"),
       "ok 2/0 A.us@SD=" + kIdA + " C@D=" + kIdB},
      // Identity rules.
      {document(pair("A.us@SD ", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD\xC2\xA0", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("https://A.us@SD", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD", "5DE94DACB394A300099FA22A")), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD", kIdA.substr(1))), "guide-crosswalk-identity-invalid"},
      // Attribute rules: references resolve, controls and repeats are refused.
      {document(pair("A&amp;B&#64;SD", kIdA)), "ok 1/0 A&B@SD=" + kIdA},
      {document(pair("A\tB@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(pair("A\nB@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(pair("A&#x85;B@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"")),
       "guide-crosswalk-xml-invalid"},
      // Shape rules.
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "x<b/>y")),
       "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "T&amp;J<![CDATA[<x>]]>")),
       "ok 1/0 A@B=" + kIdA},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "T&#38;J")),
       "guide-crosswalk-xml-invalid"},
      {document("<!-- c -->" + good) + "<!-- after -->", "ok 1/0 A.us@SD=" + kIdA},
      {document(good) + "<channels/>", "guide-crosswalk-xml-invalid"},
      {document(good) + "text", "guide-crosswalk-xml-invalid"},
      {document(good + "stray"), "guide-crosswalk-xml-invalid"},
      {document("<x/>" + good), "guide-crosswalk-xml-invalid"},
      {"<!DOCTYPE channels>" + document(good), "guide-crosswalk-xml-invalid"},
      {document("<?pi x?>" + good), "guide-crosswalk-xml-invalid"},
      {"<other>" + good + "</other>", "guide-crosswalk-xml-invalid"},
      {"<channels>" + good, "guide-crosswalk-xml-invalid"},
      {"<channels>" + good + "</channel>", "guide-crosswalk-xml-invalid"},
      {"<channels>" + good + "</channels>\xFF", "guide-crosswalk-xml-invalid"},
      {"", "guide-crosswalk-too-large"},
  };
  // The rows have no names, so the body itself is printed to tell which one failed.
  for (const auto& [body, expected] : cases) EXPECT_EQ(check(body), expected) << body;

  // 32 attributes are read; a 33rd is refused.
  std::string attributes = "site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"";
  // Three attributes are already there, so a0 to a28 bring the total to 32. Each name is new
  // because a repeated attribute is refused with the same code and would hide the limit.
  for (int n = 0; n < 29; ++n) attributes += " a" + std::to_string(n) + "=\"v\"";
  EXPECT_EQ(check(document(channel(attributes))), "ok 1/0 A@B=" + kIdA);
  EXPECT_EQ(check(document(channel(attributes + " extra=\"v\""))), "guide-crosswalk-xml-invalid");
}

TEST(CrosswalkCheck, CountsEveryChannelAndIdentityAgainstTheLimits) {
  // Puts 24 zeros before the decimal number and keeps the last 24 characters, so every n gives a
  // distinct id of the required length; decimal digits are valid hex.
  const auto id = [](std::size_t n) {
    std::string hex = "000000000000000000000000" + std::to_string(n);
    return hex.substr(hex.size() - 24);
  };
  std::string skipped;
  // Channels with an empty xmltv_id file no identity but still use up the channel limit: these 4
  // and the 1020 below make exactly 1024.
  for (int n = 0; n < 4; ++n) skipped += channel("site=\"pluto.tv\" xmltv_id=\"\"");
  std::string channels = skipped;
  for (std::size_t n = 0; n < 1020; ++n) channels += pair("C" + std::to_string(n) + "@SD", id(n));
  // The first nine characters hold just the counts; the 1020 pairs after them are cut off.
  EXPECT_EQ(check(document(channels)).substr(0, 9), "ok 1020/0");
  // This pair is already filed, so it adds no identity. It is the 1025th channel element that
  // passes the limit.
  EXPECT_EQ(check(document(channels + pair("C0@SD", id(0)))), "guide-crosswalk-too-large");
  std::string distinct;
  // Here nothing is skipped or repeated, so 1025 channels carry 1025 different identities.
  for (std::size_t n = 0; n < 1025; ++n) distinct += pair("C" + std::to_string(n) + "@SD", id(n));
  EXPECT_EQ(check(document(distinct)), "guide-crosswalk-too-large");
}

TEST(CrosswalkCheck, ChecksSizeAndDigestBeforeReadingAnything) {
  const auto body = document(pair("A.us@SD", kIdA));
  auto other = body;
  other[other.size() - 2] = ' ';  // still valid XML
  // The length is unchanged and the pin belongs to the original body, so it is the digest that
  // refuses this one.
  EXPECT_EQ(outcome(check_crosswalk_download(other, pin_of(body), {}, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-hash-mismatch");
  // Exactly at the limit is read; one byte more is not.
  auto padded = body + "<!--" + std::string(kCrosswalkBodyLimit - body.size() - 7, 'p') + "-->";
  // The comment marks take 7 bytes, which the padding length subtracts. This assertion keeps the
  // boundary case honest if that sum is ever changed.
  ASSERT_EQ(padded.size(), kCrosswalkBodyLimit);
  EXPECT_EQ(check(padded), "ok 1/0 A.us@SD=" + kIdA);
  // The longer body is pinned to its own digest as well, so only its size can be the reason for
  // the refusal.
  EXPECT_EQ(check(padded + " "), "guide-crosswalk-too-large");
}

TEST(CrosswalkCheck, StopsOnCancellationAndTheDeadline) {
  const auto body = document(pair("A.us@SD", kIdA));
  // The admission's own code, "canceled", must not come out of the check, which answers with its
  // crosswalk code instead. The download differs: it hands the admission's code on.
  const database::InterruptCheck refused = [] { return Result<void>(std::unexpected(Error{"canceled"})); };
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), refused, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-cancelled");
  // The deadline is the present moment, so it has been reached by the time the check first tests
  // it.
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), {}, CrosswalkClock::now())),
            "guide-crosswalk-timeout");
  // Admission that fails after a few events ends the parse in the middle.
  int events = 0;
  // The counter counts calls of the admission: three pass and the fourth fails. The body must need
  // more than three tests, or the parse would finish before the refusal.
  const database::InterruptCheck later = [&events]() -> Result<void> {
    if (++events > 3) return std::unexpected(Error{"canceled"});
    return {};
  };
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), later, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-cancelled");
}

// A loopback HTTPS server for one host name, each path answered by its script; the crosswalk
// reaches it through a resolver and a route of the test, so the address checks run unchanged.
class CrosswalkServer {
 public:
  using Script = std::function<void(discovery::testing::Connection&)>;
  // The handler captures this and reads scripts_ through it, so the object has to stay where it
  // was built.
  explicit CrosswalkServer(std::map<std::string, Script> scripts)
      : scripts_(std::move(scripts)),
        identity_(discovery::testing::make_self_signed_identity({"raw.crosswalk.example"})),
        server_(
            [this](const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection) {
              // The request target must match a script's path exactly; any other path gets a 404,
              // which the "/missing" case below relies on.
              const auto found = scripts_.find(request.target);
              if (found == scripts_.end()) {
                connection.send(discovery::testing::TestHttpServer::response(404, ""));
              } else {
                found->second(connection);
              }
            },
            identity_) {}

  // The pinned body is separate from what the path serves, so a test can pin one body and send
  // another. The default address is a public one because the address checks see it before the
  // route turns the connection to the loopback port.
  CrosswalkSource source(std::string_view path, std::string_view pinned_body,
                         std::vector<discovery::IpAddress> addresses = {discovery::testing::ip("93.184.216.34")}) const {
    CrosswalkSource source{.address = "https://raw.crosswalk.example" + std::string(path), .pin = pin_of(pinned_body)};
    source.network.resolver = std::make_shared<discovery::testing::TableResolver>(
        std::map<std::string, std::vector<discovery::IpAddress>>{{"raw.crosswalk.example", std::move(addresses)}});
    source.network.route = discovery::testing::loopback_route(server_.port());
    // The server's certificate is self-signed, so it has to be supplied here for the TLS handshake
    // to verify it.
    source.network.trusted_certificates_pem = identity_.certificate_pem;
    return source;
  }
  std::vector<discovery::testing::ReceivedRequest> requests() const { return server_.requests(); }

 private:
  // Members are built in this order and destroyed in reverse. The server takes identity_ and its
  // handler reads scripts_, so both must be declared above server_ to exist before it starts and
  // until it has ended.
  std::map<std::string, Script> scripts_;
  discovery::testing::TlsIdentity identity_;
  discovery::testing::TestHttpServer server_;
};

// The response is captured by value, since the script runs long after the caller's temporary
// string is gone.
CrosswalkServer::Script replying(std::string response) {
  return [response](discovery::testing::Connection& connection) { connection.send(response); };
}
std::string ok(std::string_view body, std::string_view headers = "") {
  return discovery::testing::TestHttpServer::response(200, body, headers);
}

// An "error" prefix marks a failed call, while a refused download is a successful call whose
// status is "unavailable". For example, "available - 1/1 hit held" means no code, one canonical
// and one ambiguous identity, answered from memory, with the identities present.
std::string describe(const Result<ReviewedCrosswalkSnapshot>& fetched) {
  if (!fetched) return "error " + fetched.error().code;
  const auto& outcome = fetched->outcome;
  return outcome.status + " " + outcome.code.value_or("-") + " " + std::to_string(outcome.canonical_identities) + "/" +
         std::to_string(outcome.ambiguous_identities) + (outcome.cache_hit ? " hit" : "") +
         (fetched->identities ? " held" : "");
}

class CrosswalkDownload : public ::testing::Test {
 protected:
  // Storing a null set with zero counts empties the snapshot of the whole process, so the first
  // call of a test really downloads.
  CrosswalkDownload() { store_reviewed_crosswalk(nullptr, 0, 0); }
  ~CrosswalkDownload() override { store_reviewed_crosswalk(nullptr, 0, 0); }
  // Looks at the process-wide snapshot rather than at a call's result, so it shows what a later
  // call would find.
  static bool held() { return reviewed_crosswalk_snapshot().identities != nullptr; }
};

// A.us@SD has one id and B.us@SD two, hence the 1/1 in every successful download. kIdA and kIdB
// must stay above this line, because globals of one file are initialised in order.
const std::string kGood = document(pair("A.us@SD", kIdA) + pair("B.us@SD", kIdA) + pair("B.us@SD", kIdB));

TEST_F(CrosswalkDownload, DownloadsOnceAndThenAnswersFromMemory) {
  const CrosswalkServer server({{"/us.xml", replying(ok(kGood))}});
  const auto source = server.source("/us.xml", kGood);
  EXPECT_EQ(describe(download_reviewed_crosswalk(source, {})), "available - 1/1 held");
  EXPECT_EQ(describe(download_reviewed_crosswalk(source, {})), "available - 1/1 hit held");
  const auto requests = server.requests();
  // The second call reported a hit; the single request proves that it did not reach the server.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VYT-TV/0.1");
  const auto identities = reviewed_crosswalk_snapshot().identities;
  ASSERT_NE(identities, nullptr);
  EXPECT_EQ(crosswalk_canonical_id(*identities, "A.us@SD"), kIdA);
  // Identities compare with case, so a lower-case first letter finds nothing.
  EXPECT_EQ(crosswalk_canonical_id(*identities, "a.us@SD"), std::nullopt);
}

TEST_F(CrosswalkDownload, RefusesBadRepliesAndKeepsNothingOfThem) {
  const std::string big(kCrosswalkBodyLimit + 1, ' ');
  const std::string malformed = "<channels><channel site=\"pluto.tv\"></channels>";
  // "/good" is served only as the target of the two redirects. "/declared-large" announces one
  // byte over the limit but sends a single byte, so the announced length is enough to refuse it.
  // "/streamed-large" announces none, so its bytes have to be counted as they arrive.
  const CrosswalkServer server({
      {"/good", replying(ok(kGood))},
      {"/capital-identity", replying(ok(kGood, "Content-Encoding: IDENTITY\r\n"))},
      {"/changed", replying(ok(kGood + " "))},
      {"/malformed", replying(ok(malformed))},
      {"/declared-large", replying("HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\nConnection: close\r\n\r\n<")},
      {"/streamed-large", replying("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big)},
      {"/empty", replying(ok(""))},
      {"/gzip", replying(ok(kGood, "Content-Encoding: gzip\r\n"))},
      {"/blank-encoding", replying(ok(kGood, "Content-Encoding: \r\n"))},
      {"/moved", replying("HTTP/1.1 302 Found\r\nLocation: /good\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")},
      {"/permanent", replying("HTTP/1.1 301 Moved\r\nLocation: /good\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")},
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/changed", "unavailable guide-crosswalk-hash-mismatch 0/0"},
      {"/malformed", "unavailable guide-crosswalk-xml-invalid 0/0"},
      {"/declared-large", "unavailable guide-crosswalk-too-large 0/0"},
      {"/streamed-large", "unavailable guide-crosswalk-too-large 0/0"},
      {"/empty", "unavailable guide-crosswalk-response-refused 0/0"},
      {"/gzip", "unavailable guide-crosswalk-response-refused 0/0"},
      {"/blank-encoding", "unavailable guide-crosswalk-response-refused 0/0"},
      {"/moved", "unavailable guide-crosswalk-response-refused 0/0"},
      {"/permanent", "unavailable guide-crosswalk-response-refused 0/0"},
      {"/missing", "unavailable guide-crosswalk-response-refused 0/0"},
  };
  for (const auto& [path, expected] : cases) {
    // The malformed body is pinned to its own digest; with the pin of kGood it would stop at the
    // hash and never reach the XML rules.
    EXPECT_EQ(describe(download_reviewed_crosswalk(server.source(path, path == "/malformed" ? malformed : kGood), {})),
              expected)
        << path;
    EXPECT_FALSE(held()) << path;
  }
  // No redirect was followed, and each failure asked again.
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/good");
  // Ten cases make ten requests, one each: a remembered failure would lower the number and a
  // followed redirect would raise it.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  // This success must come last, because it fills the snapshot and any later call would be
  // answered from memory. It also shows that the encoding's name is compared without regard to
  // case.
  EXPECT_EQ(describe(download_reviewed_crosswalk(server.source("/capital-identity", kGood), {})),
            "available - 1/1 held");
}

TEST_F(CrosswalkDownload, ConnectsOnlyToPublicAddresses) {
  const CrosswalkServer server({{"/us.xml", replying(ok(kGood))}});
  // Every one of the 129 addresses is public, so it is their number that gets the answer refused.
  std::vector<discovery::IpAddress> many(129, discovery::testing::ip("93.184.216.34"));
  // One loopback address beside a public one refuses the whole answer instead of being passed
  // over. A name without addresses counts as a network failure, not as a refused destination.
  const std::pair<std::vector<discovery::IpAddress>, std::string> cases[] = {
      {{discovery::testing::ip("10.0.0.7")}, "unavailable guide-crosswalk-destination-refused 0/0"},
      {{discovery::testing::ip("93.184.216.34"), discovery::testing::ip("127.0.0.1")},
       "unavailable guide-crosswalk-destination-refused 0/0"},
      {many, "unavailable guide-crosswalk-destination-refused 0/0"},
      {{}, "unavailable guide-crosswalk-network-unavailable 0/0"},
  };
  for (const auto& [addresses, expected] : cases) {
    EXPECT_EQ(describe(download_reviewed_crosswalk(server.source("/us.xml", kGood, addresses), {})), expected);
  }
  // The route would have brought any connection to this server, so the absence of requests shows
  // that the refusals came before connecting.
  EXPECT_TRUE(server.requests().empty());
  auto unparsable = server.source("/us.xml", kGood);
  unparsable.address = "not an address";
  EXPECT_EQ(describe(download_reviewed_crosswalk(unparsable, {})), "unavailable guide-crosswalk-authority-invalid 0/0");
}

TEST_F(CrosswalkDownload, AnswersTheAdmissionCodeAndTheDeadline) {
  // Both paths hold the connection for 2500 ms, well past the 200 ms cancellation and the 400 ms
  // budget below, so the server never ends the wait first. "/half" promises 5000 bytes and stops
  // after the opening tag, which leaves the client waiting inside the body.
  const CrosswalkServer server({
      {"/stall", [](discovery::testing::Connection& connection) { connection.hold(2500ms); }},
      {"/half", [](discovery::testing::Connection& connection) {
         connection.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n<channels>");
         connection.hold(2500ms);
       }},
  });
  const database::InterruptCheck refused = [] { return Result<void>(std::unexpected(Error{"canceled"})); };
  EXPECT_EQ(describe(download_reviewed_crosswalk(server.source("/stall", kGood), refused)), "error canceled");
  // Cancelled while the server keeps the request waiting: the admission's own code.
  std::atomic<bool> cancel{false};
  const database::InterruptCheck later = [&cancel]() -> Result<void> {
    if (cancel) return std::unexpected(Error{"application-closing"});
    return {};
  };
  auto pending = std::async(std::launch::async,
                            [&] { return download_reviewed_crosswalk(server.source("/stall", kGood), later); });
  // Gives the request time to reach the stalled server, so that the cancellation meets a waiting
  // download and not one that has yet to start.
  std::this_thread::sleep_for(200ms);
  cancel = true;
  EXPECT_EQ(describe(pending.get()), "error application-closing");
  // The deadline comes first, before the head and in the middle of the body.
  for (const std::string path : {"/stall", "/half"}) {
    auto source = server.source(path, kGood);
    source.budget = 400ms;
    EXPECT_EQ(describe(download_reviewed_crosswalk(source, {})), "unavailable guide-crosswalk-timeout 0/0") << path;
  }
  // Neither the cancelled call nor the timed-out ones left anything for later calls.
  EXPECT_FALSE(held());
}

TEST_F(CrosswalkDownload, ConcurrentCallsShareOneDownload) {
  const CrosswalkServer server({{"/slow", [](discovery::testing::Connection& connection) {
                                   connection.pause(300ms);
                                   connection.send(ok(kGood));
                                 }},
                                {"/stall", [](discovery::testing::Connection& connection) { connection.hold(2500ms); }}});
  const auto source = server.source("/slow", kGood);
  auto first = std::async(std::launch::async, [&] { return download_reviewed_crosswalk(source, {}); });
  // The first call must hold the lock before the second starts, and its reply takes at least 300
  // ms. Without this pause either call could win, and the expected "hit" might land on the wrong
  // one.
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return download_reviewed_crosswalk(source, {}); });
  EXPECT_EQ(describe(first.get()), "available - 1/1 held");
  // The waiter looks at the snapshot again once it has the lock; otherwise it would download a
  // second time and report no hit.
  EXPECT_EQ(describe(second.get()), "available - 1/1 hit held");
  EXPECT_EQ(server.requests().size(), 1U);

  // A waiter behind a stalled holder leaves with its own deadline or cancellation.
  store_reviewed_crosswalk(nullptr, 0, 0);
  auto stalled = server.source("/stall", kGood);
  // The holder keeps the lock for about 1500 ms. The waiter starts 100 ms in with a budget of 300
  // ms, so it gives up while the lock is still taken.
  stalled.budget = 1500ms;
  auto holder = std::async(std::launch::async, [&] { return download_reviewed_crosswalk(stalled, {}); });
  std::this_thread::sleep_for(100ms);
  auto waiter_source = stalled;
  waiter_source.budget = 300ms;
  EXPECT_EQ(describe(download_reviewed_crosswalk(waiter_source, {})), "unavailable guide-crosswalk-timeout 0/0");
  // The count sits behind a shared pointer, so copies of the callable advance the same number.
  // Three tests pass and the fourth refuses, which happens while the call is waiting for the lock.
  const database::InterruptCheck refused_later = [calls = std::make_shared<int>(0)]() -> Result<void> {
    if (++*calls > 3) return std::unexpected(Error{"canceled"});
    return {};
  };
  EXPECT_EQ(describe(download_reviewed_crosswalk(stalled, refused_later)), "error canceled");
  EXPECT_EQ(describe(holder.get()), "unavailable guide-crosswalk-timeout 0/0");
  // One request for "/slow" and one for the stalled holder; neither waiter got as far as the
  // server.
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST_F(CrosswalkDownload, TheTestHookReroutesTheProductionSource) {
  EXPECT_EQ(default_crosswalk_source().network.route, nullptr);
  ::setenv("VYT_TEST_CROSSWALK_PORT", "1", 1);
  // The variable is read while the source is built, so unsetting it right afterwards leaves this
  // source rerouted and spares the later tests.
  const auto source = default_crosswalk_source();
  ::unsetenv("VYT_TEST_CROSSWALK_PORT");
  // Stops the test here if there is no route, because the next line calls it.
  ASSERT_NE(source.network.route, nullptr);
  const auto target = source.network.route({discovery::testing::ip("93.184.216.34"), 443});
  EXPECT_EQ(target.address, discovery::testing::ip("127.0.0.1"));
  EXPECT_EQ(target.port, 1);
  // Nothing listens there: the connection fails, and no name was asked of the system.
  EXPECT_EQ(describe(download_reviewed_crosswalk(source, {})), "unavailable guide-crosswalk-network-unavailable 0/0");
}

}  // namespace
}  // namespace zorvex::guide
