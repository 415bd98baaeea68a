// The storage step of a resume commit on a real database, with the sources' snapshot steps: a saved packed checkpoint, a plan
// prepared from it, and commits of its candidates. What lands, what each revision does, and that
// every refusal and every interruption leaves the database file byte for byte as it was.
#include "scan/resume_commit_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/checkpoint_revision.h"
#include "common/json/writer.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "scan/checkpoint_operations.h"
#include "scan/manifest_test_support.h"
#include "sources/snapshot_stamping.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::testing::count_of;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;
using testing::FixtureCandidate;

// Binary mode keeps the bytes exactly as they are on disk, so two reads of the database file can
// be compared for equality.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The index ties the fixture together: candidates[i], metadata[i] and observations[i] all describe
// entry i of the saved checkpoint. Items hold pointers into metadata and observations, so the
// fixture must outlive every list it hands out and these vectors must not grow after construction.
struct ResumeStorageFixture {
  ScratchDirectory directory;
  std::vector<FixtureCandidate> candidates;
  bj::value document;
  ResumePlan plan;
  std::vector<bj::value> metadata;
  std::vector<bj::value> observations;
  // Read once, so that the checkpoint text (now - 5000), the observations (now - 1000 + i) and the
  // plan (now) share one clock. With at most 66 candidates the latest observation is at now - 935,
  // still before the plan's time.
  std::int64_t now = catalog::stamp_time_ms();

  // The steps build on each other: the database and its rows, then the saved checkpoint, then the
  // plan, which has to be prepared last because it binds to the revisions found in storage.
  explicit ResumeStorageFixture(std::size_t count = 3) {
    for (std::size_t i = 0; i < count; ++i) {
      candidates.push_back({"Channel " + std::to_string(i), {"https://media.example/live/" + std::to_string(i) + ".m3u8"}});
    }
    archives::testing::make_ready_database(directory);
    Connection connection = open_raw(directory.database());
    // The catalog revision is put at 0 to agree with the "0" the save below expects. The
    // preference row is needed because prepare_plan dereferences the captured preferences without
    // a fallback, and the source row is the one every observation names.
    exec(connection, "UPDATE metadata SET preferences_present=1,catalog_revision=0;"
                     "INSERT OR IGNORE INTO preference(singleton,volume,muted,panel_width) VALUES(1,1,0,300);"
                     "INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
                     "VALUES('src-1','Lists','https://lists.example/tv.m3u','url',0,0)");
    // The ready database comes with a fresh backup: the commits copy nothing, so the hook's
    // consultations are the commit's own steps.
    EXPECT_TRUE(std::filesystem::exists(directory.backup()));
    const std::string text = testing::packed_checkpoint(candidates, now - 5000);
    // The save must go through before the plan is prepared, since stored_revisions reads the
    // checkpoint revision from the row it writes.
    auto saved = run_checkpoint_mutation(storage(), "0", "0", scan_commit::SaveCheckpoint{text}, {});
    EXPECT_TRUE(saved) << saved.error().code;
    document = bj::parse(text);
    plan = prepare_plan(text);
    for (std::size_t i = 0; i < count; ++i) {
      // The metadata is decoded from the same document the plan was made from, so an unaltered
      // item passes the commit's candidate check.
      auto candidate = decode_candidate_at(document, i);
      EXPECT_TRUE(candidate) << candidate.error().code;
      metadata.push_back(*candidate);
      // Each observation carries its candidate's own key and a Reachable verdict, so it can be
      // committed with or without publishing. Tests that want a refusal spoil a single member of
      // it.
      observations.push_back(bj::object{{"channelId", candidate->at("key")}, {"sourceId", "src-1"},
                                        {"fingerprint", "fp-1"}, {"platform", "linux-x64"},
                                        {"observedAt", now - 1000 + static_cast<std::int64_t>(i)},
                                        {"verdict", "Reachable"}, {"evidence", testing::reachable_evidence()}});
    }
  }

  database::ReadyStorage storage() const { return directory.storage(); }

  // Reads what is stored now through a connection of its own, so it can be called before and after
  // a commit. The generation is not read from the database: it is the fixed 1 that commit also
  // passes, which lets whole PlanRevisions values be compared.
  PlanRevisions stored_revisions() {
    Connection connection = open_raw(directory.database());
    return {1, static_cast<std::uint64_t>(count_of(connection, "SELECT catalog_revision FROM metadata")),
            static_cast<std::uint64_t>(count_of(connection, "SELECT health_revision FROM metadata")),
            static_cast<std::uint64_t>(count_of(connection, "SELECT revision FROM scan_checkpoint"))};
  }

  // Captures the catalog and preferences, reads the revisions and prepares the plan under them.
  // The context takes the addresses of the local catalog and preferences, so both have to stay
  // alive through the call.
  ResumePlan prepare_plan(const std::string& text) {
    Connection connection = open_raw(directory.database());
    auto pair = catalog::capture_record_pair(connection);
    EXPECT_TRUE(pair) << pair.error().code;
    static const bj::value kEmpty{{"schemaVersion", 1}, {"sources", bj::array()}, {"channels", bj::array()}};
    // A database without a stored catalog gives no catalog value, and an empty catalog document
    // stands in for it.
    const bj::value catalog = pair->catalog_value ? *pair->catalog_value : kEmpty;
    const bj::value preferences = *pair->preferences_value;
    const auto revisions = stored_revisions();
    auto prepared = prepare_resume_plan(text, {&preferences, &catalog, static_cast<std::int64_t>(revisions.catalog_revision)},
                                              {"linux-x64", "default"}, revisions, static_cast<std::uint64_t>(now), {});
    EXPECT_TRUE(prepared) << prepared.error().code;
    return std::move(*prepared);
  }

  // Each pick is an index and whether to publish it. The order of the picks is kept, which lets a
  // test commit out of index order. The addresses are copied into the item, while metadata and
  // observation are only pointed at, so a change made to an observation afterwards still shows in
  // the item.
  std::vector<ResumeCommitItem> items(const std::vector<std::pair<std::size_t, bool>>& picks) {
    std::vector<ResumeCommitItem> list;
    for (const auto& [i, publish] : picks) {
      std::vector<SensitiveString> urls;
      for (const auto& url : candidates[i].urls) urls.emplace_back(url);
      list.push_back({&metadata[i], std::move(urls), &observations[i], i, publish});
    }
    return list;
  }

  Result<ResumeCommitOutcome> commit(const std::vector<ResumeCommitItem>& list, const CancelCheck& hook = {},
                                           ResumeCommitForm form = ResumeCommitForm::Batch) {
    // Calls the storage step directly rather than a locked form, so no waiting for the writer lock
    // mixes with the hook calls that the interruption test counts.
    return commit_resume_batch(storage(), plan, 1, list, hook, form, sources::resume_snapshot_steps());
  }

  // The value is read as optional because group_concat over no rows gives NULL. That comes back as
  // an empty string.
  std::string count_text(const std::string& sql) {
    Connection connection = open_raw(directory.database());
    auto text = database::query_value<std::optional<std::string>>(connection, sql);
    return text && *text ? **text : "";
  }

  std::int64_t count(const std::string& sql) {
    Connection connection = open_raw(directory.database());
    return count_of(connection, sql);
  }
};

TEST(ResumeCommitStorage, PublishedChannelsHealthAndCheckpointLandTogether) {
  ResumeStorageFixture f;
  const auto before = f.stored_revisions();
  const auto channels_before = f.count("SELECT count(*) FROM channel");
  // Committed out of index order: the advance keeps request order, the reply sorts.
  auto outcome = f.commit(f.items({{2, true}, {0, true}, {1, false}}));
  ASSERT_TRUE(outcome) << outcome.error().code;
  const auto after = f.stored_revisions();
  EXPECT_EQ(after.catalog_revision, before.catalog_revision + 1);
  EXPECT_EQ(after.health_revision, before.health_revision + 1);
  EXPECT_EQ(after.checkpoint_revision, before.checkpoint_revision + 1);
  // The outcome is compared with revisions read back over a separate connection, so it has to
  // report what was really committed.
  EXPECT_EQ(outcome->before, before);
  EXPECT_EQ(outcome->after, after);
  EXPECT_EQ(outcome->revisions.checkpoint_revision, std::to_string(after.checkpoint_revision));
  // The request order was 2, 0, 1 and only 2 and 0 were published, so the sorted reply is 0, 2.
  EXPECT_EQ(outcome->published_indices, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_EQ(outcome->observation_tuples.size(), 3u);
  // The first element of a tuple is the original index. All three observations are listed,
  // including the unpublished 1.
  EXPECT_EQ(outcome->observation_tuples[0][0], 0);
  EXPECT_EQ(outcome->observation_tuples[2][0], 2);
  EXPECT_EQ(outcome->shape, 1);
  EXPECT_EQ(outcome->published.channels.size(), 2u);
  // Both published channels were observed through src-1, so the source appears once.
  EXPECT_EQ(outcome->published.sources.size(), 1u);
  EXPECT_EQ(f.count("SELECT count(*) FROM channel"), channels_before + 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM channel_health"), 2);
  // Candidate 1 was observed but not published, so its address must not reach the catalog: two
  // rows, not three.
  EXPECT_EQ(f.count("SELECT count(*) FROM channel_url WHERE url LIKE 'https://media.example/live/%'"), 2);

  // The stored checkpoint holds all three observations and the two published keys.
  Connection connection = open_raw(f.directory.database());
  // The row is read back and parsed as plain JSON, so the check rests on the stored text rather
  // than on the outcome.
  auto stored = database::query_value<std::string>(connection, "SELECT contents FROM scan_checkpoint");
  ASSERT_TRUE(stored);
  const auto checkpoint = bj::parse(*stored);
  EXPECT_EQ(checkpoint.at("observations").as_array().size(), 3u);
  EXPECT_EQ(checkpoint.at("publishedIndices").as_array().size(), 2u);
}

TEST(ResumeCommitStorage, NothingPublishedStillAdvancesTheCheckpoint) {
  ResumeStorageFixture f;
  const auto before = f.stored_revisions();
  // The joined ids are compared rather than a count, so replacing one channel by another would
  // also be noticed.
  const std::string channels = f.count_text("SELECT group_concat(id) FROM channel");
  auto outcome = f.commit(f.items({{1, false}}));
  ASSERT_TRUE(outcome) << outcome.error().code;
  const auto after = f.stored_revisions();
  EXPECT_EQ(after.catalog_revision, before.catalog_revision);
  EXPECT_EQ(after.health_revision, before.health_revision);
  EXPECT_EQ(after.checkpoint_revision, before.checkpoint_revision + 1);
  EXPECT_TRUE(outcome->published.channels.empty());
  EXPECT_TRUE(outcome->published_indices.empty());
  EXPECT_EQ(f.count_text("SELECT group_concat(id) FROM channel"), channels);
}

TEST(ResumeCommitStorage, AboveSixtyFourPublishedTheBatchesAreCheckedAsOneWindow) {
  // 65 published items are the smallest number that needs a second batch (64 + 1). The 66th
  // candidate stays uncommitted.
  ResumeStorageFixture f(66);
  std::vector<std::pair<std::size_t, bool>> picks;
  for (std::size_t i = 0; i < 65; ++i) picks.emplace_back(i, true);
  // The refused batch form leaves the plan usable: the same fixture commits the same picks in the
  // window form right after.
  EXPECT_EQ(f.commit(f.items(picks)).error().code, "scan-resume-commit-invalid");  // the batch form holds 64
  const auto before = f.stored_revisions();
  auto outcome = f.commit(f.items(picks), {}, ResumeCommitForm::Window);
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(outcome->shape, 2);
  EXPECT_EQ(outcome->published.channels.size(), 65u);
  EXPECT_EQ(outcome->published_indices.size(), 65u);
  const auto after = f.stored_revisions();
  // Two batches are still one commit, so the revision rises by one and not by two.
  EXPECT_EQ(after.catalog_revision, before.catalog_revision + 1);
  EXPECT_EQ(after.checkpoint_revision, before.checkpoint_revision + 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM channel_health"), 65);
}

// Each case prepares the fixture and returns the items to commit, and all run against one
// database. A refusal that wrote something would fail its own byte comparison.
TEST(ResumeCommitStorage, RefusalsLeaveTheDatabaseBytesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<std::vector<ResumeCommitItem>(ResumeStorageFixture&)> items;
    const char* code;
    ResumeCommitForm form = ResumeCommitForm::Batch;
  };
  const std::vector<Case> cases = {
      {"no item", [](auto&) { return std::vector<ResumeCommitItem>{}; }, "scan-resume-commit-invalid"},
      {"65 items in the batch form",
       [](auto& f) {
         std::vector<ResumeCommitItem> list;
         for (int i = 0; i < 65; ++i) list.push_back(std::move(f.items({{0, false}})[0]));
         return list;
       },
       "scan-resume-commit-invalid"},
      {"same index twice", [](auto& f) { return f.items({{0, false}, {0, false}}); }, "scan-resume-commit-invalid"},
      {"candidate of another index",
       [](auto& f) {
         auto list = f.items({{0, false}});
         // Index 1 exists in the checkpoint, but the metadata is still that of candidate 0, so the
         // two no longer describe the same entry.
         list[0].original_index = 1;
         return list;
       },
       "scan-resume-candidate-stale"},
      {"not confirmed",
       [](auto& f) {
         f.observations[0].as_object()["verdict"] = "NotChecked";
         return f.items({{0, false}});
       },
       "scan-resume-commit-invalid"},
      {"published without response",
       [](auto& f) {
         f.observations[0].as_object()["verdict"] = "TimedOut";
         return f.items({{0, true}});
       },
       "scan-resume-commit-invalid"},
      {"observation of another key",
       [](auto& f) {
         f.observations[0].as_object()["channelId"] = "key-2";
         return f.items({{0, false}});
       },
       "scan-resume-commit-invalid"},
      {"other addresses",
       [](auto& f) {
         auto list = f.items({{0, false}});
         // The fixture's addresses end in 0 to 2, so 9.m3u8 belongs to no candidate.
         list[0].urls = {SensitiveString(std::string("https://media.example/live/9.m3u8"))};
         return list;
       },
       "scan-manifest-url-mismatch"},
      {"items above 20 MiB",
       [](auto& f) {
         // The padding alone is as long as the whole limit, so the rest of the item takes it over.
         f.observations[0].as_object()["pad"] = std::string(kResumeCommitBytes, 'x');
         return f.items({{0, false}});
       },
       "scan-resume-commit-too-large"},
      {"stale plan",
       [](auto& f) {
         f.plan.revisions.checkpoint_revision += 1;
         return f.items({{0, false}});
       },
       "scan-resume-plan-stale"},
      {"expired plan",
       [](auto& f) {
         // One millisecond after the epoch is long past, while the revisions still match, so the
         // expiry is what gets reported and not a stale plan.
         f.plan.expires_at = 1;
         return f.items({{0, false}});
       },
       "scan-checkpoint-expired"},
  };
  // One database for all cases: each must leave it as it was for the next.
  ResumeStorageFixture f;
  // Cases alter the plan and the observations in place, so both are copied here and put back
  // before each case. No case changes the metadata.
  const ResumePlan plan = f.plan;
  const std::vector<bj::value> observations = f.observations;
  const std::string bytes = file_bytes(f.directory.database());
  for (const auto& c : cases) {
    f.plan = plan;
    f.observations = observations;
    auto list = c.items(f);
    auto outcome = f.commit(list, {}, c.form);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
    EXPECT_EQ(file_bytes(f.directory.database()), bytes) << c.name;
  }
}

// One fixture serves every stop. Had an interrupted commit advanced a revision, the next attempt
// would meet a stale plan instead of "canceled".
TEST(ResumeCommitStorage, AnInterruptionAtAnyStepLeavesTheOldState) {
  // Count the hook's consultations in a commit that goes through, then stop at each in turn.
  std::size_t consultations = 0;
  {
    ResumeStorageFixture f;
    // The counting run needs the same items as the interrupted runs, because the number of hook
    // calls is used as the list of places to stop.
    ASSERT_TRUE(f.commit(f.items({{0, true}, {1, false}}), [&]() -> Result<void> {
      ++consultations;
      return {};
    }));
  }
  // Guards the loop below: with few or no consultations it would pass without having tried much.
  ASSERT_GT(consultations, 5u);
  ResumeStorageFixture f;
  const std::string bytes = file_bytes(f.directory.database());
  for (std::size_t stop = 1; stop <= consultations; ++stop) {
    std::size_t calls = 0;
    auto outcome = f.commit(f.items({{0, true}, {1, false}}), [&]() -> Result<void> {
      // The counter rises before the comparison, so stops count from 1. With stop 3, calls 1 and 2
      // pass and the third cancels.
      if (++calls == stop) return fail("canceled");
      return {};
    });
    ASSERT_FALSE(outcome) << stop;
    EXPECT_EQ(outcome.error().code, "canceled") << stop;
    EXPECT_EQ(file_bytes(f.directory.database()), bytes) << stop;
  }
  // Uninterrupted, the same commit goes through on the same database.
  EXPECT_TRUE(f.commit(f.items({{0, true}, {1, false}})));
}

}  // namespace
}  // namespace zorvex::scan
