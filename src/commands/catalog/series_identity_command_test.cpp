// series_identity_lookup through the real command table against an https server on 127.0.0.1
// that stands in for the series service (its host name resolves, in the test, to a public
// address routed to that server).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "catalog/series_identity.h"
#include "commands/catalog/catalog_network.h"
#include "commands/frame/native_state.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"
#include "shell/request_registry.h"

namespace zorvex::catalog_commands {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// Exercises the lookup over real TLS connections, with a table of canned responses that each test
// installs before it asks. The blocking helper waits for the reply, while the non-blocking one
// leaves a call pending so that it can be cancelled midway. The server's handler and the test body
// share the table under a mutex. The rate gate is shared by the whole process, so the test that
// closes it must open it again.
constexpr const char* kHost = "api.series.test";

using Routes = std::map<std::string, std::string>;  // request target -> whole response

// The mutex, the routes and the promise are declared before the server, whose handler uses them,
// so they still exist while the server is being destroyed.
class SeriesLookupCommand : public ::testing::Test {
 protected:
  SeriesLookupCommand() {
    app.manage(state);
    network->series_host = kHost;
    use_address("93.184.216.34");
    app.manage(network);
  }

  // Replaces the access settings in the object the app already holds, so it must be called before
  // the lookup it is meant to affect.
  void use_address(const char* address) {
    network->access = {std::make_shared<discovery::testing::TableResolver>(
                           std::map<std::string, std::vector<discovery::IpAddress>>{
                               {kHost, {discovery::testing::ip(address)}}}),
                       discovery::testing::loopback_route(server.port()), identity.certificate_pem};
  }

  // Replaces the whole table: routes from an earlier call are gone, and their targets then get a
  // 500.
  void serve(Routes next) {
    const std::lock_guard lock(mutex);
    routes = std::move(next);
  }

  // Returns without waiting. The recorded call lives on the heap and the caller must keep it until
  // its outcome has been read, because the command answers into it.
  std::unique_ptr<RecordedCall> start(std::string_view query, std::string_view id = "s") {
    auto recorded = std::make_unique<RecordedCall>(
        "main", "series_identity_lookup",
        R"({"query":")" + std::string(query) + R"(","requestId":")" + std::string(id) + R"("})");
    dispatch_command(app, recorded->call);
    return recorded;
  }
  // Every lookup uses the id "s", so a run of them works only if each one releases the id when it
  // ends.
  std::string lookup(std::string_view query) {
    return zorvex::testing::outcome_on(app, "series_identity_lookup",
                                       R"({"query":")" + std::string(query) + R"(","requestId":"s"})");
  }

  discovery::testing::TlsIdentity identity = discovery::testing::make_self_signed_identity({kHost});
  std::mutex mutex;
  Routes routes;  // guarded by mutex
  // A promise can be set only once, so a test may let just one request reach the "stall" route.
  std::promise<void> stalled;
  TestHttpServer server{[this](const ReceivedRequest& request, Connection& c) {
                          std::string response;
                          {
                            // The lock covers only the table lookup. Held through the stall below,
                            // it would block serve() for up to five seconds.
                            const std::lock_guard lock(mutex);
                            auto found = routes.find(request.target);
                            response = found == routes.end() ? TestHttpServer::response(500, "") : found->second;
                          }
                          if (response == "stall") {
                            stalled.set_value();
                            c.hold(std::chrono::milliseconds(5000));
                            return;
                          }
                          c.send(response);
                        },
                        identity};
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<CatalogNetwork> network = std::make_shared<CatalogNetwork>();
};

std::string ok(std::string_view body) { return TestHttpServer::response(200, body); }

// The padded query is trimmed and its space sent as "+". The person scores 0.95, so their credits
// are fetched by id 42. Credits arrive with Space Force (2020) first, but the reply puts The
// Office (2005) first. Dates shrink to years, a missing end year is left out, and a webChannel
// name serves as the network.
TEST_F(SeriesLookupCommand, FoundShowsAndAPersonWithTheirShows) {
  serve({{"/search/shows?q=steve+carell", ok(R"([{"score":0.7,"show":{"name":"The Office","premiered":"2005-03-24",
            "ended":"2013-05-16","network":{"name":"NBC"}}}])")},
         {"/search/people?q=steve+carell", ok(R"([{"score":0.95,"person":{"id":42,"name":"Steve Carell"}}])")},
         {"/people/42/castcredits?embed=show",
          ok(R"([{"_embedded":{"show":{"name":"Space Force","premiered":"2020-05-29","webChannel":{"name":"Stream"}}}},
                 {"_embedded":{"show":{"name":"The Office","premiered":"2005-03-24"}}}])")}});
  EXPECT_EQ(lookup("  steve carell "),
            R"(ok: {"shows":[{"name":"The Office","premieredYear":2005,"endedYear":2013,"network":"NBC"}],)"
            R"("person":{"name":"Steve Carell","shows":[{"name":"The Office","premieredYear":2005},)"
            R"({"name":"Space Force","premieredYear":2020,"network":"Stream"}]},)"
            R"j("attribution":"Show information from TVmaze (CC BY-SA 4.0)"})j");
  const auto requests = server.requests();
  // Shows, people and credits make three requests. The assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), catalog::kSeriesUserAgent);
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

TEST_F(SeriesLookupCommand, NotFoundMalformedAndOversizedAnswers) {
  // Two brackets around the limit's worth of spaces make limit + 2 bytes of valid, empty JSON
  // array, so only the length can be the reason for refusal.
  const std::string oversized = "[" + std::string(catalog::kSeriesResponseLimit, ' ') + "]";
  // A 404 on shows counts as nothing found, and a person scoring 0.84 is left out. Where only the
  // shows route is given, a people request would get a 500, so a reply of series-response-invalid
  // shows that the first bad answer decides. The empty table of the last case makes the server
  // answer 500.
  const struct {
    const char* name;
    Routes routes;
    const char* reply;
  } cases[] = {
      {"nothing found",
       {{"/search/shows?q=nobody", TestHttpServer::response(404, "")},
        {"/search/people?q=nobody", ok(R"([{"score":0.84,"person":{"id":1,"name":"Nobody"}}])")}},
       R"j(ok: {"shows":[],"attribution":"Show information from TVmaze (CC BY-SA 4.0)"})j"},
      {"not JSON", {{"/search/shows?q=nobody", ok("[{")}}, "error: series-response-invalid"},
      {"not an array", {{"/search/shows?q=nobody", ok("{}")}}, "error: series-response-invalid"},
      {"person answer malformed",
       {{"/search/shows?q=nobody", ok("[]")}, {"/search/people?q=nobody", ok("7")}},
       "error: series-response-invalid"},
      {"declared too long", {{"/search/shows?q=nobody", ok(oversized)}}, "error: series-response-limit"},
      {"too long without a length",
       {{"/search/shows?q=nobody", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + oversized}},
       "error: series-response-limit"},
      {"redirect", {{"/search/shows?q=nobody", TestHttpServer::response(301, "", "Location: /elsewhere\r\n")}},
       "error: series-response-refused"},
      {"server error", {}, "error: series-response-refused"},
  };
  for (const auto& row : cases) {
    serve(row.routes);
    EXPECT_EQ(lookup("nobody"), row.reply) << row.name;
  }
}

TEST_F(SeriesLookupCommand, RefusedBeforeAnyRequest) {
  EXPECT_EQ(lookup("x"), "error: series-query-invalid");
  EXPECT_EQ(lookup("http://x"), "error: series-query-invalid");
  // A private address is refused even though the route would have led to the test server.
  use_address("10.0.0.7");
  EXPECT_EQ(lookup("private"), "error: series-destination-refused");
  // This name is not in the resolver's table, so resolution itself fails.
  network->series_host = "unknown.test";
  EXPECT_EQ(lookup("unresolved"), "error: series-network-unavailable");
  EXPECT_EQ(server.accepted_connections(), 0u);
}

TEST_F(SeriesLookupCommand, ARateLimitClosesTheGateForItsPause) {
  serve({{"/search/shows?q=busy", TestHttpServer::response(429, "", "Retry-After: 600\r\n")}});
  // Taken before the lookup so that the bounds hold however long it runs. The server asks for 600
  // seconds, but the gate is still closed at 119 and open again by 121, so the pause is cut to
  // about two minutes.
  const auto before = catalog::SeriesRateGate::Clock::now();
  EXPECT_EQ(lookup("busy"), "error: series-rate-limited");
  auto& gate = catalog::SeriesRateGate::shared();
  EXPECT_TRUE(gate.closed(before + std::chrono::seconds(119)));
  EXPECT_FALSE(gate.closed(catalog::SeriesRateGate::Clock::now() + std::chrono::seconds(121)));
  EXPECT_EQ(lookup("busy"), "error: series-rate-limited");
  EXPECT_EQ(server.requests().size(), 1u);  // the second lookup sent nothing
  // Ends the pause now, otherwise later lookups in this process would be refused as rate limited.
  gate.close_until(catalog::SeriesRateGate::Clock::now());
}

TEST_F(SeriesLookupCommand, CancelledByItsRequestIdAndTheIdIsReleased) {
  serve({{"/search/shows?q=slow", "stall"}});
  auto pending = start("slow", "slow-id");
  // Waits until the server holds the request, so the cancel hits a lookup that is truly under way.
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The id is still taken, so this call is refused, and the first one stays pending.
  auto duplicate = start("slow", "slow-id");
  EXPECT_EQ(zorvex::testing::outcome_of(*duplicate), "error: duplicate-request-id");
  {
    // The inner scope releases the registry lock before the test waits for the cancelled call's
    // outcome.
    auto registry = state->requests.lock();
    ASSERT_TRUE(registry);
    cancel_request_id(**registry, "slow-id");
  }
  EXPECT_EQ(zorvex::testing::outcome_of(*pending), "error: series-canceled");
  serve({{"/search/shows?q=again", ok("[]")}, {"/search/people?q=again", ok("[]")}});
  // Reusing the same id succeeds only if the cancelled call gave it back.
  EXPECT_EQ(zorvex::testing::outcome_of(*start("again", "slow-id")),
            R"j(ok: {"shows":[],"attribution":"Show information from TVmaze (CC BY-SA 4.0)"})j");
}

}  // namespace
}  // namespace zorvex::catalog_commands
