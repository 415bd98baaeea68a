// The cleanup round: begin with its proof, the proof read's stale and authority checks, cancel.
#include "sources/cleanup_round.h"

#include <gtest/gtest.h>

#include <cctype>

#include "database/connections.h"
#include "sources/snapshot_promotion.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using testing::begin_request;
using testing::channel;
using testing::code_of;
using testing::page;
using testing::SnapshotFixture;

// A fixed clock that the tests hand in through the caller, so the age limit of a round can be
// checked to the exact millisecond.
constexpr std::uint64_t kStart = 1'800'000'000'000;

// The generation goes only into the runtime token, so a caller with generation 2 looks like one
// from another storage runtime while platform and time stay the same.
CleanupCaller caller_at(std::uint64_t now_ms, std::uint64_t generation = 1) {
  return {*storage_runtime_token(generation), "linux", now_ms};
}

// Opens its own connection for each read, so it sees what a begin or a cancel has committed and
// nothing held in memory. A failure to open comes back as the result's error, where code_of shows
// it.
Result<Round> read_proof(SnapshotFixture& f, const std::string& id, int state, const CleanupCaller& caller) {
  auto connection = database::open_main_database(f.storage().root.database(), true, 2);
  if (!connection) return std::unexpected(connection.error());
  return read_cleanup_round_proof(*connection, id, state, caller);
}

// Adds a second source that never gets a snapshot, so a proof can be seen to hold sources with and
// without one.
struct RoundFixture : SnapshotFixture {
  RoundFixture() {
    exec("INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
         "VALUES('src-2','More','https://more.test/tv.m3u','url',0,1)");
  }
  // Read anew on each call, so a begin made after a promotion or another write still sends the
  // current revision. The request carries it as decimal text.
  std::string revision() { return std::to_string(count("SELECT catalog_revision FROM metadata")); }
  // A refused begin is recorded as a test failure and yields an empty value instead of stopping
  // the test, so later checks then run with an empty round id.
  CleanupRoundBegun begin(std::uint64_t now_ms = kStart, std::uint64_t generation = 1) {
    auto begun = begin_source_cleanup_round(storage(), {1, revision()}, caller_at(now_ms, generation), {});
    EXPECT_TRUE(begun) << begun.error().code;
    return begun ? *begun : CleanupRoundBegun{};
  }
};

TEST(CleanupRound, BeginStoresTheProofWithEachSourcesRevision) {
  RoundFixture f;
  auto staged = begin_source_snapshot_stage(f.storage(), begin_request(1), {});
  ASSERT_TRUE(staged) << staged.error().code;
  ASSERT_TRUE(append_source_snapshot_entries(f.storage(), page(staged->snapshot_id, 0, {channel("A", "https://c.test/a")}), {}));
  ASSERT_TRUE(promote_source_snapshot_stage(f.storage(), SnapshotPromote{staged->snapshot_id, "0", true}, {}));
  // The begin comes after the promotion because the proof records the revisions found at that
  // moment: src-1 is then already at 1.
  const auto begun = f.begin();
  EXPECT_TRUE(is_round_id(begun.round_id));
  // The ready database's own source, src-1 and src-2, in catalog order.
  EXPECT_EQ(record::write_text(begun),
            R"({"schemaVersion":1,"roundId":")" + begun.round_id + R"(","sourceCount":3})");
  // The read uses the same time as the begin, so the round has age zero, which is accepted.
  auto round = read_proof(f, begun.round_id, 0, caller_at(kStart));
  ASSERT_TRUE(round) << round.error().code;
  std::vector<std::pair<std::string, std::int64_t>> revisions;
  for (const auto& proof : round->sources) {
    revisions.emplace_back(proof.definition.at("id").as_string(), proof.revision);
  }
  const std::vector<std::pair<std::string, std::int64_t>> expected{{"s1", 0}, {"src-1", 1}, {"src-2", 0}};
  EXPECT_EQ(revisions, expected);  // a source without a snapshot has revision 0
  EXPECT_EQ(round->started_ms, kStart);
  EXPECT_FALSE(round->unknown_coverage);
  const std::string proof = f.text("SELECT proof FROM source_cleanup_round");
  // A search backwards from position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(proof.rfind(R"({"runtime":")", 0), 0U) << proof;
  // Definitions are stored with their members in name order.
  EXPECT_NE(proof.find(R"("id":"src-1","kind":"url","location":"https://lists.example/tv.m3u","name":"Lists")"),
            std::string::npos)
      << proof;
}

TEST(CleanupRound, TheProofReadRefusesAStaleOrChangedRound) {
  RoundFixture f;
  const auto begun = f.begin();
  struct Case {
    const char* name;
    std::string id;
    int state;
    CleanupCaller caller;
    std::string code;
  };
  // The cases change one thing at a time against the same stored round. The age limit includes its
  // end: 7,200,000 ms after the start still passes and 7,200,001 does not. A time before the start
  // is refused as well.
  const std::vector<Case> cases{
      {"exactly two hours later", begun.round_id, 0, caller_at(kStart + 7'200'000), "ok"},
      {"one millisecond more", begun.round_id, 0, caller_at(kStart + 7'200'001), "source-cleanup-round-stale"},
      {"before its start", begun.round_id, 0, caller_at(kStart - 1), "source-cleanup-round-stale"},
      {"another storage generation", begun.round_id, 0, caller_at(kStart, 2), "source-cleanup-round-stale"},
      {"another platform", begun.round_id, 0, {caller_at(kStart).runtime, "android", kStart},
       "source-cleanup-round-stale"},
      {"not yet sealed", begun.round_id, 1, caller_at(kStart), "source-cleanup-round-stale"},
      {"another id", std::string(64, 'a'), 0, caller_at(kStart), "source-cleanup-round-stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(read_proof(f, c.id, c.state, c.caller)), c.code) << c.name;

  // The rename changes a source's definition without touching the catalog revision. Putting the
  // old name back makes the proof valid again, which shows that the definitions are compared by
  // content.
  f.exec("UPDATE source SET name='Renamed' WHERE id='src-2'");
  EXPECT_EQ(code_of(read_proof(f, begun.round_id, 0, caller_at(kStart))), "source-cleanup-authority-changed");
  f.exec("UPDATE source SET name='More' WHERE id='src-2'");
  EXPECT_EQ(code_of(read_proof(f, begun.round_id, 0, caller_at(kStart))), "ok");
  // Now the definitions equal those in the proof and only the catalog revision has moved on, which
  // is enough to refuse the round.
  f.exec("UPDATE metadata SET catalog_revision=catalog_revision+1");
  EXPECT_EQ(code_of(read_proof(f, begun.round_id, 0, caller_at(kStart))), "source-cleanup-authority-changed");
}

TEST(CleanupRound, ASecondBeginReplacesTheFirstAndAStaleBeginChangesNothing) {
  RoundFixture f;
  const auto first = f.begin();
  const auto second = f.begin();
  EXPECT_NE(first.round_id, second.round_id);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM source_cleanup_round"), 1);
  EXPECT_EQ(code_of(read_proof(f, first.round_id, 0, caller_at(kStart))), "source-cleanup-round-stale");
  // Comparing the bytes of the file, and not just the row count, also catches a refused begin that
  // rewrote the round or any other table.
  const std::string before = f.file_bytes();
  // 7000 is a well-formed revision that is not the current one, so the refusal comes from the
  // comparison with the catalog.
  EXPECT_EQ(code_of(begin_source_cleanup_round(f.storage(), {1, "7000"}, caller_at(kStart), {})), "catalog-revision-stale");
  EXPECT_EQ(f.file_bytes(), before);
  // The round of the second begin must survive the refused one, or a late caller could end a
  // cleanup that is under way.
  EXPECT_EQ(code_of(read_proof(f, second.round_id, 0, caller_at(kStart))), "ok");
  // An unsupported schema version and an empty platform are both refused, though the revision sent
  // with them is current.
  for (const auto& [request, platform] : std::vector<std::pair<CleanupBegin, std::string>>{
           {{2, f.revision()}, "linux"}, {{1, f.revision()}, ""}}) {
    EXPECT_EQ(code_of(begin_source_cleanup_round(f.storage(), request, {caller_at(kStart).runtime, platform, kStart}, {})),
              "source-cleanup-invalid");
  }
  // A leading zero makes the revision malformed, which has its own code and is not reported as a
  // stale revision.
  EXPECT_EQ(code_of(begin_source_cleanup_round(f.storage(), {1, "01"}, caller_at(kStart), {})),
            "scan-checkpoint-revision-invalid");
}

TEST(CleanupRound, CancelDeletesTheRoundAndAcceptsUnknownIds) {
  RoundFixture f;
  const auto begun = f.begin();
  // The same id in upper case. Ids are accepted in lower case only, so two spellings can never
  // name one round.
  const std::string upper = [&] {
    std::string s = begun.round_id;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    CleanupFinish request;
    std::string code;
  };
  // Wrong case, one character too few and an unknown schema version. The count after the loop
  // proves that none of them deleted the round.
  const std::vector<Case> refused{{{1, upper}, "source-cleanup-invalid"},
                                  {{1, begun.round_id.substr(1)}, "source-cleanup-invalid"},
                                  {{2, begun.round_id}, "source-cleanup-invalid"}};
  for (const auto& c : refused) EXPECT_EQ(code_of(cancel_source_cleanup_round(f.storage(), c.request, {})), c.code);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM source_cleanup_round"), 1);
  // Sixty-four zeros have the form of a round id but name no stored round. The answer is the same
  // as for a real cancel, so a caller may repeat a cancel, and the stored round stays.
  auto unknown = cancel_source_cleanup_round(f.storage(), {1, std::string(64, '0')}, {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(record::write_text(*unknown), R"({"schemaVersion":1,"canceled":true})");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM source_cleanup_round"), 1);
  ASSERT_TRUE(cancel_source_cleanup_round(f.storage(), {1, begun.round_id}, {}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM source_cleanup_round"), 0);
}

}  // namespace
}  // namespace zorvex::sources
