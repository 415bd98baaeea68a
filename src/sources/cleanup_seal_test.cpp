// The end of a cleanup round: the seal's candidates and probe targets, the membership check, and
// the apply, which archives only channels whose every address is confirmed gone and writes
// nothing at all when it fails.
#include "sources/cleanup_seal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "sources/cleanup_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::channel;
using testing::CleanupFixture;
using testing::code_of;
using testing::source_channel;

// The address that front-B and front-C share, so one probe result for it decides about two
// channels.
constexpr std::string_view kB = "https://c.test/b";
constexpr std::string_view kC = "https://c.test/c1";

// A listed channel, two unlisted ones sharing the address b, a favorite, one carried by name
// only and one of a partner.
bj::array catalog_channels() {
  return {source_channel("front-A", "A", {"https://c.test/a"}),
          source_channel("front-B", "B", {kB}),
          source_channel("front-C", "C", {kC, kB}),
          source_channel("front-D", "D", {"https://c.test/d"}),
          source_channel("front-E", "E", {"https://c.test/e"}),
          source_channel("zorvtra-X", "X", {"https://c.test/x"})};
}

// Carries a round through begin, refresh and seal in its constructor, so each test starts from a
// sealed round. The refresh has to follow the begin, because the seal accepts only snapshots newer
// than the round. Tests assert that the seal succeeded before they use it.
struct SealedFixture : CleanupFixture {
  std::string round_id;
  // Starts as an error, so a result that was never replaced shows up under its own code.
  Result<SealedCleanupRound> sealed = std::unexpected(Error{"unsealed"});

  SealedFixture() : CleanupFixture(catalog_channels(), bj::array{"front-D"}) {
    round_id = begin();
    // A keeps its address and E keeps only its name, under a new address. B, C, D and X are
    // missing from this snapshot.
    refresh({channel("A", "https://c.test/a"), channel("E", "https://moved.test/e")});
    sealed = seal_source_cleanup_round(storage(), {1, round_id}, caller(), {});
  }

  // Builds the answer of a probe made just now. The key is made without the http grant, as for the
  // targets of this fixture's source.
  CleanupProbeResult result(std::string_view url, std::optional<std::uint16_t> status, bool recognized = false) {
    return {cleanup_target_key(url, false), static_cast<std::uint64_t>(unix_time_ms()) - 10, status, recognized};
  }
  Result<CleanupFinished> apply(std::vector<CleanupProbeResult> results, bool exhausted = false) {
    // The size is taken before the vector is moved into the call; read afterwards it could be
    // zero.
    const auto checked = results.size();
    return finish_source_cleanup_round(storage(), *sealed, {std::move(results), checked, exhausted}, caller(), {});
  }
  std::vector<std::string> removed() {
    std::vector<std::string> ids;
    auto connection = database::testing::open_raw(directory.database());
    auto rows = database::query_text_column(connection, "SELECT id FROM removed ORDER BY ordinal");
    // A failed query gives a marker instead of an empty list, which a test expecting no removals
    // would accept.
    return rows ? *rows : std::vector<std::string>{"<unreadable>"};
  }
};

TEST(CleanupSeal, ListsTheUnbackedChannelsWithOneProbePerAddress) {
  SealedFixture f;
  ASSERT_TRUE(f.sealed) << f.sealed.error().code;
  const auto& s = *f.sealed;
  EXPECT_TRUE(s.all_fresh);
  EXPECT_EQ(s.snapshot_states, (std::vector<std::optional<std::int64_t>>{1}));
  std::vector<std::string> candidates;
  for (const auto& c : s.candidates) candidates.push_back(c.channel_id + ":" + std::to_string(c.checks.size()));
  // The number after the colon is the count of checks. D is left out as a favorite and E because
  // the provider still lists its name.
  EXPECT_EQ(candidates, (std::vector<std::string>{"front-B:1", "front-C:2"}));
  std::vector<std::string> targets;
  for (const auto& t : s.probe_targets) {
    targets.push_back(t.url);
    EXPECT_EQ(t.target_key, cleanup_target_key(t.url, false));
  }
  // The targets follow the scan: front-B brings b, then front-C adds only c1, since b is already
  // listed.
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(kB), std::string(kC)}));
  // Both channels refer to the shared address by the same key, so one answer serves both, while
  // the ordinal still gives its position within each channel.
  EXPECT_EQ(s.candidates[1].checks[1].target_key, s.candidates[0].checks[0].target_key);
  EXPECT_EQ(s.candidates[1].checks[1].ordinal, 1u);
  EXPECT_TRUE(s.expired_event_ids.empty());
  EXPECT_EQ(s.deferred_count, 0u);
  EXPECT_EQ(f.text("SELECT id||'/'||state FROM source_cleanup_round"), f.round_id + "/1");

  // Sealed once; the membership holds until the source's snapshot changes again.
  EXPECT_EQ(code_of(seal_source_cleanup_round(f.storage(), {1, f.round_id}, f.caller(), {})),
            "source-cleanup-round-stale");
  EXPECT_EQ(code_of(check_cleanup_membership(f.storage(), s, f.caller(), {})), "ok");
  // The new refresh changes the source's state from the sealed revision 1, which ends the
  // membership even though channel A is listed as before.
  f.refresh({channel("A", "https://c.test/a")});
  EXPECT_EQ(code_of(check_cleanup_membership(f.storage(), s, f.caller(), {})), "source-cleanup-membership-changed");
  // A round still in state 0 is not a member of anything.
  const std::string next = f.begin();
  // A copy of the old seal that names the newly begun round. The check asks for state 1 and this
  // round is still in state 0, so it is refused before any snapshot states are compared.
  SealedCleanupRound open = s;
  open.round_id = next;
  EXPECT_EQ(code_of(check_cleanup_membership(f.storage(), open, f.caller(), {})), "source-cleanup-round-stale");
}

TEST(CleanupSeal, MalformedRequestsAndUnrefreshedSourcesSealNothing) {
  // This fixture is begun but not refreshed, so its source has no snapshot newer than the round.
  CleanupFixture f(catalog_channels());
  const std::string round_id = f.begin();
  std::string upper = round_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<CleanupFinish> malformed{{2, round_id}, {1, upper}, {1, round_id.substr(1)}};
  for (const auto& request : malformed) {
    EXPECT_EQ(code_of(seal_source_cleanup_round(f.storage(), request, f.caller(), {})), "source-cleanup-invalid")
        << request.round_id;
  }
  // Nothing refreshed since the begin: no candidate, and the apply only deletes the round.
  auto sealed = seal_source_cleanup_round(f.storage(), {1, round_id}, f.caller(), {});
  ASSERT_TRUE(sealed) << sealed.error().code;
  EXPECT_FALSE(sealed->all_fresh);
  EXPECT_TRUE(sealed->candidates.empty());
  EXPECT_TRUE(sealed->probe_targets.empty());
  // An apply with no results is valid. It reports the incomplete coverage in its status, not as an
  // error, and still removes the round.
  auto finished = finish_source_cleanup_round(f.storage(), *sealed, {}, f.caller(), {});
  ASSERT_TRUE(finished) << finished.error().code;
  EXPECT_EQ(finished->status, "coverage-incomplete");
  EXPECT_EQ(finished->archived_count, 0u);
  EXPECT_EQ(f.count("SELECT count(*) FROM source_cleanup_round"), 0);
}

// Runs one apply per pair of answers for b and c1. front-B depends on b alone and front-C on both,
// so the pairs show that a single address not confirmed gone is enough to keep a channel.
TEST(CleanupApply, ArchivesOnlyChannelsWhoseEveryAddressIsGone) {
  struct Case {
    std::string_view name;
    std::optional<std::uint16_t> b;  // 0: no result for the address
    std::optional<std::uint16_t> c;
    bool c_recognized;
    std::vector<std::string> archived;
    std::uint64_t deferred;
    std::int64_t health_rows;  // b is checked twice; a "NotChecked" answer is not kept by the health store
  };
  // Only 404 and 410 lead to an archived channel here; 403, 503 and no answer defer it. When b is
  // gone and c1 still plays, front-B is archived and front-C makes the deferred count 1. Three
  // health rows are two for b, once per channel, and one for c1; an answer of 200 without media
  // leaves out the row of c1 and gives 2.
  const std::vector<Case> cases{
      {"both gone", 404, 410, false, {"front-B", "front-C"}, 0, 3},
      {"c1 still plays", 404, 200, true, {"front-B"}, 1, 3},
      {"c1 did not answer", 410, std::nullopt, false, {"front-B"}, 1, 3},
      {"b is busy", 503, 404, false, {}, 2, 3},
      {"b refuses access", 403, 404, false, {}, 2, 3},
      {"c1 answers without media", 404, 200, false, {"front-B"}, 1, 2},
      {"nothing probed", 0, 0, false, {}, 2, 0},
  };
  for (const auto& test : cases) {
    // A new fixture for each case, because a successful apply deletes the round.
    SealedFixture f;
    ASSERT_TRUE(f.sealed) << f.sealed.error().code;
    std::vector<CleanupProbeResult> results;
    // An empty optional is not equal to 0, so a probe that got no answer is still passed on as a
    // result without a status. Only the value 0 leaves the address out.
    if (test.b != 0) results.push_back(f.result(kB, test.b));
    if (test.c != 0) results.push_back(f.result(kC, test.c, test.c_recognized));
    const auto channels_before = f.count("SELECT count(*) FROM channel");
    auto finished = f.apply(results);
    ASSERT_TRUE(finished) << test.name << ": " << finished.error().code;
    EXPECT_EQ(finished->status, "completed") << test.name;
    EXPECT_EQ(finished->archived_count, test.archived.size()) << test.name;
    EXPECT_EQ(finished->deferred_count, test.deferred) << test.name;
    EXPECT_EQ(finished->checked_targets, results.size()) << test.name;
    EXPECT_EQ(f.removed(), test.archived) << test.name;
    // Archived channels stay in the catalog; the round is gone; every probed check is recorded.
    EXPECT_EQ(f.count("SELECT count(*) FROM channel"), channels_before) << test.name;
    EXPECT_EQ(f.count("SELECT count(*) FROM source_cleanup_round"), 0) << test.name;
    EXPECT_EQ(f.count("SELECT count(*) FROM channel_health WHERE observer_profile='" +
                      std::string(kCleanupProbeProfile) + "' AND origin='local'"),
              test.health_rows)
        << test.name;
    // The revision in the answer must be the one stored after the apply, so a caller can use it
    // for the next request.
    EXPECT_EQ(finished->catalog_revision, std::to_string(f.count("SELECT catalog_revision FROM metadata")));
  }
}

TEST(CleanupApply, ProbeResultsBecomeHealthRecords) {
  SealedFixture f;
  ASSERT_TRUE(f.sealed) << f.sealed.error().code;
  // Two results become three records, since the answer for b is stored under front-B at ordinal 0
  // and under front-C at ordinal 1. The raised budget flag does not keep the results from being
  // stored.
  ASSERT_TRUE(f.apply({f.result(kB, 404), f.result(kC, std::nullopt)}, true));
  // The inner query fixes the order by channel and ordinal, so the joined text can be compared as
  // a whole.
  const std::string rows = f.text(
      "SELECT group_concat(channel_id||'/'||url_ordinal||'/'||verdict||'/'||evidence_json,' ') FROM (SELECT * FROM "
      "channel_health ORDER BY channel_id,url_ordinal)");
  EXPECT_EQ(rows,
            R"(front-B/0/TemporaryUnavailable/{"contentRecognized":false,"kind":"http","status":404} )"
            R"(front-C/0/TemporaryUnavailable/{"kind":"network-failure"} )"
            R"(front-C/1/TemporaryUnavailable/{"contentRecognized":false,"kind":"http","status":404})");
}

TEST(CleanupApply, AFailedOrCancelledApplyWritesNothing) {
  // The results are made by a function because their keys, times and limits depend on the sealed
  // round of the fixture that the case runs on.
  struct Case {
    std::string_view name;
    std::function<std::vector<CleanupProbeResult>(SealedFixture&)> results;
    std::function<void(SealedFixture&)> before;
    std::string code;
  };
  const auto gone = [](SealedFixture& f) { return std::vector{f.result(kB, 404), f.result(kC, 404)}; };
  const auto nothing = [](SealedFixture&) {};
  // The first two cases change the stored state after the seal; the others send results that
  // contradict themselves or the round. 99 and 600 lie just outside the HTTP status classes 1xx to
  // 5xx.
  const std::vector<Case> cases{
      {"cancelled", gone,
       [](SealedFixture& f) { ASSERT_TRUE(cancel_source_cleanup_round(f.storage(), {1, f.round_id}, {})); },
       "source-cleanup-round-stale"},
      {"snapshot replaced", gone, [](SealedFixture& f) { f.refresh({channel("Z", "https://c.test/z")}); }, "source-cleanup-membership-changed"},
      {"status 99", [](SealedFixture& f) { return std::vector{f.result(kB, 99)}; }, nothing, "source-cleanup-invalid"},
      {"status 600", [](SealedFixture& f) { return std::vector{f.result(kB, 600)}; }, nothing,
       "source-cleanup-invalid"},
      {"404 with media", [](SealedFixture& f) { return std::vector{f.result(kB, 404, true)}; }, nothing,
       "source-cleanup-invalid"},
      {"media without status", [](SealedFixture& f) { return std::vector{f.result(kB, std::nullopt, true)}; },
       nothing, "source-cleanup-invalid"},
      {"twice the same key", [](SealedFixture& f) { return std::vector{f.result(kB, 404), f.result(kB, 404)}; },
       nothing, "source-cleanup-invalid"},
      {"never a target", [](SealedFixture& f) { return std::vector{f.result("https://c.test/a", 404)}; }, nothing,
       "source-cleanup-invalid"},
      {"observed before the round",
       [](SealedFixture& f) {
         auto r = f.result(kB, 404);
         // One millisecond before the start is already too early: an observation from before the
         // round says nothing about the present state.
         r.observed_at = f.sealed->round.started_ms - 1;
         return std::vector{r};
       },
       nothing, "source-cleanup-invalid"},
      {"observed in the future",
       [](SealedFixture& f) {
         auto r = f.result(kB, 404);
         // One hour ahead, far more than the time that passes between building the result and
         // applying it.
         r.observed_at += 3'600'000;
         return std::vector{r};
       },
       nothing, "source-cleanup-invalid"},
  };
  for (const auto& test : cases) {
    SealedFixture f;
    ASSERT_TRUE(f.sealed) << f.sealed.error().code;
    test.before(f);
    // Taken after the preparing step, so the comparison covers the apply alone and not the cancel
    // or the refresh before it.
    const std::string bytes = f.file_bytes();
    EXPECT_EQ(code_of(f.apply(test.results(f))), test.code) << test.name;
    EXPECT_EQ(f.file_bytes(), bytes) << test.name;
    // Stated apart from the byte comparison, so a failure here names the archived channels
    // directly.
    EXPECT_TRUE(f.removed().empty()) << test.name;
  }
}

}  // namespace
}  // namespace zorvex::sources
