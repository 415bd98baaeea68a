// The cleanup plan: which sources a cleanup covers and the hash of what it was planned from.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "sources/cleanup_round.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;

// Leaves allowHttp out unless it is set, while provider() always writes it. Cases that mix the two
// thus also check that a missing flag equals false.
bj::object source(const std::string& id, const std::string& location, bool allow_http = false,
                    const std::string& kind = "url") {
  bj::object s{{"id", id}, {"name", "Name " + id}, {"kind", kind}, {"location", location}};
  if (allow_http) s["allowHttp"] = true;
  return s;
}

// Has no "kind" and carries an extra "provenance", so the planner has to build a proper source
// from it and not pass it through.
bj::object provider(const std::string& id, const std::string& location, bool allow_http = false) {
  return {{"allowHttp", allow_http}, {"id", id}, {"location", location}, {"name", "P " + id}, {"provenance", "user"}};
}

// Uses the planner's own constant, so the alias cases follow if the base address changes.
std::string base(const std::string& file) { return std::string(kPublicPlaylistBase) + file; }

// Keeps the order of the plan, so comparing the ids also checks that catalog sources precede
// providers.
std::vector<std::string> ids_of(const CleanupPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& s : plan.sources) ids.emplace_back(s.at("id").as_string());
  return ids;
}

// Each case names the ids that must remain, in order, and whether the coverage is unknown.
TEST(CleanupPlan, CoversCatalogSourcesAndAcceptedProvidersOnly) {
  struct Case {
    const char* name;
    bj::array sources;
    bj::value providers;
    std::vector<std::string> ids;
    bool unknown = false;
  };
  // In the grant case the upper-case address with port 443 normalizes to that of p1 with the same
  // grant, so p1 is skipped; p2 has the other grant and forms a new key. In the online case the
  // index has no grant, which makes p1 redundant, while p2 at best.m3u has one and finds no index
  // to match it. The best.m3u source in the next case stays because it belongs to the catalog.
  const std::vector<Case> cases{
      {"providers that are not a list count as none", {source("a", "https://a.test/x.m3u")}, bj::object{}, {"a"}},
      {"placeholders are skipped",
       {source("a", "https://a.test/x.m3u")},
       bj::array{provider("p1", "https://example.com/tv.m3u"), provider("p2", "https://b.test/FILENAME.m3u8"),
                   provider("p3", "https://c.test/tv.m3u")},
       {"a", "p3"}},
      {"a provider already present with the same grant is skipped, with the other grant added",
       {source("a", "HTTPS://A.TEST:443/x.m3u")},
       bj::array{provider("p1", "https://a.test/x.m3u"), provider("p2", "https://a.test/x.m3u", true)},
       {"a", "p2"}},
      {"a second catalog source at the same address and grant is dropped",
       {source("a", "https://a.test/x.m3u"), source("b", "https://a.test/x.m3u"),
        source("c", "https://a.test/x.m3u", true)},
       bj::array{},
       {"a", "c"}},
      {"an online provider is redundant beside the index with the same grant",
       {source("a", base("index.m3u"))},
       bj::array{provider("p1", base("online.m3u")), provider("p2", base("best.m3u"), true)},
       {"a", "p2"}},
      {"a catalog source at an alias address is kept",
       {source("a", base("index.m3u")), source("b", base("best.m3u"))},
       bj::array{},
       {"a", "b"}},
      {"a file source leaves the coverage unknown",
       {source("a", "https://a.test/x.m3u"), source("f", "file:///music/list.m3u", false, "file")},
       bj::array{},
       {"a", "f"},
       true},
  };
  for (const auto& c : cases) {
    auto plan = plan_source_cleanup(bj::object{{"sources", c.sources}},
                                    bj::object{{"reviewedChannelProviders", c.providers}});
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().code;
    EXPECT_EQ(ids_of(*plan), c.ids) << c.name;
    EXPECT_EQ(plan->unknown_coverage, c.unknown) << c.name;
    // Checked for every case, since the plan carries a hash even when there are no providers.
    EXPECT_EQ(plan->config_hash.size(), 64U) << c.name;
  }
}

// p0 has a reserved example host and is dropped before the limit is looked at, so p1 alone
// decides. With 99 catalog sources it becomes the hundredth; with 100 it is refused.
TEST(CleanupPlan, TheSourceLimitCountsOnlyProvidersThatSurvive) {
  for (const std::size_t catalog_count : {99U, 100U}) {
    bj::array sources;
    for (std::size_t i = 0; i < catalog_count; ++i) {
      // Each source gets its own address, as equal ones would be dropped as repeats and the count
      // of 100 below would not be reached.
      sources.push_back(source("s" + std::to_string(i), "https://a.test/" + std::to_string(i) + ".m3u"));
    }
    const bj::array providers{provider("p0", "https://example.org/x.m3u"), provider("p1", "https://b.test/y.m3u")};
    auto plan = plan_source_cleanup(bj::object{{"sources", sources}},
                                    bj::object{{"reviewedChannelProviders", providers}});
    if (catalog_count == 99) {
      ASSERT_TRUE(plan) << plan.error().code;
      EXPECT_EQ(plan->sources.size(), 100U);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().code, "source-cleanup-source-limit");
    }
  }
}

// The round relies on this hash to notice a changed configuration, so it has to be stable for
// equal input and differ for a new order or a mere change of name.
TEST(CleanupPlan, TheHashFollowsEveryInputAndItsOrder) {
  const bj::array sources{source("a", "https://a.test/x.m3u")};
  const bj::array providers{provider("p1", "https://b.test/1.m3u"), provider("p2", "https://b.test/2.m3u")};
  const bj::array reordered{providers[1], providers[0]};
  // A copy, so the rename leaves the original list intact for the comparison.
  bj::array renamed = sources;
  renamed[0].as_object()["name"] = "Other";
  // A failed plan yields its error code in place of a hash. Were all plans to fail alike, the two
  // inequality checks would fail, so the test cannot pass on errors alone.
  auto hash = [](const bj::array& s, const bj::array& p) {
    auto plan = plan_source_cleanup(bj::object{{"sources", s}}, bj::object{{"reviewedChannelProviders", p}});
    return plan ? plan->config_hash : plan.error().code;
  };
  const std::string first = hash(sources, providers);
  EXPECT_EQ(first, hash(sources, providers));
  EXPECT_NE(first, hash(sources, reordered));
  EXPECT_NE(first, hash(renamed, providers));
}

// Covers a missing source list, a location that is no URL and a provider that fails record
// validation.
TEST(CleanupPlan, MalformedInputsAreRefused) {
  EXPECT_EQ(plan_source_cleanup(bj::object{}, bj::object{}).error().code, "source-cleanup-invalid");
  EXPECT_EQ(plan_source_cleanup(bj::object{{"sources", bj::array{source("a", "not a url")}}}, bj::object{})
                .error()
                .code,
            "source-cleanup-invalid");
  // The location is readable and no placeholder, so the provider gets as far as validation, where
  // the missing id is caught.
  const bj::array no_id{bj::object{{"allowHttp", false}, {"location", "https://b.test/1.m3u"}, {"name", "N"}}};
  auto unnamed = plan_source_cleanup(bj::object{{"sources", bj::array{}}},
                                     bj::object{{"reviewedChannelProviders", no_id}});
  ASSERT_FALSE(unnamed);
  // Finding the prefix at position 0 is a starts-with test; it accepts whichever validation code
  // is reported.
  EXPECT_EQ(unnamed.error().code.rfind("record-", 0), 0U) << unnamed.error().code;
}

}  // namespace
}  // namespace zorvex::sources
