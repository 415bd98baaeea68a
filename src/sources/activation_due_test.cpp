// When a checked snapshot entry is due again, under which permissions a stored check counts, and
// which addresses are still fresh.
#include "sources/activation_due.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::catalog_source;
using testing::channel;
using testing::SnapshotFixture;

// Ages are counted back from this fixed instant instead of a real clock, so a case placed exactly
// on a limit hits it to the millisecond.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;

// The permission a stored check was made under.
enum class Grant { P20000, P45000, P60000, OtherPlatform };

// OtherPlatform shares the 20,000 ms profile and the source definition with P20000 and differs
// only in the platform, so a stored check refused under it is refused for the platform alone.
std::string grant_fingerprint(Grant grant) {
  switch (grant) {
    case Grant::P20000: return network_permission_fingerprint(catalog_source(), "linux", observer_profile_for(20'000));
    case Grant::P45000: return network_permission_fingerprint(catalog_source(), "linux", observer_profile_for(45'000));
    case Grant::P60000: return network_permission_fingerprint(catalog_source(), "linux", observer_profile_for(60'000));
    case Grant::OtherPlatform:
      return network_permission_fingerprint(catalog_source(), "android", observer_profile_for(20'000));
  }
  // Each enumerator returns above; this covers only a value outside the enum, where control would
  // otherwise run off the end of a function that must return a string.
  return {};
}

// Holds a catalogue of exactly one entry, which is what lets due() read a row count as yes or no
// and lets stamp() update the table without a WHERE clause.
struct DueFixture : SnapshotFixture {
  DueFixture() { testing::promote_channel_list(*this, {channel("A", "https://a.example/1")}); }

  // Stores one check on the only entry; `age` before kNow (negative: in the future).
  void stamp(std::string_view verdict, std::int64_t age, Grant grant, const std::string& evidence = "{}") {
    // Copying address_hash and content_hash into the check's own columns makes the check match the
    // entry, so only verdict, age, permission and evidence are left to decide. The values are
    // placed between single quotes as they are, so evidence must not contain one. The instant is
    // cast to signed first: an age of -1 gives 1,800,000,000,001, one millisecond after kNow.
    exec("UPDATE source_snapshot_entry SET check_verdict='" + std::string(verdict) +
         "',check_ms=" + std::to_string(static_cast<std::int64_t>(kNow) - age) + ",check_permission='" +
         grant_fingerprint(grant) + "',check_address=address_hash,checked_content_hash=content_hash,evidence='" +
         evidence + "'");
  }

  // Asks the real predicate through SQL: the permissions are derived for the given budget and
  // mode, the predicate text is joined to a count over the source's available entries, and the
  // result says whether the single entry was taken.
  bool due(ActivationMode mode, std::uint64_t budget) {
    auto connection = database::testing::open_raw(directory.database());
    const auto permissions = activation_permissions(catalog_source(), "linux", budget, mode);
    // The query's own ?1 and ?2 come before the predicate's ?3 to ?10, so the numbering has to
    // stay in step with EntryQueryParams::bind(). Starting after ordinal -1 lets ordinal 0 in.
    auto statement = connection.prepare(
        "SELECT count(*) FROM source_snapshot_entry WHERE source_id=?1 AND available=1 AND ordinal>?2 AND " +
        activation_entry_predicate(mode));
    // EXPECT is used because the ASSERT macros return void and would not compile in a function
    // that returns bool.
    EXPECT_TRUE(statement);
    // The mode acts twice, once in the predicate's text and once as the bound full_recheck flag,
    // so both must come from the same argument.
    const EntryQueryParams params{"src-1", -1, mode == ActivationMode::FullRecheck, kNow, &permissions};
    EXPECT_TRUE(statement->bind_all(params.bind()));
    auto stepped = statement->step();
    EXPECT_TRUE(stepped) << (stepped ? "" : stepped.error().message);
    // count(*) without grouping yields one row even when nothing matches, so a fresh entry reads
    // as 0 and a due one as 1.
    return *statement->column_int(0) == 1;
  }
};

// Status 404 gives {"records":[{"evidence":{"kind":"http","status":404}}]}; the closing text ends
// the evidence, the record, the array and the root in that order.
std::string http_evidence(int status) {
  return R"({"records":[{"evidence":{"kind":"http","status":)" + std::to_string(status) + "}}]}";
}
const std::string kSlowEvidence = R"({"records":[{"evidence":{"kind":"slow"}}]})";

// The pairs around a limit fix it as exclusive: a check aged exactly 7 days (604,800,000 ms) is
// already due. Status 404 keeps for 7 days, while 408, 425, 429 and 503 are due after one; 503 at
// 23 hours (82,800,000 ms) is still fresh. Slow mode turns age around: a slow time-out is taken at
// 2 hours but not at 25 hours or from the future, where Refresh would take both.
TEST(ActivationDue, StoredChecksGoStaleByVerdictAgeAndPermission) {
  struct Case {
    const char* label;
    const char* verdict;
    std::int64_t age;
    Grant grant;
    std::string evidence;
    ActivationMode mode;
    std::uint64_t budget;
    bool due;
  };
  // A day count times 86,400,000 is exact in a double at these sizes, so the cases on a limit do
  // not drift through rounding.
  const auto days = [](double n) { return static_cast<std::int64_t>(n * static_cast<double>(kDay)); };
  const Case cases[] = {
      {"reachable 6 days", "Reachable", days(6), Grant::P20000, "{}", ActivationMode::Refresh, 20'000, false},
      {"reachable exactly 7 days", "Reachable", days(7), Grant::P20000, "{}", ActivationMode::Refresh, 20'000, true},
      {"played here 6 days", "PlayedHere", days(6), Grant::P20000, "{}", ActivationMode::Refresh, 20'000, false},
      {"http 404 after 2 days", "TemporaryUnavailable", days(2), Grant::P20000, http_evidence(404),
       ActivationMode::Refresh, 20'000, false},
      {"http 404 after 7 days", "TemporaryUnavailable", days(7), Grant::P20000, http_evidence(404),
       ActivationMode::Refresh, 20'000, true},
      {"http 429 after 1 day", "TemporaryUnavailable", days(1), Grant::P20000, http_evidence(429),
       ActivationMode::Refresh, 20'000, true},
      {"http 408 after 1 day", "TemporaryUnavailable", days(1), Grant::P20000, http_evidence(408),
       ActivationMode::Refresh, 20'000, true},
      {"http 425 after 1 day", "TemporaryUnavailable", days(1), Grant::P20000, http_evidence(425),
       ActivationMode::Refresh, 20'000, true},
      {"http 503 after 1 day", "TemporaryUnavailable", days(1), Grant::P20000, http_evidence(503),
       ActivationMode::Refresh, 20'000, true},
      {"http 503 after 23 hours", "TemporaryUnavailable", 23 * static_cast<std::int64_t>(kHour), Grant::P20000,
       http_evidence(503), ActivationMode::Refresh, 20'000, false},
      {"access denied after 6 days", "AccessDenied", days(6), Grant::P20000, "{}", ActivationMode::Refresh, 20'000,
       false},
      {"access denied after 7 days", "AccessDenied", days(7), Grant::P20000, "{}", ActivationMode::Refresh, 20'000,
       true},
      {"unsupported after 7 days", "UnsupportedHere", days(7), Grant::P20000, "{}", ActivationMode::Refresh, 20'000,
       true},
      {"timed out after 1 day", "TimedOut", days(1), Grant::P20000, "{}", ActivationMode::Refresh, 20'000, true},
      {"timed out after 2 hours", "TimedOut", 2 * static_cast<std::int64_t>(kHour), Grant::P20000, "{}",
       ActivationMode::Refresh, 20'000, false},
      {"check 1 ms in the future", "Reachable", -1, Grant::P20000, "{}", ActivationMode::Refresh, 20'000, true},
      {"future check, full recheck", "Reachable", -1, Grant::P20000, "{}", ActivationMode::FullRecheck, 20'000,
       true},
      {"fresh but full recheck", "Reachable", days(1), Grant::P20000, "{}", ActivationMode::FullRecheck, 20'000,
       true},
      {"budget 20000 accepts a 45000 check", "Reachable", days(1), Grant::P45000, "{}", ActivationMode::Refresh,
       20'000, false},
      {"budget 20000 accepts a 60000 check", "Reachable", days(1), Grant::P60000, "{}", ActivationMode::Refresh,
       20'000, false},
      {"budget 45000 refuses a 20000 check", "Reachable", days(1), Grant::P20000, "{}", ActivationMode::Refresh,
       45'000, true},
      {"budget 60000 refuses a 45000 check", "Reachable", days(1), Grant::P45000, "{}", ActivationMode::Refresh,
       60'000, true},
      {"budget 60000 accepts a 60000 check", "Reachable", days(1), Grant::P60000, "{}", ActivationMode::Refresh,
       60'000, false},
      {"another platform", "Reachable", days(1), Grant::OtherPlatform, "{}", ActivationMode::Refresh, 20'000, true},
      {"slow time-out 2 hours ago", "TimedOut", 2 * static_cast<std::int64_t>(kHour), Grant::P20000, kSlowEvidence,
       ActivationMode::Slow, 45'000, true},
      {"slow time-out 25 hours ago", "TimedOut", 25 * static_cast<std::int64_t>(kHour), Grant::P20000,
       kSlowEvidence, ActivationMode::Slow, 45'000, false},
      {"slow time-out in the future", "TimedOut", -1, Grant::P20000, kSlowEvidence, ActivationMode::Slow, 45'000,
       false},
      {"slow time-out under 45000", "TimedOut", 2 * static_cast<std::int64_t>(kHour), Grant::P45000, kSlowEvidence,
       ActivationMode::Slow, 60'000, false},
      {"plain time-out in slow mode", "TimedOut", 2 * static_cast<std::int64_t>(kHour), Grant::P20000,
       http_evidence(503), ActivationMode::Slow, 45'000, false},
      {"reachable in slow mode", "Reachable", days(8), Grant::P20000, "{}", ActivationMode::Slow, 45'000, false},
  };
  // One fixture serves the whole table because stamp() rewrites all the check columns, leaving
  // nothing of the previous case behind.
  DueFixture f;
  for (const auto& c : cases) {
    f.stamp(c.verdict, c.age, c.grant, c.evidence);
    EXPECT_EQ(f.due(c.mode, c.budget), c.due) << c.label;
  }
}

// A check counts only when complete and still matching the entry's address and content. The NULL
// cases need their own proof: an SQL comparison with NULL is neither true nor false, so a plainly
// negated freshness test would pass over such entries.
TEST(ActivationDue, IncompleteOrChangedChecksAreDue) {
  const char* changes[] = {
      "check_ms=NULL", "check_permission=NULL", "check_address=NULL", "check_verdict=NULL",
      "checked_content_hash=NULL", "check_address='elsewhere'", "checked_content_hash='older'",
  };
  DueFixture f;
  for (const char* change : changes) {
    // Stamping again repairs the column broken in the previous round. The assertion that the entry
    // is fresh then ties the due result below to this one change.
    f.stamp("Reachable", static_cast<std::int64_t>(kDay), Grant::P20000);
    ASSERT_FALSE(f.due(ActivationMode::Refresh, 20'000));
    f.exec(std::string("UPDATE source_snapshot_entry SET ") + change);
    EXPECT_TRUE(f.due(ActivationMode::Refresh, 20'000)) << change;
  }
}

TEST(ActivationDue, PermissionsFollowDefinitionPlatformAndBudget) {
  const bj::value base = catalog_source();
  const auto p = activation_permissions(base, "linux", 20'000, ActivationMode::Refresh);
  EXPECT_EQ(p[0], grant_fingerprint(Grant::P20000));
  EXPECT_EQ(p[1], grant_fingerprint(Grant::P45000));
  EXPECT_EQ(p[2], grant_fingerprint(Grant::P60000));
  // With fewer than three budgets left, the largest fills the remaining places: 45,000 gives
  // 45,000, 60,000, 60,000.
  const auto p45 = activation_permissions(base, "linux", 45'000, ActivationMode::Refresh);
  EXPECT_EQ(p45, (std::array{grant_fingerprint(Grant::P45000), grant_fingerprint(Grant::P60000),
                             grant_fingerprint(Grant::P60000)}));
  // The request's 60,000 ms does not show in the slow fingerprints; they name the check being
  // repeated, not the new budget.
  const auto slow = activation_permissions(base, "linux", 60'000, ActivationMode::Slow);
  EXPECT_EQ(slow, (std::array{p[0], p[0], p[0]}));
  bj::object moved = catalog_source();
  moved["location"] = "https://lists.example/other.m3u";
  bj::object http = catalog_source();
  http["allowHttp"] = true;
  for (const bj::value& other : {bj::value(moved), bj::value(http)}) {
    // All three must differ, since one shared fingerprint would be enough for a check made under
    // the old definition to count.
    const auto changed = activation_permissions(other, "linux", 20'000, ActivationMode::Refresh);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(changed[i], p[i]) << other;
  }
  EXPECT_NE(activation_permissions(base, "android", 20'000, ActivationMode::Refresh)[0], p[0]);
}

TEST(ActivationDue, UnchangedAddressesAreTheFreshEntries) {
  SnapshotFixture f;
  testing::promote_channel_list(f, {channel("A", "https://a.example/1"), channel("B", "https://b.example/1"),
                                    channel("C", "https://c.example/1")});
  // Ordinals 0 and 2 get a fresh check while ordinal 1 is left unstamped. The 60,000 ms grant is
  // the last of the three accepted for a 20,000 ms request, so the lookup has to compare beyond
  // the first.
  f.exec("UPDATE source_snapshot_entry SET check_verdict='Reachable',check_ms=" + std::to_string(kNow - kDay) +
         ",check_permission='" + grant_fingerprint(Grant::P60000) +
         "',check_address=address_hash,checked_content_hash=content_hash WHERE ordinal IN(0,2)");
  // Ordinal 2 keeps its fresh check but is no longer available, which leaves ordinal 0 as the only
  // expected address.
  f.exec("UPDATE source_snapshot_entry SET available=0 WHERE ordinal=2");
  auto connection = database::testing::open_raw(f.directory.database());
  const auto permissions = activation_permissions(catalog_source(), "linux", 20'000, ActivationMode::Refresh);
  auto fresh = list_unchanged_addresses(connection, "src-1", permissions, kNow);
  ASSERT_TRUE(fresh) << fresh.error().code;
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front(), f.text("SELECT address_hash FROM source_snapshot_entry WHERE ordinal=0"));
  // The stored 60,000 ms grant still satisfies this budget, so the empty answer comes from age:
  // checked one day before kNow and asked about 7 days after it, the check is 8 days old.
  const auto stricter = activation_permissions(catalog_source(), "linux", 60'000, ActivationMode::Refresh);
  auto under_60000 = list_unchanged_addresses(connection, "src-1", stricter, kNow + 7 * kDay);
  ASSERT_TRUE(under_60000);
  EXPECT_TRUE(under_60000->empty());
}

}  // namespace
}  // namespace zorvex::sources
