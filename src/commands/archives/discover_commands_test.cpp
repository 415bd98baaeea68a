// public_archive_discover_step end to end through the command table: a ready data directory
// with its archive library, the provider services on a loopback HTTPS server reached through the
// test-only reroute hook, and the library read before and after each call.
#include "commands/archives/discover_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_provider_net/provider_network.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_discovery/discover_test_support.h"
#include "commands/archives/archive_command_test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace dt = discovery::testing;
using archives::testing::nasa_assets_body;
using archives::testing::nasa_record;
using archives::testing::nasa_search_body;
using archives::testing::ok;

// Fixture that answers the provider hosts from one FakeProviders table: a test sets replies by
// key, makes calls, then reads providers.seen() to learn which requests were made.
class DiscoverCommand : public testing::ArchiveLoopbackCommandTest {
 protected:
  DiscoverCommand() : ArchiveLoopbackCommandTest({"images-api.nasa.gov", "images-assets.nasa.gov", "www.loc.gov"}) {}
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) override {
    providers.serve(request, connection);
  }

  void SetUp() override {
    ArchiveLoopbackCommandTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before going on.
    if (HasFatalFailure()) return;
    // An empty Library of Congress page by default: that provider completes with nothing examined,
    // so the counts in these tests come from NASA alone.
    providers.set("loc-search:1", ok(R"({"results":[]})"));
  }
  // The extra text is pasted in after the last field of the request, so it must bring its own
  // leading comma.
  static std::string args(const std::string& revision, const std::string& extra = "") {
    return R"({"request":{"schemaVersion":1,"requestId":"discover-1","expectedRevision":")" + revision +
           R"(","query":"apollo","languageMode":"all","contentType":"all","curatedOnly":false,)" +
           R"("favoritesOnly":false,"restart":false,"explicitAction":true)" + extra + "}}";
  }
  using ArchiveLoopbackCommandTest::call;
  // Without the using-declaration above, this overload would hide the base's call that takes a
  // command name.
  std::string call(const std::string& arguments) { return call("public_archive_discover_step", arguments); }
  std::int64_t items() {
    return archives::testing::read_number(library, "SELECT count(*) FROM public_archive_item_v1");
  }
  // Each id gets a search record and its own asset document, because a hit is stored only once
  // that document has been read. With next set, the reply points to a further page; nullopt makes
  // this the last one.
  void serve_nasa_page(int page, const std::vector<std::string>& ids, std::optional<int> next) {
    std::vector<bj::value> records;
    for (const auto& id : ids) {
      records.push_back(nasa_record(id, "Apollo " + id));
      providers.set("/asset/" + id, ok(nasa_assets_body(id)));
    }
    providers.set("nasa-search:" + std::to_string(page), ok(nasa_search_body(records, next)));
  }
  // Returns a reference into the receipt, so the caller must keep the parsed value in a variable.
  // An unknown id fails the test and gives an empty object, on which a following at() throws.
  static const bj::object& provider(const bj::value& receipt, std::string_view id) {
    for (const auto& entry : receipt.at("providers").as_array()) {
      if (entry.at("providerId").as_string() == id) return entry.as_object();
    }
    static const bj::object none;
    ADD_FAILURE() << id;
    return none;
  }

  archives::testing::FakeProviders providers;
};

// Page 1 offers four items and points to page 2, which offers one and ends the search, so two
// steps take the stored items from 4 to 5.
TEST_F(DiscoverCommand, StepsFillTheProviderCatalogPageByPageAndAStaleRevisionIsRefused) {
  serve_nasa_page(1, {"A-1", "A-2", "A-3", "A-4"}, 2);
  serve_nasa_page(2, {"A-5"}, std::nullopt);
  const auto start = revision();

  const auto first = body(call(args(start)));
  // Revisions travel as decimal strings, and a committed step raises the library's by one: a start
  // of 7 would give 8.
  const auto after_first = std::to_string(std::stoll(start) + 1);
  // Compared as serialized text, so the order of keys and providers counts too. The state of nasa
  // is partial because page 2 remains, and that makes more true; commons, lacking a contact, does
  // not hold more at true, as the second step shows.
  EXPECT_EQ(bj::serialize(first),
            R"({"schemaVersion":1,"committed":true,"revision":")" + after_first +
                R"(","examined":4,"admitted":4,"providers":[)"
                R"({"providerId":"loc","state":"complete","examined":0,"admitted":0,"retryAfterMs":null,"reason":null},)"
                R"({"providerId":"nasa","state":"partial","examined":4,"admitted":4,"retryAfterMs":null,"reason":null},)"
                R"({"providerId":"commons","state":"configuration-required","examined":0,"admitted":0,"retryAfterMs":null,"reason":"public-archive-contact-required"}],)"
                R"("more":true})");
  EXPECT_EQ(items(), 4);

  // The revision the first step started from is stale now: refused before any request, with
  // the library untouched.
  const auto bytes = primary();
  // Counted before the refused call, since its error text alone would not show that no request was
  // sent.
  const auto asked = providers.seen().size();
  EXPECT_EQ(call(args(start)), "error: archive-revision-stale");
  EXPECT_EQ(providers.seen().size(), asked);
  EXPECT_EQ(primary(), bytes);

  // This revision is still current because the refused call in between did not move it.
  const auto second = body(call(args(after_first)));
  EXPECT_EQ(second.at("revision").as_string(), std::to_string(std::stoll(after_first) + 1));
  EXPECT_EQ(provider(second, "nasa").at("state").as_string(), "complete");
  EXPECT_EQ(second.at("admitted").as_int64(), 1);
  EXPECT_FALSE(second.at("more").as_bool());
  EXPECT_EQ(items(), 5);
  EXPECT_EQ(providers.seen().back(), "/asset/A-5");
}

TEST_F(DiscoverCommand, RefusedRequestsChangeNothing) {
  const auto rev = revision();
  const auto bytes = primary();
  // An empty outcome stands for a message of which only the beginning is compared. A leading zero
  // makes a revision malformed, so "0" + rev is invalid rather than stale, while the largest
  // signed 64-bit number is well formed and merely not the current one.
  const struct {
    const char* name;
    std::string arguments;
    std::string outcome;
  } cases[] = {
      {"no request", "{}", "error: invalid args `request` for command `public_archive_discover_step`: command "
                           "public_archive_discover_step missing required key request"},
      {"a key outside the record", args(rev, R"(,"provider":"nasa")"), ""},
      {"no explicit action",
       R"({"request":{"schemaVersion":1,"requestId":"r","expectedRevision":")" + rev +
           R"(","query":"apollo","languageMode":"all","contentType":"all","curatedOnly":false,"favoritesOnly":false,"restart":false,"explicitAction":false}})",
       "error: public-archive-request-invalid"},
      {"decade 1965", args(rev, R"(,"decade":1965)"), "error: public-archive-request-invalid"},
      {"a forged revision", args("0" + rev), "error: archive-revision-invalid"},
      {"a revision ahead of the library", args("9223372036854775807"), "error: archive-revision-stale"},
  };
  for (const auto& c : cases) {
    const auto outcome = call(c.arguments);
    if (c.outcome.empty()) {
      // With position 0, rfind matches only at the start of the string, so this is a prefix test.
      EXPECT_EQ(outcome.rfind("error: invalid args `request`", 0), 0u) << c.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
  // Checked once for the whole table: a single case that reached a provider or wrote to the
  // library would break these.
  EXPECT_TRUE(providers.seen().empty());
  EXPECT_EQ(primary(), bytes);
  EXPECT_EQ(revision(), rev);
}

TEST_F(DiscoverCommand, BrokenDocumentsAndRateLimitingBecomeTheProvidersState) {
  // An asset list cut short, and one over the 2 MiB document limit: those hits stay pending,
  // the other two are stored.
  serve_nasa_page(1, {"A-1", "A-2", "A-3", "A-4"}, std::nullopt);
  // The header promises 400 bytes and the body holds 14.
  providers.set("/asset/A-2", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n{\"collection\":");
  // The padding alone is 2,200,000 bytes, against 2,097,152 in 2 MiB.
  providers.set("/asset/A-3", ok(R"({"collection":{"pad":")" + std::string(2'200'000, 'x') + "\"}}"));
  const auto first = body(call(args(revision())));
  const auto& nasa = provider(first, "nasa");
  // All four hits of the page count as examined, but only the two whose asset documents could be
  // read are admitted.
  EXPECT_EQ(nasa.at("examined").as_int64(), 4);
  EXPECT_EQ(nasa.at("admitted").as_int64(), 2);
  EXPECT_EQ(nasa.at("state").as_string(), "failed");
  EXPECT_EQ(nasa.at("reason").as_string(), "public-archive-network-unavailable");
  EXPECT_EQ(items(), 2);

  // The next step asks for the two pending items again; the server now limits its rate.
  providers.set("/asset/A-2", dt::TestHttpServer::response(429, "{}", "Retry-After: 90\r\n"));
  // Taken before the call because retryAfterMs is a point on this clock, not a duration: a
  // Retry-After of 90 seconds received later gives at least now + 90,000, and the check below
  // leaves one second of slack.
  const auto now = archives::archive_clock_ms().value_or(0);
  const auto second = body(call(args(first.at("revision").as_string().c_str())));
  const auto& waiting = provider(second, "nasa");
  EXPECT_EQ(waiting.at("state").as_string(), "waiting");
  EXPECT_EQ(waiting.at("reason").as_string(), "public-archive-rate-limited");
  ASSERT_TRUE(waiting.at("retryAfterMs").is_number());
  EXPECT_GE(waiting.at("retryAfterMs").to_number<std::int64_t>(), now + 89'000);
  // A waiting provider still has items to read, so more stays true.
  EXPECT_TRUE(second.at("more").as_bool());
  EXPECT_EQ(items(), 2);

  // Waiting: the following step makes no request to the provider.
  const auto asked = providers.seen().size();
  // The wait outlasts the step that met it. The count covers all providers, so the finished
  // Library of Congress search is not repeated either.
  const auto third = body(call(args(second.at("revision").as_string().c_str())));
  EXPECT_EQ(provider(third, "nasa").at("state").as_string(), "waiting");
  EXPECT_EQ(providers.seen().size(), asked);
}

}  // namespace
}  // namespace zorvex::archive_commands
