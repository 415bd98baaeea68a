// guide_grabber_channels through the real command table: the catalog's provider ids in a ready
// database, and an https server on 127.0.0.1 standing in for the public guides list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "commands/guide/guide_grabber_command.h"
#include "discovery/test_http_server.h"

namespace zorvex::guide_commands {
namespace {

using namespace std::chrono_literals;
using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using shell::testing::RecordedCall;

// One.us is listed on b.com and then on a.com, so the export has to choose a site. Its a.com entry
// has a null site_name and Two.us a null lang, which puts both fallbacks in the expected document.
// Gone.us is listed although its catalog channel is removed, and the last entry has no channel to
// match an identity against.
constexpr std::string_view kList =
    R"([{"channel":"One.us","feed":"SD","site":"b.com","site_id":"1","site_name":"One & Co","lang":"en"},)"
    R"({"channel":"One.us","feed":"SD","site":"a.com","site_id":"7","site_name":null,"lang":"es"},)"
    R"({"channel":"Two.us","feed":"SD","site":"a.com","site_id":"2","site_name":"Two","lang":null},)"
    R"({"channel":"Gone.us","feed":"SD","site":"a.com","site_id":"3","site_name":"Gone","lang":"en"},)"
    R"({"channel":null,"feed":"SD","site":"a.com","site_id":"4","site_name":"Free","lang":"en"}])";

// The order of the members matters. They are built as declared, so identity exists when server
// takes it, and server.port() is known when the constructor body runs. They are destroyed in
// reverse, so released outlives the server whose handler reads it.
class GuideGrabberCommand : public testing::GuideCommandTest {
 protected:
  // Seven rows reduce to three identities: One.us@SD (held by 'one' and 'again'), Two.us@SD and
  // Lost.us@SD. The removed row, the NULL id and the empty id must drop out, and Lost.us@SD has no
  // entry in kList, so a full export gives two channels and one unmatched.
  GuideGrabberCommand() {
    sql("DELETE FROM channel; DELETE FROM removed;"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
        "('two','s1','Two.us@SD','Two','news',11),('one','s1','One.us@SD','One','news',12),"
        "('again','s1','One.us@SD','One again','news',13),('gone','s1','Gone.us@SD','Gone','news',14),"
        "('none','s1',NULL,'None','news',15),('empty','s1','','Empty','news',16),"
        "('lost','s1','Lost.us@SD','Lost','news',17);"
        "INSERT INTO removed(id,ordinal) VALUES('gone',14);");
    network->guides_list_address = "https://lists.test/api/guides.json";
    // The resolver gives lists.test a public address, which the address policy accepts, while the
    // loopback route takes the connection to the local server. The certificate is the one that
    // server presents, so the https exchange can complete without leaving the machine.
    network->access = {std::make_shared<discovery::testing::TableResolver>(
                           std::map<std::string, std::vector<discovery::IpAddress>>{
                               {"lists.test", {discovery::testing::ip("93.184.216.34")}}}),
                       discovery::testing::loopback_route(server.port()), identity.certificate_pem};
    // The app and the fixture share this one object, so a later change to
    // network->guides_list_address reaches the next export. Without the registration the command
    // would fall back to the default settings and direct connections.
    app.manage(network);
  }

  // Dispatches without waiting for the answer, so a test can act while the export runs. The id is
  // pasted into the JSON as it stands and must hold no quote or backslash. The caller has to keep
  // the returned call until its outcome is read.
  std::unique_ptr<RecordedCall> start(std::string_view request_id) {
    auto recorded = std::make_unique<RecordedCall>("main", "guide_grabber_channels",
                                                   R"({"requestId":")" + std::string(request_id) + R"("})");
    dispatch_command(app, recorded->call);
    return recorded;
  }
  // Changes the address before dispatching, since the export reads it from the shared network
  // object. The outcome is text: "ok: " and the reply's JSON, or "error: " and the code.
  std::string export_at(std::string_view path, std::string_view request_id = "grabber-1") {
    network->guides_list_address = "https://lists.test" + std::string(path);
    auto recorded = start(request_id);
    return zorvex::testing::outcome_of(*recorded, 40s);
  }
  // Counts every request since the fixture was built, so a test that has already exported must
  // compare with an earlier count rather than with zero.
  std::size_t requests() const { return server.requests().size(); }

  // Ends the stalled answer (a TLS client's hang-up is not seen by the server's peek).
  std::atomic<bool> released{false};
  // Issued for lists.test, the host name in the addresses the tests use, so the name the client
  // asks for matches the certificate.
  discovery::testing::TlsIdentity identity = discovery::testing::make_self_signed_identity({"lists.test"});
  TestHttpServer server{[this](const ReceivedRequest& request, Connection& c) {
                          // /declared-large announces 48 MiB plus one byte but sends only "[]", so
                          // its limit error has to come from the declared length and not from the
                          // bytes received. /cut promises 100 bytes and closes after 8, which must
                          // count as a broken transfer and not as invalid JSON. /object and
                          // /no-site-id are complete, well-formed JSON of the wrong shape.
                          const std::map<std::string, std::string> responses = {
                              {"/api/guides.json", TestHttpServer::response(200, kList)},
                              {"/moved", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
                              {"/object", TestHttpServer::response(200, R"({"site":"a","site_id":"1"})")},
                              {"/no-site-id", TestHttpServer::response(200, R"([{"site":"a"}])")},
                              {"/declared-large",
                               "HTTP/1.1 200 OK\r\nContent-Length: 50331649\r\nConnection: close\r\n\r\n[]"},
                              {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[{\"site\""},
                          };
                          if (request.target == "/stall") {
                            // At most 800 pauses of 25 ms, about 20 seconds, so a test that stops
                            // early cannot hold the server for ever. The flag is atomic because
                            // the test sets it while the handler is polling.
                            for (int i = 0; i < 800 && !released.load(); ++i) c.pause(25ms);
                            return;
                          }
                          // A target outside the table gets a 404, which is what the "/missing"
                          // case relies on.
                          const auto found = responses.find(request.target);
                          c.send(found == responses.end() ? TestHttpServer::response(404, "") : found->second);
                        },
                        identity};
  std::shared_ptr<GrabberNetwork> network = std::make_shared<GrabberNetwork>();
};

// One.us@SD is held by two catalog rows but gets a single listing. Two has ordinal 11 and One
// ordinal 12, yet One is written first, so the document does not follow the catalog's order.
TEST_F(GuideGrabberCommand, WritesOneListingPerSavedIdentity) {
  const std::string reply = export_at("/api/guides.json");
  ASSERT_TRUE(reply.starts_with("ok: ")) << reply;
  // Skips the four characters of "ok: ", which the assertion above has confirmed.
  const auto value = boost::json::parse(reply.substr(4)).as_object();
  // a.com carries both saved channels, so One.us takes its listing there over b.com's.
  EXPECT_EQ(value.at("xml").as_string(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n"
            "  <channel site=\"a.com\" lang=\"es\" xmltv_id=\"One.us@SD\" site_id=\"7\">One.us@SD</channel>\n"
            "  <channel site=\"a.com\" lang=\"en\" xmltv_id=\"Two.us@SD\" site_id=\"2\">Two</channel>\n"
            "</channels>\n");
  EXPECT_EQ(value.at("channels").as_int64(), 2);
  EXPECT_EQ(value.at("unmatched").as_int64(), 1);  // Lost.us; the removed channel is not asked for
  EXPECT_EQ(boost::json::serialize(value.at("sites")), R"([{"site":"a.com","channels":2}])");
  EXPECT_EQ(value.at("source").as_string(), "https://lists.test/api/guides.json");
  // Boost.JSON objects keep the order in which members were parsed, so this checks the order in
  // the reply's text as well as the names.
  std::vector<std::string> keys;
  for (const auto& member : value) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"xml", "channels", "unmatched", "sites", "source"}));
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(server.requests().front().method, "GET");
  // The list must be asked for whole, in one plain GET with no byte range.
  EXPECT_EQ(server.requests().front().headers.count("range"), 0u);
  EXPECT_TRUE(testing::eventually([&] { return state->operations->in_flight() == 0; }));
}

// No identities is a valid input: the export still succeeds, with zero channels and zero
// unmatched, instead of stopping after the catalog read.
TEST_F(GuideGrabberCommand, AnEmptyCatalogStillDownloadsTheList) {
  sql("DELETE FROM channel;");
  const std::string reply = export_at("/api/guides.json");
  EXPECT_NE(reply.find(R"("channels":0,"unmatched":0,"sites":[])"), std::string::npos) << reply;
  EXPECT_EQ(requests(), 1u);
}

TEST_F(GuideGrabberCommand, DownloadFailuresAnswerTheirCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/missing", "error: guide-grabber-unavailable"},
      {"/moved", "error: guide-grabber-unavailable"},
      {"/object", "error: guide-grabber-invalid"},
      {"/no-site-id", "error: guide-grabber-invalid"},
      {"/declared-large", "error: guide-grabber-limit"},
      {"/cut", "error: guide-grabber-network-unavailable"},
  };
  // Each case reuses the id "grabber-1", so the loop also depends on the id being free once an
  // answer has arrived. Otherwise the next case would get "duplicate-request-id".
  for (const auto& [path, expected] : cases) EXPECT_EQ(export_at(path), expected) << path;
  // The address policy stays in force: plain http and a loopback address are never asked.
  const std::size_t asked = requests();
  for (const std::string& address : std::vector<std::string>{"http://lists.test/api/guides.json",
                                    "https://127.0.0.1:" + std::to_string(server.port()) + "/api/guides.json"}) {
    // Set directly because export_at can only build https addresses on lists.test.
    network->guides_list_address = address;
    // The temporary call returned by start lives until the end of the full expression, so it is
    // still there while outcome_of waits on it.
    EXPECT_EQ(zorvex::testing::outcome_of(*start("grabber-2"), 40s), "error: guide-grabber-network-unavailable")
        << address;
  }
  EXPECT_EQ(requests(), asked);
  // The reply is sent before the operation lets go of its slot.
  EXPECT_TRUE(testing::eventually([&] { return state->operations->in_flight() == 0; }));
}

TEST_F(GuideGrabberCommand, TooManyIdentitiesFailBeforeAnyDownload) {
  // The recursion yields i from 1 to 100001, each with its own provider id, on top of the
  // fixture's three identities. Ordinals start at 101, clear of the fixture's 11 to 17.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100001) "
      "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) "
      "SELECT 'c'||i,'s1','C'||i||'.us@SD','C','news',100+i FROM n;");
  EXPECT_EQ(export_at("/api/guides.json"), "error: guide-catalog-channel-limit");
  // The identities are read in the first step, and its error rejects the command before the
  // download step starts, so the server must have seen nothing.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(GuideGrabberCommand, CancelledOrRepeatedRequestIds) {
  network->guides_list_address = "https://lists.test/stall";
  auto first = start("grabber-x");
  // Waits up to 10 seconds for the request to reach the server. By then the id is registered and
  // the download is under way, which both the repeat and the cancellation below need.
  for (int i = 0; i < 400 && requests() == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(requests(), 1u);
  // The same id while the first holds it: refused once the catalog has been read, never asked.
  EXPECT_EQ(zorvex::testing::outcome_of(*start("grabber-x"), 40s), "error: duplicate-request-id");
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(zorvex::testing::answer_on(app, "cancel_playlist", R"({"requestId":"grabber-x"})"), "null");
  // The server is still stalling here, so this answer can only come from the cancellation, not
  // from the end of the response.
  EXPECT_EQ(zorvex::testing::outcome_of(*first, 40s), "error: guide-grabber-canceled");
  released.store(true);
  // The operation can outlive its reply, so its slot is polled for up to 10 seconds. Going on
  // sooner would change the shared address while the old export might still be using it.
  for (int i = 0; i < 400 && state->operations->in_flight() != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(state->operations->in_flight(), 0u);
  // The id is free again.
  EXPECT_TRUE(export_at("/api/guides.json", "grabber-x").starts_with("ok: "));
}

}  // namespace
}  // namespace zorvex::guide_commands
