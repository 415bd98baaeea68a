// The storage side of opening a resume plan on a real database holding a sealed manifest: the
// prepared plan and its sealed directory, the authentication of the directory rows against the
// unprotected capsule, and the revision checks that keep the plan bound to what is stored.
#include "scan/resume_open.h"

#include <gtest/gtest.h>

#include "scan/manifest_test_support.h"

namespace zorvex::scan {
namespace {

using testing::bytes_of;
using testing::ManifestFixture;

template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

// A sealed manifest of a checkpoint this platform may resume (45-second budget).
struct SealedResume : ManifestFixture {
  SealedResume() {
    auto begun = run_manifest_begin(storage(), begin_with([](testing::Sample& sample) {
                                      sample.object()["platform"] = std::string(kResumePlatform);
                                      sample.object()["observerProfile"] = resume_observer_profile(45000);
                                    }),
                                    {});
    EXPECT_TRUE(begun) << code_of(begun);
    auto filled = append(*begun, 0, 3);
    EXPECT_TRUE(filled) << code_of(filled);
    auto sealed = seal(*filled);
    EXPECT_TRUE(sealed) << code_of(sealed);
  }

  Result<PreparedResume> prepare(std::string_view checkpoint_revision = "1") const {
    return prepare_resume_plan_storage(storage(), "0", checkpoint_revision, 7, {});
  }
  std::vector<std::uint8_t> capsule(const PreparedResume& prepared) const {
    auto opened = protect_manifest_bytes(key_file, prepared.envelope.binding, prepared.envelope.capsule,
                                         ProtectDirection::Unprotect);
    EXPECT_TRUE(opened) << code_of(opened);
    return opened ? *opened : std::vector<std::uint8_t>{};
  }
  void run(const std::string& sql) {
    database::Connection connection = database::testing::open_raw(directory.database());
    database::testing::exec(connection, sql);
  }
};

TEST(ResumeOpen, ReadsThePlanAndAuthenticatesItsDirectory) {
  SealedResume f;
  auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << code_of(prepared);
  EXPECT_EQ(prepared->plan.total, 3u);
  EXPECT_EQ(prepared->plan.revisions, (PlanRevisions{7, 0, 0, 1}));
  EXPECT_EQ(prepared->binding.job_id, "job-1");
  EXPECT_EQ(prepared->envelope.candidate_count, 3);
  EXPECT_EQ(prepared->envelope.manifest_id, prepared->manifest.id);

  auto rows = read_resume_plan_directory(f.storage(), *prepared, f.capsule(*prepared), {});
  ASSERT_TRUE(rows) << code_of(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].ordinal, i);
    EXPECT_EQ((*rows)[i].metadata_hash, prepared->plan.metadata_hashes[i]);
  }
  // Channel health written meanwhile does not unbind the plan.
  f.run("UPDATE metadata SET health_revision=health_revision+1");
  EXPECT_EQ(code_of(read_resume_plan_directory(f.storage(), *prepared, f.capsule(*prepared), {})), "ok");
  EXPECT_EQ(code_of(verify_probe_revisions(f.storage(), prepared->plan.revisions, prepared->plan.header, {})), "ok");
}

TEST(ResumeOpen, RefusesWhatNoLongerMatchesTheSealedState) {
  struct Case {
    std::string name;
    std::function<void(SealedResume&, std::vector<std::uint8_t>&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"capsule changed", [](SealedResume&, std::vector<std::uint8_t>& capsule) { capsule.back() ^= 1; },
       "scan-origin-authentication-failed"},
      {"capsule too long", [](SealedResume&, std::vector<std::uint8_t>& capsule) { capsule.resize(4097, ' '); },
       "scan-origin-directory-invalid"},
      {"origin row changed",
       [](SealedResume& f, std::vector<std::uint8_t>&) {
         f.run("UPDATE scan_manifest_origin SET origin_token=zeroblob(32) WHERE ordinal=1");
       },
       "scan-origin-authentication-failed"},
      {"source renamed meanwhile",
       [](SealedResume& f, std::vector<std::uint8_t>&) { f.run("UPDATE source SET name='Renamed'"); },
       "scan-checkpoint-policy-stale"},
      {"catalog committed meanwhile",
       [](SealedResume& f, std::vector<std::uint8_t>&) {
         f.run("UPDATE metadata SET catalog_revision=catalog_revision+1");
       },
       "scan-resume-plan-stale"},
  };
  for (const auto& c : cases) {
    SealedResume f;
    auto prepared = f.prepare();
    ASSERT_TRUE(prepared) << code_of(prepared);
    auto capsule = f.capsule(*prepared);
    c.change(f, capsule);
    EXPECT_EQ(code_of(read_resume_plan_directory(f.storage(), *prepared, std::move(capsule), {})), c.code) << c.name;
  }
}

TEST(ResumeOpen, PrepareRefusals) {
  SealedResume f;
  EXPECT_EQ(code_of(f.prepare("01")), "scan-checkpoint-revision-invalid");
  EXPECT_EQ(code_of(f.prepare("2")), "scan-resume-plan-stale");
  EXPECT_EQ(code_of(prepare_resume_plan_storage(f.storage(), "-1", "1", 0, {})), "scan-checkpoint-revision-invalid");
  const CancelCheck canceled = [] { return Result<void>(fail("canceled")); };
  EXPECT_EQ(code_of(prepare_resume_plan_storage(f.storage(), "0", "1", 0, canceled)), "canceled");

  // The probe check: a lower health revision, or another catalog, unbinds the plan.
  auto prepared = f.prepare();
  ASSERT_TRUE(prepared);
  PlanRevisions ahead = prepared->plan.revisions;
  ahead.health_revision += 1;
  EXPECT_EQ(code_of(verify_probe_revisions(f.storage(), ahead, prepared->plan.header, {})), "scan-resume-plan-stale");
  PlanRevisions other = prepared->plan.revisions;
  other.catalog_revision += 1;
  EXPECT_EQ(code_of(verify_probe_revisions(f.storage(), other, prepared->plan.header, {})), "scan-resume-plan-stale");
}

// A probe goes ahead only while the sources its checkpoint was reviewed under still hold, and
// while the checkpoint it was planned from is still stored.
TEST(ResumeOpen, TheProbeCheckRefusesAChangedReviewOrAMissingCheckpoint) {
  const struct {
    std::string name;
    std::string sql;
    std::string code;
  } cases[] = {
      {"source renamed", "UPDATE source SET name='Renamed'", "scan-checkpoint-policy-stale"},
      {"source gone and not among the reviewed providers", "DELETE FROM source", "scan-checkpoint-policy-stale"},
      {"checkpoint table gone", "DROP TABLE scan_checkpoint", "sqlite-operation-failed"},
  };
  for (const auto& c : cases) {
    SealedResume f;
    auto prepared = f.prepare();
    ASSERT_TRUE(prepared) << code_of(prepared);
    ASSERT_EQ(code_of(verify_probe_revisions(f.storage(), prepared->plan.revisions, prepared->plan.header, {})), "ok");
    f.run(c.sql);
    EXPECT_EQ(code_of(verify_probe_revisions(f.storage(), prepared->plan.revisions, prepared->plan.header, {})), c.code)
        << c.name;
  }
}

TEST(ResumeOpen, AManifestNoLongerSealedIsAbsent) {
  SealedResume f;
  auto prepared = f.prepare();
  ASSERT_TRUE(prepared);
  f.run("UPDATE scan_manifest SET state=0");
  EXPECT_EQ(code_of(read_resume_plan_directory(f.storage(), *prepared, f.capsule(*prepared), {})),
            "scan-manifest-absent");
}

}  // namespace
}  // namespace zorvex::scan
