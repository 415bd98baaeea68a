// The commit side of the bounded resume through the real command table: the commit's request
// checks, plan lookup and storage generation, and the publication projection's pages.
#include "commands/scan/resume_commit_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "commands/storage/storage_startup_job.h"
#include "common/json/writer.h"
#include "database/test_support.h"
#include "lib/command_table.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/pair_capture.h"
#include "scan/checkpoint_operations.h"
#include "scan/manifest_test_support.h"
#include "scan/resume_registry.h"
#include "scan/resume_take.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using command_frame::StorageRootState;
using command_frame::StorageStartupGate;
using storage_commands::start_storage_startup;

// A well-formed plan id. Tests vary it: 63 times b plus an upper-case B fails the request check,
// while 64 times c passes it but names no open plan.
const std::string kPlanId(64, 'b');

// Runs the command table against real storage in a scratch directory. Members are destroyed in
// reverse order, so `scratch` must stay first for the directory to outlive the app and the states
// that use it.
struct ResumeCommitFixture {
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<StorageRootState> root = std::make_shared<StorageRootState>();

  // Startup receives nothing but the app, so the location must be set and the states managed
  // before it is started.
  ResumeCommitFixture() {
    database::StorageLocation location;
    location.directory = scratch.path() / "data";
    location.mode = "explicit-directory";
    **root->selection.lock() = location;
    app.manage(state);
    app.manage(root);
    app.manage(std::make_shared<StorageStartupGate>());
    EXPECT_TRUE(start_storage_startup(app).has_value());
    // Success is a JSON object and failure a bare code, so a leading brace shows that storage
    // answers before a test begins.
    const std::string first = call("read_record_pair");
    EXPECT_TRUE(first.starts_with("{")) << first;
  }

  // Results and errors come back as the same kind of text, which lets tests compare error codes
  // directly. A command that stays silent for 20 seconds yields "no reply", so the comparison
  // fails instead of the test hanging.
  std::string call(std::string_view name, std::string_view arguments = "{}") {
    shell::testing::RecordedCall recorded("main", std::string(name), arguments);
    EXPECT_TRUE(dispatch_command(app, recorded.call));
    if (!recorded.wait_for_reply(20s)) return "no reply";
    return recorded.replies->front().text;
  }

  // The read lock is a temporary that ends with this expression; the caller gets a plain number
  // and holds nothing.
  std::uint64_t generation() { return (**state->storage->read_lock()).generation; }

  // An open plan under `kPlanId` with the given storage generation and revisions {catalog 2,
  // health 3, checkpoint 4}.
  scan::ResumePlanState& open_plan(std::uint64_t storage_generation) {
    scan::ResumePlanState plan_state;
    // The order is storage generation, catalog, health, checkpoint. The last three match the
    // defaults in commit_args, so an unchanged request passes the revision comparison.
    plan_state.plan.revisions = {storage_generation, 2, 3, 4};
    plan_state.plan.total = 1;
    // One slot serves candidate index 0, the single index commit_args sends. Nothing is taken for
    // it, so a commit that gets as far as the owner is still refused.
    plan_state.plan.slots.resize(1);
    // Admission comes first because installing the plan needs the opening it returns.
    auto opening = scan::admit_resume_open(state->scan_resume_registry, "open-1");
    EXPECT_TRUE(opening);
    EXPECT_TRUE(scan::install_resume_plan(*opening, kPlanId, std::move(plan_state)));
    auto lease = scan::lookup_resume_plan(state->scan_resume_registry, kPlanId);
    return **lease->handle().state.lock();
  }
};

// The defaults fit the plan from open_plan, so a test changes one argument to reach one refusal.
// Revisions travel as decimal strings, not numbers, which is why a form such as "02" can be sent
// at all.
std::string commit_args(std::string_view plan_id = kPlanId, std::string_view catalog = "2",
                        std::uint64_t schema = 1, std::string_view request_id = "c-1") {
  const bj::object request{{"schemaVersion", schema},
                           {"planId", plan_id},
                           {"expectedRevisions", bj::object{{"catalogRevision", catalog},
                                                            {"healthRevision", "3"},
                                                            {"checkpointRevision", "4"}}},
                           {"observations", bj::array{bj::object{{"candidateIndex", 0}, {"observation", nullptr}}}},
                           {"publicationIndices", bj::array{}}};
  return json::json_value_to_text(bj::object{{"request", request}, {"requestId", request_id}});
}

// Catalog "12" is the revision of the projection that the paging test stores by hand, and 64 is a
// limit that is accepted where 65 is refused.
std::string read_args(std::string_view kind, std::uint64_t cursor, std::string_view catalog = "12",
                      std::uint64_t schema = 1, std::uint64_t limit = 64) {
  const bj::object request{{"schemaVersion", schema}, {"planId", kPlanId}, {"catalogRevision", catalog},
                           {"kind", kind},           {"cursor", cursor},  {"limit", limit}};
  return json::json_value_to_text(bj::object{{"request", request}, {"requestId", "p-1"}});
}

TEST(ResumeCommitCommands, CommitRefusals) {
  ResumeCommitFixture f;
  // The request is well formed, so it gets through the check and fails at the lookup in an empty
  // registry.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-plan-unavailable");
  // This id also has 64 characters; the upper-case letter alone makes it invalid, and the check
  // answers before the lookup could.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(std::string(63, 'b') + "B")),
            "scan-resume-commit-invalid");
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "02")), "scan-checkpoint-revision-invalid");
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "2", 3)), "scan-resume-commit-invalid");
  // Fails while the arguments are being read, so the reply is a message about the missing field
  // and not one of the scan codes; the test searches for a part of it.
  const std::string unreadable = f.call("commit_scan_resume_candidates", R"({"request":{"schemaVersion":1},"requestId":"x"})");
  EXPECT_NE(unreadable.find("missing field `planId`"), std::string::npos) << unreadable;

  f.open_plan(f.generation() + 1);
  // With a plan open, an unknown id is stale; with none open, the first call of this test got
  // "scan-resume-plan-unavailable".
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(std::string(64, 'c'))), "scan-resume-plan-stale");
  // The plan was opened under another storage generation.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-manifest-root-changed");
}

TEST(ResumeCommitCommands, CommitReachesTheOwnerOfTheOpenPlan) {
  ResumeCommitFixture f;
  f.open_plan(f.generation());
  // The storage generation matches here, so the request gets past the storage checks, and its
  // catalog revision 1 is then refused against the plan's 2.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "1")), "scan-resume-commit-stale");
  // Nothing taken: the candidate has no recorded observation.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-commit-invalid");
  // The request id is released on every path: the same id may come again.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-commit-invalid");
}

// A plan opened on a saved checkpoint of two candidates, both taken and probed reachable.
struct OpenedPlan {
  std::vector<scan::testing::FixtureCandidate> candidates{
      {"Channel 0", {"https://media.example/live/0.m3u8"}}, {"Channel 1", {"https://media.example/live/1.m3u8"}}};
  std::vector<bj::object> observations;
  // The revisions the plan is opened under. commit_request quotes them, and the receipt is
  // expected to be one higher in each of catalog, health and checkpoint.
  scan::PlanRevisions revisions;

  // Builds the plan in the order the steps depend on: seed the database, seal and save a
  // checkpoint, prepare and install the plan, take both candidates, then mark both as probed. A
  // commit made earlier would find no recorded observations.
  explicit OpenedPlan(ResumeCommitFixture& f) {
    const auto data = f.scratch.path() / "data";
    // Points at the directory the fixture configured, so direct calls here and commands sent
    // through the app work on the same database.
    const database::ReadyStorage ready{database::StorageRoot{data, false}, "test"};
    {
      database::Connection connection = database::testing::open_raw(ready.root.database());
      // The flags and the preference row go together, since the sample below needs captured
      // preferences. INSERT OR IGNORE keeps a row that already exists. The source id src-1 is the
      // one the observations name later.
      database::testing::exec(connection,
                              "UPDATE metadata SET preferences_present=1,catalog_present=1;"
                              "INSERT OR IGNORE INTO preference(singleton,volume,muted,panel_width) VALUES(1,1,0,300);"
                              "INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
                              "VALUES('src-1','Lists','https://lists.example/tv.m3u','url',0,0)");
    }
    const auto now = catalog::stamp_time_ms();
    // The checkpoint's policy is sealed against the preferences this database holds.
    auto sample = scan::testing::manifest_sample(candidates, now - 5000);
    {
      database::Connection connection = database::testing::open_raw(ready.root.database());
      auto stored_pair = catalog::capture_record_pair(connection);
      EXPECT_TRUE(stored_pair && stored_pair->preferences_value);
      sample.preferences = *stored_pair->preferences_value;
      // Must follow the change of preferences and precede the serialization below, or the saved
      // text would carry a seal made for other preferences.
      sample.reseal();
    }
    const std::string text = json::json_value_to_text(sample.document);
    const auto stored = bj::parse(f.call("read_scan_commit_revisions", R"({"requestId":"rv"})"));
    const std::string catalog_revision(stored.at("catalogRevision").as_string());
    auto saved =
        scan::run_checkpoint_mutation(ready, catalog_revision, "0", scan::scan_commit::SaveCheckpoint{text}, {});
    EXPECT_TRUE(saved) << saved.error().code;
    // Read again after the save, so the plan carries the revisions that hold once the checkpoint
    // is stored. The checkpoint revision comes from the save's own answer.
    const auto after = bj::parse(f.call("read_scan_commit_revisions", R"({"requestId":"rv"})"));
    revisions = {f.generation(), std::stoull(std::string(after.at("catalogRevision").as_string())),
                 std::stoull(std::string(after.at("healthRevision").as_string())),
                 std::stoull(*saved->checkpoint_revision)};

    database::Connection connection = database::testing::open_raw(ready.root.database());
    auto pair = catalog::capture_record_pair(connection);
    const bj::value empty{{"schemaVersion", 1}, {"sources", bj::array()}, {"channels", bj::array()}};
    // The database may hold no catalog value, and an empty catalog then stands in. The plan
    // preparation gets pointers to this value and to the pair, so both must live through that
    // call.
    const bj::value catalog = pair->catalog_value ? *pair->catalog_value : empty;
    auto plan = scan::prepare_resume_plan(text,
                                          {&*pair->preferences_value, &catalog,
                                           static_cast<std::int64_t>(revisions.catalog_revision)},
                                          {"linux-x64", "default"}, revisions, static_cast<std::uint64_t>(now), {});
    EXPECT_TRUE(plan) << plan.error().code;
    std::vector<scan::OriginRow> rows;
    for (std::uint64_t i = 0; i < candidates.size(); ++i) {
      // One row per candidate, with the loop index tying it to the plan's hashes; the primary URL
      // hash fills both URL fields.
      rows.push_back({plan->metadata_hashes[i], plan->primary_url_hashes[i], plan->primary_url_hashes[i], i});
    }
    auto scheduled = scan::build_resume_owner(*plan, rows);
    EXPECT_TRUE(scheduled) << scheduled.error().code;
    const bj::value document = bj::parse(text);
    auto opening = scan::admit_resume_open(f.state->scan_resume_registry, "open-1");
    // Plan and schedule are moved into the registry's state, so from here on the plan is reached
    // through a lease.
    EXPECT_TRUE(scan::install_resume_plan(*opening, kPlanId, scan::make_plan_state(std::move(*plan), std::move(*scheduled))));

    auto lease = scan::lookup_resume_plan(f.state->scan_resume_registry, kPlanId);
    // A take runs as begin, reserve, fill, end. The reservation ids collected in `held` are passed
    // to both the fill and the end.
    EXPECT_TRUE(scan::begin_take(*lease, 1, 2));
    auto reserved = scan::reserve_for_take(*lease, 2, {}, static_cast<std::uint64_t>(now), revisions, false);
    EXPECT_TRUE(reserved) << reserved.error().code;
    std::vector<std::string> held;
    std::vector<scan::CachedCandidate> taken;
    for (const auto& reservation : reserved->reservations) {
      const auto i = reservation.candidate_index;
      scan::CachedCandidate candidate;
      candidate.reservation_id = reservation.id;
      candidate.candidate_index = i;
      // The candidate index from the reservation, not the position in the loop, selects the entry,
      // so candidate, channel and observation describe the same item.
      candidate.candidate = *scan::decode_candidate_at(document, i);
      candidate.channel = bj::object{{"channel", bj::object{{"urls", bj::array{candidates[i].urls[0]}}}}};
      bj::object observation{{"channelId", candidate.candidate.at("key")}, {"sourceId", "src-1"},
                             {"fingerprint", "fp-1"}, {"platform", "linux-x64"},
                             {"observedAt", now - 1000 + static_cast<std::int64_t>(i)}, {"verdict", "Reachable"},
                             {"evidence", scan::testing::reachable_evidence()}};
      candidate.observation = observation;
      candidate.size = 100;
      held.push_back(reservation.id);
      taken.push_back(std::move(candidate));
    }
    EXPECT_TRUE(scan::fill_take_cache(*lease, std::move(taken), revisions, held, static_cast<std::uint64_t>(now), true));
    EXPECT_TRUE(scan::end_take(lease->handle(), held));
    auto state = lease->handle().state.lock();
    // Each reservation gets its begin mark before its finish mark, on the owner inside the locked
    // plan state.
    for (const auto& reservation : reserved->reservations) {
      EXPECT_TRUE(scan::begin_probe_mark((**state).owner, reservation.id));
      EXPECT_TRUE(scan::finish_probe_mark((**state).owner, reservation.id, static_cast<std::uint64_t>(now), 0));
      // Copies the cached observation, so a commit sends exactly what the take recorded. Entries
      // are appended in reservation order but read by candidate index in commit_request, which
      // therefore relies on reservations arriving as 0, 1.
      observations.push_back(*(**state).take_cache.at(reservation.candidate_index).observation);
    }
  }

  // Both lists hold candidate indices and keep the caller's order. With {1, 0} and {1}, both
  // observations are sent, candidate 1 first, and only candidate 1 is to be published.
  std::string commit_request(std::vector<std::uint64_t> indices, std::vector<std::uint64_t> published) const {
    bj::array list;
    for (const auto i : indices) list.push_back(bj::object{{"candidateIndex", i}, {"observation", observations[i]}});
    bj::array publication;
    for (const auto i : published) publication.push_back(i);
    const bj::object request{{"schemaVersion", 1},
                             {"planId", kPlanId},
                             {"expectedRevisions", bj::object{{"catalogRevision", std::to_string(revisions.catalog_revision)},
                                                              {"healthRevision", std::to_string(revisions.health_revision)},
                                                              {"checkpointRevision",
                                                               std::to_string(revisions.checkpoint_revision)}}},
                             {"observations", std::move(list)},
                             {"publicationIndices", std::move(publication)}};
    return json::json_value_to_text(bj::object{{"request", request}, {"requestId", "commit-1"}});
  }
};

TEST(ResumeCommitCommands, ACommitPublishesAndItsProjectionReadsBack) {
  ResumeCommitFixture f;
  OpenedPlan opened(f);
  const std::string reply = f.call("commit_scan_resume_candidates", opened.commit_request({1, 0}, {1}));
  ASSERT_TRUE(reply.starts_with("{")) << reply;
  const bj::value receipt = bj::parse(reply);
  // One commit moves a revision by exactly one, and the receipt carries it as a string.
  const auto next = [](std::uint64_t revision) { return std::to_string(revision + 1); };
  EXPECT_EQ(receipt.at("committed"), true);
  EXPECT_EQ(receipt.at("catalogRevision"), bj::value(next(opened.revisions.catalog_revision)));
  EXPECT_EQ(receipt.at("healthRevision"), bj::value(next(opened.revisions.health_revision)));
  EXPECT_EQ(receipt.at("checkpointRevision"), bj::value(next(opened.revisions.checkpoint_revision)));
  // The acknowledgement follows the order of the request, 1 before 0, and is not sorted.
  EXPECT_EQ(json::json_value_to_text(receipt.at("acknowledgedIndices")), "[1,0]");
  // Both candidates were observed as reachable, so checked and responded are 2, while published
  // counts the single index in the publication list.
  EXPECT_EQ(json::json_value_to_text(receipt.at("counts")), R"({"checked":2,"published":1,"responded":2,"total":2})");

  // The read must quote the catalog revision from the receipt, because the plan's old one no
  // longer fits after the commit.
  const bj::value channels = bj::parse(f.call("read_scan_resume_publication_projection",
                                              read_args("channels", 0, receipt.at("catalogRevision").as_string())));
  ASSERT_EQ(channels.at("rows").as_array().size(), 1u);
  EXPECT_EQ(channels.at("rows").at(0).at("name"), "Channel 1");
  EXPECT_EQ(channels.at("checkpointRevision"), receipt.at("checkpointRevision"));

  // The same commit again quotes revisions that are no longer the plan's.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", opened.commit_request({0}, {0})), "scan-resume-commit-stale");
}

TEST(ResumeCommitCommands, ProjectionPagesThroughTheCommandTable) {
  ResumeCommitFixture f;
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            "scan-resume-plan-unavailable");
  auto& plan_state = f.open_plan(f.generation());
  // A plan is open now but nothing has been published, which has a code of its own, distinct from
  // a missing plan.
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            "scan-resume-projection-unavailable");
  scan::PublicationProjection projection;
  for (int i = 0; i < 70; ++i) projection.channels.push_back(bj::object{{"id", "c" + std::to_string(i)}});
  projection.sources.push_back(bj::object{{"id", "s"}});
  projection.catalog_revision = 12;
  projection.health_revision = 7;
  projection.checkpoint_revision = 5;
  // Stored directly in the plan state, without a commit. Its catalog revision 12 differs from the
  // plan's 2, and reads quoting 12 succeed, so a read is compared with the projection and not with
  // the revisions the plan was opened under.
  plan_state.projection = projection;

  // The single row moves the cursor from 0 to 1, which equals the total, so the page is done. The
  // 70 channels do not disturb a read of sources.
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            R"({"schemaVersion":1,"planId":")" + kPlanId +
                R"(","catalogRevision":"12","healthRevision":"7","checkpointRevision":"5","kind":"sources",)"
                R"("cursor":0,"nextCursor":1,"total":1,"rows":[{"id":"s"}],"done":true})");
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0)),
            "scan-resume-projection-invalid");  // 70 channels pass the bound of schema version 1
  plan_state.projection->channels.resize(64);
  // With 64 channels left, cursor 60 yields rows 60 to 63: four rows, fewer than the limit, and
  // the end of the list.
  const bj::value page = bj::parse(f.call("read_scan_resume_publication_projection", read_args("channels", 60)));
  EXPECT_EQ(page.at("rows").as_array().size(), 4u);
  EXPECT_EQ(page.at("done"), true);
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0, "11")),
            "scan-resume-projection-stale");
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0, "12", 1, 65)),
            "scan-resume-projection-invalid");
  // Kinds are case-sensitive, and a wrong one already fails while the arguments are read, with a
  // message that lists the accepted names.
  const std::string variant = f.call("read_scan_resume_publication_projection", read_args("Channels", 0));
  EXPECT_NE(variant.find("unknown variant `Channels`, expected `channels` or `sources`"), std::string::npos)
      << variant;
}

}  // namespace
}  // namespace zorvex::scan_commands
