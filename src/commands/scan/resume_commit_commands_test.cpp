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
#include "scan/resume_registry.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using storage_commands::StorageRootState;
using storage_commands::StorageStartupGate;
using storage_commands::start_storage_startup;

const std::string kPlanId(64, 'b');

struct Fixture {
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();
  std::shared_ptr<StorageRootState> root = std::make_shared<StorageRootState>();

  Fixture() {
    database::StorageLocation location;
    location.directory = scratch.path() / "data";
    location.mode = "explicit-directory";
    **root->selection.lock() = location;
    app.manage(state);
    app.manage(root);
    app.manage(std::make_shared<StorageStartupGate>());
    EXPECT_TRUE(start_storage_startup(app).has_value());
    const std::string first = call("read_record_pair");
    EXPECT_TRUE(first.starts_with("{")) << first;
  }

  std::string call(std::string_view name, std::string_view arguments = "{}") {
    shell::testing::RecordedCall recorded("main", std::string(name), arguments);
    EXPECT_TRUE(dispatch_command(app, recorded.call));
    if (!recorded.wait_for_reply(20s)) return "no reply";
    return recorded.replies->front().text;
  }

  std::uint64_t generation() { return (**state->storage->read_lock()).generation; }

  // An open plan under `kPlanId` with the given storage generation and revisions {catalog 2,
  // health 3, checkpoint 4}.
  scan::ResumePlanState& open_plan(std::uint64_t storage_generation) {
    scan::ResumePlanState plan_state;
    plan_state.plan.revisions = {storage_generation, 2, 3, 4};
    plan_state.plan.total = 1;
    plan_state.plan.slots.resize(1);
    auto opening = scan::admit_resume_open(state->scan_resume_registry, "open-1");
    EXPECT_TRUE(opening);
    EXPECT_TRUE(scan::install_resume_plan(*opening, kPlanId, std::move(plan_state)));
    auto lease = scan::lookup_resume_plan(state->scan_resume_registry, kPlanId);
    return **lease->handle().state.lock();
  }
};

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

std::string read_args(std::string_view kind, std::uint64_t cursor, std::string_view catalog = "12",
                      std::uint64_t schema = 1, std::uint64_t limit = 64) {
  const bj::object request{{"schemaVersion", schema}, {"planId", kPlanId}, {"catalogRevision", catalog},
                           {"kind", kind},           {"cursor", cursor},  {"limit", limit}};
  return json::json_value_to_text(bj::object{{"request", request}, {"requestId", "p-1"}});
}

TEST(ResumeCommitCommands, CommitRefusals) {
  Fixture f;
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-plan-unavailable");
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(std::string(63, 'b') + "B")),
            "scan-resume-commit-invalid");
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "02")), "scan-checkpoint-revision-invalid");
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "2", 3)), "scan-resume-commit-invalid");
  const std::string unreadable = f.call("commit_scan_resume_candidates", R"({"request":{"schemaVersion":1},"requestId":"x"})");
  EXPECT_NE(unreadable.find("missing field `planId`"), std::string::npos) << unreadable;

  f.open_plan(f.generation() + 1);
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(std::string(64, 'c'))), "scan-resume-plan-stale");
  // The plan was opened under another storage generation.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-manifest-root-changed");
}

TEST(ResumeCommitCommands, CommitReachesTheOwnerOfTheOpenPlan) {
  Fixture f;
  f.open_plan(f.generation());
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args(kPlanId, "1")), "scan-resume-commit-stale");
  // Nothing taken: the candidate has no recorded observation.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-commit-invalid");
  // The request id is released on every path: the same id may come again.
  EXPECT_EQ(f.call("commit_scan_resume_candidates", commit_args()), "scan-resume-commit-invalid");
}

TEST(ResumeCommitCommands, ProjectionPagesThroughTheCommandTable) {
  Fixture f;
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            "scan-resume-plan-unavailable");
  auto& plan_state = f.open_plan(f.generation());
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            "scan-resume-projection-unavailable");
  scan::PublicationProjection projection;
  for (int i = 0; i < 70; ++i) projection.channels.push_back(bj::object{{"id", "c" + std::to_string(i)}});
  projection.sources.push_back(bj::object{{"id", "s"}});
  projection.catalog_revision = 12;
  projection.health_revision = 7;
  projection.checkpoint_revision = 5;
  plan_state.projection = projection;

  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("sources", 0)),
            R"({"schemaVersion":1,"planId":")" + kPlanId +
                R"(","catalogRevision":"12","healthRevision":"7","checkpointRevision":"5","kind":"sources",)"
                R"("cursor":0,"nextCursor":1,"total":1,"rows":[{"id":"s"}],"done":true})");
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0)),
            "scan-resume-projection-invalid");  // 70 channels pass the bound of schema version 1
  plan_state.projection->channels.resize(64);
  const bj::value page = bj::parse(f.call("read_scan_resume_publication_projection", read_args("channels", 60)));
  EXPECT_EQ(page.at("rows").as_array().size(), 4u);
  EXPECT_EQ(page.at("done"), true);
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0, "11")),
            "scan-resume-projection-stale");
  EXPECT_EQ(f.call("read_scan_resume_publication_projection", read_args("channels", 0, "12", 1, 65)),
            "scan-resume-projection-invalid");
  const std::string variant = f.call("read_scan_resume_publication_projection", read_args("Channels", 0));
  EXPECT_NE(variant.find("unknown variant `Channels`, expected `channels` or `sources`"), std::string::npos)
      << variant;
}

}  // namespace
}  // namespace zorvex::scan_commands
