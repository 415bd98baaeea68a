// Discover steps against loopback provider services and a real library: results land in the
// provider catalog page by page and a later step continues from the stored checkpoint; rate
// limiting, broken and refused documents become the provider's state without ending the step;
// what a step refuses leaves the library byte for byte as it was.
#include "archives/archive_provider_discovery/discover_step.h"

#include <gtest/gtest.h>

#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_discovery/discover_test_support.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
using testing::nasa_assets_body;
using testing::nasa_record;
using testing::nasa_search_body;
using testing::ok;
namespace dt = discovery::testing;

// Each test gets a fresh library and a scripted set of provider answers. The tests set answers by
// key, run whole steps through `provider_discover_work`, and then compare the result with the
// requests seen and the rows or bytes stored.
class DiscoverStep : public testing::ProviderLoopbackTest {
 protected:
  void SetUp() override {
    // The handler reads `providers` on each request, so a test can change an answer between two
    // steps.
    respond_ = [this](const dt::ReceivedRequest& request, dt::Connection& connection) {
      providers.serve(request, connection);
    };
    testing::make_ready_library(ready);
    // The Library of Congress search is empty by default, so that provider completes in the first
    // step and the tests can concentrate on NASA.
    providers.set("loc-search:1", ok(R"({"results":[]})"));
  }

  // The smallest request that passes the checks. The revision has no default because each step
  // that stores something makes the earlier one stale.
  PublicArchiveDiscoverRequest request(std::string revision) const {
    PublicArchiveDiscoverRequest r;
    r.request_id = "step-1";
    r.query = "apollo";
    r.expected_revision = std::move(revision);
    r.explicit_action = true;
    return r;
  }
  // No admission check is set, so every step is admitted, and the budget stays at its default. The
  // fixture brings its own gate so that the process-wide one is not involved.
  Result<PublicArchiveDiscoverResult> step(const PublicArchiveDiscoverRequest& r) {
    DiscoverContext context;
    context.library = [this] { return Result<ArchiveLibraryHandle>(ready.handle); };
    context.network = call();
    context.gate = &gate;
    return provider_discover_work(r, context);
  }
  // Read from the library each time, so it also fits after a step whose result the test did not
  // keep.
  std::string revision() { return std::to_string(testing::catalog_revision(ready.handle)); }
  std::int64_t items() { return testing::read_number(ready.handle, "SELECT count(*) FROM public_archive_item_v1"); }
  // Sets up one search page and the asset list of each id on it. The titles all begin with
  // "Apollo", so they match the fixture's query, and `next` names the following page or, when
  // absent, ends the search.
  void serve_nasa_page(int page, std::vector<std::string> ids, std::optional<int> next) {
    std::vector<boost::json::value> records;
    for (const auto& id : ids) {
      records.push_back(nasa_record(id, "Apollo " + id));
      providers.set("/asset/" + id, ok(nasa_assets_body(id)));
    }
    providers.set("nasa-search:" + std::to_string(page), ok(nasa_search_body(records, next)));
  }
  const ProviderDiscoveryEntry& entry(const PublicArchiveDiscoverResult& result, const char* provider) {
    for (const auto& e : result.providers) {
      if (e.provider_id == provider) return e;
    }
    // A missing provider is a non-fatal failure, so a reference must still be returned; the static
    // empty entry lives long enough for that. A found entry refers into `result`, which the caller
    // has to keep alive.
    static const ProviderDiscoveryEntry none;
    ADD_FAILURE() << provider;
    return none;
  }

  testing::ReadyLibrary ready;
  testing::FakeProviders providers;
  std::timed_mutex gate;
};

TEST_F(DiscoverStep, ResultsLandPageByPageAndTheNextStepContinuesFromTheCheckpoint) {
  // Four hits fill a page exactly, so the first step uses up page 1 and stores page 2 as its
  // cursor.
  serve_nasa_page(1, {"A-1", "A-2", "A-3", "A-4"}, 2);
  serve_nasa_page(2, {"A-5"}, std::nullopt);
  const auto start = revision();

  auto first = step(request(start));
  ASSERT_TRUE(first) << first.error().code;
  // The revision goes up by one, not by one per provider, because all outcomes share a single
  // commit.
  EXPECT_EQ(first->revision, std::to_string(std::stoll(start) + 1));
  EXPECT_EQ(first->examined, 4u);
  EXPECT_EQ(first->admitted, 4u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(entry(*first, "nasa").state, "partial");
  EXPECT_EQ(entry(*first, "loc").state, "complete");
  // This provider is answered before any network use and does not keep the others from storing
  // their results.
  EXPECT_EQ(entry(*first, "commons").state, "configuration-required");
  EXPECT_EQ(entry(*first, "commons").reason, "public-archive-contact-required");
  EXPECT_EQ(items(), 4);

  // The same revision again is stale now, and nothing is asked of any provider.
  const auto asked = providers.seen().size();
  // The first call repeats a revision that was valid before the commit, the second uses one that
  // was never reached. Both must fail while the start is read, which the unchanged request count
  // confirms.
  EXPECT_EQ(code_of(step(request(start))), "archive-revision-stale");
  EXPECT_EQ(code_of(step(request("999"))), "archive-revision-stale");
  EXPECT_EQ(providers.seen().size(), asked);

  auto second = step(request(first->revision));
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->revision, std::to_string(std::stoll(first->revision) + 1));
  EXPECT_EQ(entry(*second, "nasa").state, "complete");
  EXPECT_EQ(second->admitted, 1u);
  EXPECT_FALSE(second->more);
  EXPECT_EQ(items(), 5);
  // By now NASA is the only provider still asking, so the order of requests is fixed: page 2 and
  // then its one item.
  EXPECT_EQ(providers.seen().back(), "/asset/A-5");

  // Everything complete: no request, no write, the same revision.
  const auto primary = testing::bytes_of(ready.primary());
  // Taken after the second step, so the counts and bytes compared below belong to the third step
  // alone.
  const auto before = providers.seen().size();
  auto third = step(request(second->revision));
  ASSERT_TRUE(third) << third.error().code;
  EXPECT_EQ(third->revision, second->revision);
  EXPECT_EQ(providers.seen().size(), before);
  EXPECT_EQ(testing::bytes_of(ready.primary()), primary);

  // A restart begins the search again from the first page.
  auto restarted = request(third->revision);
  restarted.restart = true;
  auto again = step(restarted);
  ASSERT_TRUE(again) << again.error().code;
  // Page 1 again announces a next page, so the restarted search is back to partial although the
  // search had been complete.
  EXPECT_EQ(entry(*again, "nasa").state, "partial");
  EXPECT_EQ(providers.seen()[before], "nasa-search:1");
}

TEST_F(DiscoverStep, RateLimitingMakesTheProviderWaitUntilItsRetryTime) {
  providers.set("nasa-search:1", dt::TestHttpServer::response(429, "{}", "Retry-After: 120\r\n"));
  // The clock is read before the step. With a retry time of 120 s the stored time must fall
  // between 119 s and 126 s after this reading, which leaves room for rounding and for a slow run.
  const auto before = archive_clock_ms().value_or(0);
  auto first = step(request(revision()));
  ASSERT_TRUE(first) << first.error().code;
  const auto& nasa = entry(*first, "nasa");
  EXPECT_EQ(nasa.state, "waiting");
  EXPECT_EQ(nasa.reason, "public-archive-rate-limited");
  ASSERT_TRUE(nasa.retry_after_ms);
  EXPECT_GE(*nasa.retry_after_ms, static_cast<std::uint64_t>(before + 119'000));
  EXPECT_LE(*nasa.retry_after_ms, static_cast<std::uint64_t>(before + 121'000 + 5'000));
  // A waiting provider still counts as unfinished, so the result says there is more to fetch.
  EXPECT_TRUE(first->more);

  // The stored checkpoint keeps the retry time: the next step does not ask.
  const auto asked = providers.seen().size();
  auto second = step(request(first->revision));
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(entry(*second, "nasa").state, "waiting");
  EXPECT_EQ(entry(*second, "nasa").retry_after_ms, nasa.retry_after_ms);
  EXPECT_EQ(providers.seen().size(), asked);
  // The second step ends at the stored retry time and hands the checkpoint back as it was, so the
  // revision does not move.
  EXPECT_EQ(second->revision, first->revision);
}

TEST_F(DiscoverStep, AnItemThatCannotBeReadStaysPendingWhileTheOthersAreStored) {
  serve_nasa_page(1, {"A-1", "A-2", "A-3", "A-4"}, std::nullopt);
  // A-2's asset list is cut short: the server announces more than it sends.
  providers.set("/asset/A-2", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n{\"collection\":");
  auto first = step(request(revision()));
  ASSERT_TRUE(first) << first.error().code;
  const auto& nasa = entry(*first, "nasa");
  // All four hits are examined although the second one fails: the failure is remembered and the
  // loop goes on to A-3 and A-4.
  EXPECT_EQ(nasa.examined, 4u);
  EXPECT_EQ(nasa.admitted, 3u);
  // One unreadable item is enough to mark the provider as failed, but the three good items are
  // stored in the same commit.
  EXPECT_EQ(nasa.state, "failed");
  EXPECT_EQ(nasa.reason, "public-archive-network-unavailable");
  EXPECT_EQ(items(), 3);

  // Answered properly now, the hit left pending completes the provider.
  providers.set("/asset/A-2", ok(nasa_assets_body("A-2")));
  auto second = step(request(first->revision));
  ASSERT_TRUE(second) << second.error().code;
  // Only A-2 was left in the checkpoint. It is fetched without asking for the search page again,
  // and since that page had no continuation the provider is then complete.
  EXPECT_EQ(entry(*second, "nasa").examined, 1u);
  EXPECT_EQ(entry(*second, "nasa").state, "complete");
  EXPECT_EQ(items(), 4);
}

TEST_F(DiscoverStep, RefusedSearchPagesLeaveTheLibraryAsItWas) {
  const auto records = [](int n) {
    std::vector<boost::json::value> list;
    for (int i = 1; i <= n; ++i) list.push_back(nasa_record("A-" + std::to_string(i), "Apollo"));
    return list;
  };
  // Each altered record breaks one rule of the hit check and is otherwise a normal record, so the
  // refusal can be put down to that rule: the source address, the item id or the title.
  auto foreign = nasa_record("A-1", "Apollo");
  foreign.as_object()["href"] = "https://images-assets.evil.example/video/A-1/collection.json";
  auto bad_id = nasa_record("A-1", "Apollo");
  bad_id.at("data").at(0).as_object()["nasa_id"] = "../etc";
  auto blank = nasa_record("A-1", " ");
  // Most reasons are the general metadata one because the codes behind them have no row of their
  // own in the failure table; the truncated answer is a network failure. The large body has
  // 2'100'000 filler bytes, just above the 2'097'152 of 2 MiB.
  const struct {
    const char* name;
    std::string response;
    std::string reason;
  } cases[] = {
      {"five hits", ok(nasa_search_body(records(5))), "public-archive-metadata-unavailable"},
      {"a source on another host", ok(nasa_search_body({foreign})), "public-archive-metadata-unavailable"},
      {"an item id outside the rule", ok(nasa_search_body({bad_id})), "public-archive-metadata-unavailable"},
      {"a blank title", ok(nasa_search_body({blank})), "public-archive-metadata-unavailable"},
      {"a next page that goes back", ok(nasa_search_body(records(1), 1)), "public-archive-metadata-unavailable"},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"collection\":{",
       "public-archive-network-unavailable"},
      {"over 2 MiB", ok(R"({"collection":{"items":[],"pad":")" + std::string(2'100'000, 'x') + "\"}}"),
       "public-archive-metadata-unavailable"},
      {"not JSON", ok("<html></html>"), "public-archive-metadata-unavailable"},
      {"server error", dt::TestHttpServer::response(500, "{}"), "public-archive-metadata-unavailable"},
  };
  // The first step stores the Library of Congress provider's completion; from then on a refused
  // page changes nothing at all.
  ASSERT_TRUE(step(request(revision())));
  // Taken after the first step, and used for every case: the revision stays valid throughout only
  // because no refused page causes a commit.
  const auto rev = revision();
  const auto primary = testing::bytes_of(ready.primary());
  const auto backup = testing::bytes_of(ready.backup());
  for (const auto& c : cases) {
    providers.set("nasa-search:1", c.response);
    auto result = step(request(rev));
    ASSERT_TRUE(result) << c.name << ": " << result.error().code;
    // The command itself succeeds in each case; the refusal shows only in the provider's entry.
    EXPECT_EQ(entry(*result, "nasa").state, "failed") << c.name;
    EXPECT_EQ(entry(*result, "nasa").reason, c.reason) << c.name;
    EXPECT_EQ(result->revision, rev) << c.name;
    EXPECT_EQ(testing::bytes_of(ready.primary()), primary) << c.name;
    EXPECT_EQ(testing::bytes_of(ready.backup()), backup) << c.name;
  }
}

TEST_F(DiscoverStep, ViewsThatDoNotAcquireAskNoProvider) {
  auto curated = request(revision());
  curated.curated_only = true;
  auto result = step(curated);
  ASSERT_TRUE(result) << result.error().code;
  // The view is tested before the missing contact, so "commons" is complete here as well and not
  // "configuration-required".
  for (const char* provider : {"loc", "nasa", "commons"}) {
    EXPECT_EQ(entry(*result, provider).state, "complete") << provider;
    EXPECT_EQ(entry(*result, provider).reason, "public-archive-view-does-not-acquire") << provider;
  }
  EXPECT_FALSE(result->more);
  EXPECT_EQ(result->examined, 0u);
  EXPECT_TRUE(providers.seen().empty());
}

TEST_F(DiscoverStep, TheViewDecidesWhichInspectedItemsAreStored) {
  serve_nasa_page(1, {"A-1", "A-2"}, std::nullopt);
  // Replaces only the search page; the asset lists set above still answer for both ids. The titles
  // now differ, so that the query can tell the items apart.
  providers.set("nasa-search:1", ok(nasa_search_body({nasa_record("A-1", "Apollo 11"), nasa_record("A-2", "Gemini")})));
  auto english = request(revision());
  english.language_mode = LanguageMode::english;  // NASA records list no language
  auto refused = step(english);
  ASSERT_TRUE(refused) << refused.error().code;
  // Both items are fetched and counted before the view refuses them, so examined and admitted
  // differ.
  EXPECT_EQ(entry(*refused, "nasa").examined, 2u);
  EXPECT_EQ(entry(*refused, "nasa").admitted, 0u);

  auto any = request(revision());
  // The first step has already used up the only page, so the search is restarted to have the same
  // two hits inspected under the wider view.
  any.restart = true;
  auto matched = step(any);
  ASSERT_TRUE(matched) << matched.error().code;
  EXPECT_EQ(entry(*matched, "nasa").admitted, 1u);  // "Gemini" does not match "apollo"
  EXPECT_EQ(items(), 1);
}

TEST(DiscoverRequest, RefusalsHaveTheirCodes) {
  PublicArchiveDiscoverRequest valid;
  valid.request_id = "r";
  valid.query = "apollo";
  valid.expected_revision = "0";
  valid.explicit_action = true;
  // Changes a copy of the valid request, so each case differs from it only in what it names.
  const auto with = [&](auto change) {
    auto r = valid;
    change(r);
    return r;
  };
  using R = PublicArchiveDiscoverRequest;
  // The limits are tested from both sides: a query of 256 bytes passes and 257 fails, and decade
  // 2020 passes while 2030 fails. The last case breaks two rules at once to fix the order in which
  // they are checked.
  const struct {
    const char* name;
    PublicArchiveDiscoverRequest request;
    std::string code;
  } cases[] = {
      {"valid", valid, "ok"},
      {"decade 2020", with([](R& r) { r.decade = 2020; }), "ok"},
      {"no explicit action", with([](R& r) { r.explicit_action = false; }), "public-archive-request-invalid"},
      {"schema version 2", with([](R& r) { r.schema_version = 2; }), "public-archive-request-invalid"},
      {"query of 257 bytes", with([](R& r) { r.query = std::string(257, 'q'); }), "public-archive-request-invalid"},
      {"query of 256 bytes", with([](R& r) { r.query = std::string(256, 'q'); }), "ok"},
      {"query with an address", with([](R& r) { r.query = "https://x"; }), "public-archive-request-invalid"},
      {"blank query", with([](R& r) { r.query = " \t"; }), "public-archive-request-invalid"},
      {"request id with a tab", with([](R& r) { r.request_id = "a\tb"; }), "public-archive-request-invalid"},
      {"request id with a format character", with([](R& r) { r.request_id = "a\u200bb"; }),
       "public-archive-request-invalid"},
      {"decade 1965", with([](R& r) { r.decade = 1965; }), "public-archive-request-invalid"},
      {"decade 2030", with([](R& r) { r.decade = 2030; }), "public-archive-request-invalid"},
      {"revision 01", with([](R& r) { r.expected_revision = "01"; }), "archive-revision-invalid"},
      {"schema before revision", with([](R& r) { r.schema_version = 2; r.expected_revision = "x"; }),
       "public-archive-request-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(check_discover_request(c.request)), c.code) << c.name;
}

TEST(DiscoverRequest, EnglishIsATagOrAName) {
  // Letter case and surrounding spaces do not matter, and one English entry among several is
  // enough. A tag may carry a region such as "GB" or "419", but "en-" and "en-x" do not count, and
  // an empty list lacks English.
  const struct {
    std::vector<std::string> languages;
    bool lacks;
  } cases[] = {
      {{}, true},           {{"EN"}, false},      {{" english "}, false}, {{"eng"}, false},
      {{"en-GB"}, false},   {{"en-419"}, false},  {{"en-"}, true},        {{"en-x"}, true},
      {{"fr", "En-us"}, false}, {{"french"}, true}, {{"en-gb-oxendict"}, false},
  };
  for (const auto& c : cases) {
    // The first language serves as the label of a failed case; the empty list has none and must
    // not be indexed.
    EXPECT_EQ(language_list_lacks_english(c.languages), c.lacks) << (c.languages.empty() ? "" : c.languages[0]);
  }
}

}  // namespace
}  // namespace zorvex::archives
