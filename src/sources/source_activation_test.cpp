// The activation's first job: which snapshot entries become candidates, in which order, and that
// every refusal or interruption leaves the database exactly as it was.
#include "sources/source_activation.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/clock.h"
#include "common/record.h"
#include "sources/activation_due.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::catalog_source;
using testing::code_of;
using testing::SnapshotFixture;

// Stamps the channel with "src-1", the source that request() asks for. The provider is passed on
// as given, so a case can use "dem@host" to test matching by provider.
bj::object entry(const std::string& name, const std::string& url, const std::string& provider = "p") {
  bj::object c = testing::channel(name, url, provider);
  c["sourceId"] = "src-1";
  return c;
}

// A request; an empty expected catalog revision stands for the fixture's current one.
ActivationRequest request(std::string query = "") {
  // Every field needed for a successful activation of the fixture's snapshot is set here except
  // the catalog revision, which fill() supplies. A case then changes only what it tests.
  ActivationRequest r;
  r.schema_version = 1;
  r.sources = {{"src-1", "1"}};
  r.query = std::move(query);
  r.budget_ms = 20'000;
  // Holds while no checkpoint has been stored; the refusal cases send "7" to make it stale.
  r.expected_checkpoint_revision = "0";
  return r;
}

// A database whose snapshot is already promoted when the test body starts, so every test goes
// straight to the activation.
struct ActivationFixture : SnapshotFixture {
  explicit ActivationFixture(const std::vector<bj::object>& channels) {
    testing::promote_channel_list(*this, channels);
  }
  // The channel names of the activation rows in candidate order.
  std::string rows() {
    // Names come from the snapshot entry that each row points to, so a row with a wrong source or
    // entry id drops out of the list. Without rows, group_concat gives NULL, which coalesce turns
    // into an empty string.
    return text("SELECT coalesce(group_concat(name,','),'') FROM (SELECT json_extract(e.channel,'$.name') AS name "
                "FROM source_activation_row a JOIN source_snapshot_entry e ON e.source_id=a.source_id AND "
                "e.entry_id=a.entry_id ORDER BY a.ordinal)");
  }
  // The platform is fixed to "linux"; a test that computes a permission fingerprint itself must
  // use the same one.
  Result<ActivationFill> fill(ActivationRequest r, const database::InterruptCheck& check = {}) {
    // Read at call time rather than when the request is built, so changes a test made to the
    // catalog beforehand do not make the request stale. A revision set by the test is kept.
    if (r.expected_catalog_revision.empty()) {
      r.expected_catalog_revision = std::to_string(count("SELECT catalog_revision FROM metadata"));
    }
    return fill_source_activation_rows(storage(), std::move(r), "linux", check);
  }
};

TEST(ActivationMatch, NameClasses) {
  // An alias lifts "24 sport" from 3 to 2 although "sport" is missing from the name, but it does
  // not help a blank query, which stays 3. "24 news" has both words of "News 24" but is no prefix,
  // hence 2. Punctuation separates words, so "news-24" matches "24 (news)", and "--" contains no
  // word at all.
  const struct {
    const char* query;
    const char* name;
    bool alias;
    int expected;
  } cases[] = {
      {"", "News 24", false, 3},
      {"  ", "News 24", true, 3},
      {"news  24", "NEWS 24", false, 0},
      {"ÉCOLE", "école", false, 0},
      {"news", "News 24 HD", false, 1},
      {"24 news", "News 24", false, 2},
      {"24 sport", "News 24", false, 3},
      {"24 sport", "News 24", true, 2},
      {"news-24", "24 (news)", false, 2},
      {"--", "News", false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_match_class(c.query, c.name, c.alias), c.expected) << c.query << " / " << c.name;
  }
}

TEST(ActivationMatch, RegionClasses) {
  // The state alone decides class 0, so MX with TX still matches US with TX. A channel with a
  // state but no country gets 3, which shows that the country is required first.
  const bj::value region = bj::parse(R"({"country":"US","state":"TX"})");
  const struct {
    const char* channel;
    const bj::value* region;
    int expected;
  } cases[] = {
      {R"({"geography":{"country":"US","state":"TX"}})", &region, 0},
      {R"({"geography":{"country":"MX","state":"TX"}})", &region, 0},
      {R"({"geography":{"country":"US","state":"CA"}})", &region, 1},
      {R"({"geography":{"country":"DE"}})", &region, 2},
      {R"({"geography":{"state":"TX"}})", &region, 3},
      {R"({"name":"x"})", &region, 3},
      {R"({"geography":{"country":"US","state":"TX"}})", nullptr, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_match_class(bj::parse(c.channel), c.region), c.expected) << c.channel;
  }
}

TEST(SourceActivation, OrdersChangedAddressesFirstAndDemotedProvidersLast) {
  // Snapshot order is Alpha, Beta, Gamma, Delta, so the expected result can't come from entry
  // order alone. Beta and Delta share one address and may yield only one candidate.
  ActivationFixture f({entry("Alpha", "https://a/1", "dem@host"), entry("Beta", "https://b/1"),
                       entry("Gamma", "https://g/new"), entry("Delta", "https://b/1")});
  // The catalog knows Gamma under an older address.
  f.exec("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c-g','src-1','p','Gamma',"
         "'News',0);"
         "INSERT INTO channel_url VALUES('c-g',0,'https://g/old')");
  ActivationRequest r = request();
  // "dem" has to match the entry's provider "dem@host", which moves Alpha from first to last.
  r.demoted_provider_ids = {"dem"};
  auto filled = f.fill(r);
  ASSERT_TRUE(filled) << filled.error().code;
  const ActivationOutcome& outcome = filled->outcome;
  ASSERT_TRUE(outcome.manifest_id);
  EXPECT_EQ(outcome.candidate_count, 3u);
  EXPECT_EQ(outcome.next_index, 0u);
  EXPECT_EQ(outcome.job_id.size(), 64u);
  EXPECT_EQ(f.rows(), "Gamma,Beta,Alpha") << "Delta shares Beta's address";
  // Each row must carry the snapshot revision and the id of the manifest just begun.
  EXPECT_EQ(f.count("SELECT count(*) FROM source_activation_row WHERE source_revision='1' AND manifest_id='" +
                    *outcome.manifest_id + "'"),
            3);
  // There is no earlier scan job to replace, so the prior job stays NULL.
  EXPECT_EQ(f.count("SELECT count(*) FROM scan_manifest_replacement WHERE prior_job_id IS NULL AND "
                    "allow_unfinished=0"),
            1);
  EXPECT_EQ(f.count("SELECT count(*) FROM sqlite_master WHERE name='source_activation_revision_guard_v1'"), 1);
  // The seed is the job's checkpoint: the candidates in row order, the counts of what was read.
  auto seed = bj::parse(f.text("SELECT seed FROM scan_manifest"));
  const auto& review = seed.at("review");
  // Inspected counts all four entries read; matched counts the three left after Delta is merged
  // into Beta.
  EXPECT_EQ(review.at("counts"), bj::parse(R"({"inspected":4,"matched":3,"failedSources":0,"canceledSources":0})"));
  // A candidate is a packed array, not an object; its name is at index 3.
  EXPECT_EQ(review.at("candidates").as_array()[0].as_array()[3], bj::value("Gamma"));
  EXPECT_EQ(review.at("sources").as_array()[0].at("inspected"), bj::value(4));
  // The three candidates share one table entry for their category.
  EXPECT_EQ(seed.at("categoryTable"), bj::parse(R"(["News"])"));
  EXPECT_EQ(seed.at("observerProfile"), bj::value(observer_profile_for(20'000)));
  EXPECT_EQ(filled->request.demoted_provider_ids, r.demoted_provider_ids) << "the request comes back";
}

TEST(SourceActivation, QueryAndAliasProvidersSelect) {
  ActivationFixture f({entry("Sport Eins", "https://s/1"), entry("Zeta", "https://z/1", "alias@host"),
                       entry("Weather", "https://w/1")});
  // Zeta does not contain "sport" and is selected through its alias provider alone; Weather has
  // neither and must be left out.
  ActivationRequest r = request("sport");
  r.alias_provider_ids = {"alias"};
  auto filled = f.fill(r);
  ASSERT_TRUE(filled) << filled.error().code;
  // Sport Eins is a prefix match (4), Zeta an alias (8).
  EXPECT_EQ(f.rows(), "Sport Eins,Zeta");
}

TEST(SourceActivation, ReadsEntriesPastOnePage) {
  std::vector<bj::object> channels;
  for (int i = 0; i < 65; ++i) channels.push_back(entry("C" + std::to_string(i), "https://c/" + std::to_string(i)));
  ActivationFixture f(channels);
  auto filled = f.fill(request());
  ASSERT_TRUE(filled) << filled.error().code;
  EXPECT_EQ(filled->outcome.candidate_count, 65u);
}

TEST(SourceActivation, NothingDueBeginsNoManifest) {
  ActivationFixture f({entry("A", "https://a/1"), entry("B", "https://b/1")});
  // Must be built from the same source, platform and budget as the request, or the stored checks
  // would not count as made under the current permission and the entries would be due again.
  const std::string permission =
      network_permission_fingerprint(catalog_source(), "linux", observer_profile_for(20'000));
  // Makes every entry freshly checked: reachable one second ago, with the checked address and
  // content hashes equal to the current ones.
  f.exec("UPDATE source_snapshot_entry SET check_verdict='Reachable',check_ms=" + std::to_string(unix_time_ms() - 1000) +
         ",check_permission='" + permission + "',check_address=address_hash,checked_content_hash=content_hash");
  // Refresh has to run first: the full recheck begins a manifest, after which the scan_manifest
  // table exists and the count of 0 would fail.
  for (const ActivationMode mode : {ActivationMode::Refresh, ActivationMode::FullRecheck}) {
    ActivationRequest r = request();
    r.mode = mode;
    auto filled = f.fill(r);
    ASSERT_TRUE(filled) << filled.error().code;
    if (mode == ActivationMode::Refresh) {
      EXPECT_FALSE(filled->outcome.manifest_id);
      EXPECT_EQ(f.count("SELECT count(*) FROM sqlite_master WHERE name='scan_manifest'"), 0);
    } else {
      EXPECT_EQ(filled->outcome.candidate_count, 2u) << "a full recheck takes fresh entries too";
    }
  }
}

TEST(SourceActivation, RefusalsLeaveTheDatabaseUnchanged) {
  ActivationFixture f({entry("A", "https://a/1"), entry("B", "https://b/1")});
  // Applies one change to an otherwise valid request, so the expected code can only come from that
  // change.
  const auto with = [](auto change) {
    ActivationRequest r = request();
    change(r);
    return r;
  };
  const struct {
    const char* label;
    ActivationRequest request;
    const char* code;
  } cases[] = {
      {"outdated snapshot revision", with([](auto& r) { r.sources[0].source_revision = "2"; }),
       "source-snapshot-revision-stale"},
      {"revision with a leading zero", with([](auto& r) { r.sources[0].source_revision = "01"; }),
       "scan-checkpoint-revision-invalid"},
      {"source without a snapshot", with([](auto& r) { r.sources[0].source_id = "src-9"; }), "sqlite-operation-failed"},
      {"same source twice", with([](auto& r) { r.sources.push_back(r.sources[0]); }), "source-activation-invalid"},
      {"stale catalog revision", with([](auto& r) { r.expected_catalog_revision = "7"; }), "catalog-revision-stale"},
      {"stale checkpoint revision", with([](auto& r) { r.expected_checkpoint_revision = "7"; }),
       "scan-checkpoint-revision-stale"},
      {"region while none is stored", with([](auto& r) { r.preferred_region = {true, nullptr}; }),
       "scan-checkpoint-policy-stale"},
      {"budget 30000", with([](auto& r) { r.budget_ms = 30'000; }), "source-activation-invalid"},
  };
  // Taken once for all cases: since each refusal must leave the file identical, every case also
  // starts from the same database.
  const std::string before = f.file_bytes();
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(f.fill(c.request)), c.code) << c.label;
    EXPECT_EQ(f.file_bytes(), before) << c.label;
  }
  // The catalog no longer holds the snapshot's source definition.
  f.exec("UPDATE source SET location='https://lists.example/moved.m3u'");
  // Taken again because the update itself changed the file.
  const std::string moved = f.file_bytes();
  // fill() reads the current catalog revision, so the refusal comes from the moved source and not
  // from a stale revision.
  EXPECT_EQ(code_of(f.fill(request())), "source-snapshot-source-refused");
  EXPECT_EQ(f.file_bytes(), moved);
}

TEST(SourceActivation, AnInterruptionAtAnyCheckWritesNothing) {
  ActivationFixture f({entry("A", "https://a/1"), entry("B", "https://b/1"), entry("C", "https://c/1")});
  int calls = 0;
  const database::InterruptCheck counting = [&]() -> Result<void> {
    ++calls;
    return {};
  };
  {
    // Counted on a twin database, so that `f` stays untouched.
    ActivationFixture probe({entry("A", "https://a/1"), entry("B", "https://b/1"), entry("C", "https://c/1")});
    ASSERT_TRUE(probe.fill(request(), counting));
  }
  // Keeps the loop below from passing with hardly any checks to interrupt.
  ASSERT_GT(calls, 5);
  const std::string before = f.file_bytes();
  // Fails check 1, then check 2, up to the last one counted. This relies on each canceled run
  // leaving the database as it was, so that the next run passes the same checks in the same order.
  for (int stop = 1; stop <= calls; ++stop) {
    int seen = 0;
    const database::InterruptCheck cancel_at = [&]() -> Result<void> {
      if (++seen == stop) return fail("canceled");
      return {};
    };
    EXPECT_EQ(code_of(f.fill(request(), cancel_at)), "canceled") << "stopped at check " << stop;
    EXPECT_EQ(f.file_bytes(), before) << "stopped at check " << stop;
  }
  // After all the canceled runs the same database still accepts the request, and entries of equal
  // priority keep their snapshot order.
  ASSERT_TRUE(f.fill(request()));
  EXPECT_EQ(f.rows(), "A,B,C");
}

}  // namespace
}  // namespace zorvex::sources
