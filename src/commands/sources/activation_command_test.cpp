// activate_source_snapshot_checks through the real command table: a promoted snapshot becomes a
// sealed manifest and the stored scan checkpoint, with its progress events; a full recheck
// replaces that job and retires its manifest.
#include "commands/sources/source_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "commands/sources/source_command_test_support.h"
#include "common/clock.h"
#include "sources/activation_due.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::source_commands {
namespace {

namespace bj = boost::json;

bj::object entry(const std::string& name, const std::string& url) {
  bj::object c = sources::testing::channel(name, url, "p");
  c["sourceId"] = "src-1";
  return c;
}

struct ActivationCommandFixture : testing::CommandFixture {
  std::string call(const bj::value& request, std::string_view request_id = "r") {
    return testing::CommandFixture::call("activate_source_snapshot_checks", request, request_id);
  }
  std::vector<std::string> progress() {
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : app.emitted()) {
      if (name == "source-activation-progress") payloads.push_back(payload);
    }
    return payloads;
  }
};

bj::object request(std::string_view mode, std::string_view catalog, std::string_view checkpoint) {
  return {{"schemaVersion", 1},
          {"sources", bj::array{bj::object{{"sourceId", "src-1"}, {"sourceRevision", "1"}}}},
          {"query", ""},
          {"budgetMs", 20000},
          {"mode", mode},
          {"expectedCatalogRevision", catalog},
          {"expectedCheckpointRevision", checkpoint}};
}

TEST(ActivationCommand, SealsTheManifestAndReplacesTheStoredJob) {
  ActivationCommandFixture f;
  sources::testing::promote_channel_list(
      f.storage, {entry("A", "https://a/1"), entry("B", "https://b/1"), entry("C", "https://c/1")});
  const std::string catalog = std::to_string(f.storage.count("SELECT catalog_revision FROM metadata"));
  const std::string reply = f.call(request("refresh", catalog, "0"), "job-1");
  auto first = bj::parse(reply);
  ASSERT_TRUE(first.is_object()) << reply;
  EXPECT_EQ(first.at("candidateCount"), bj::value(3));
  const std::string job = std::string(first.at("jobId").as_string());
  EXPECT_EQ(f.storage.text("SELECT job_id FROM scan_checkpoint"), job);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM scan_manifest WHERE state=1 AND job_id='" + job + "'"), 1);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_activation_row"), 3);
  const auto events = f.progress();
  // The first report and the seal; the page between them is sent only when it took 250 ms.
  ASSERT_GE(events.size(), 2u);
  ASSERT_LE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"schemaVersion":1,"requestId":"job-1","rootGeneration":"1","preparedCandidates":0,)"
                            R"("totalCandidates":3,"phase":"preparing"})");
  EXPECT_EQ(events.back(), R"({"schemaVersion":1,"requestId":"job-1","rootGeneration":"1","preparedCandidates":3,)"
                           R"("totalCandidates":3,"phase":"sealing"})");

  const std::string catalog_after = std::string(first.at("catalogRevision").as_string());
  const std::string checkpoint_after = std::string(first.at("checkpointRevision").as_string());
  // The stored job is unfinished: only a full recheck may replace it.
  EXPECT_EQ(f.call(request("refresh", catalog_after, checkpoint_after), "job-2"), "scan-checkpoint-continue-required");
  auto second = bj::parse(f.call(request("fullRecheck", catalog_after, checkpoint_after), "job.3"));
  ASSERT_TRUE(second.is_object());
  const std::string replacement = std::string(second.at("jobId").as_string());
  EXPECT_NE(replacement, job);
  EXPECT_EQ(f.storage.text("SELECT job_id FROM scan_checkpoint"), replacement);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM scan_manifest"), 1) << "the replaced job's manifest is retired";
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_activation_row a JOIN scan_manifest m ON m.id=a.manifest_id "
                            "WHERE m.job_id='" + replacement + "'"),
            3);
  EXPECT_EQ(f.progress().size(), events.size()) << "a request id with a full stop gets no events";
}

TEST(ActivationCommand, NothingDueAnswersTheExpectedRevisions) {
  ActivationCommandFixture f;
  sources::testing::promote_channel_list(f.storage, {entry("A", "https://a/1")});
  const std::string permission = sources::network_permission_fingerprint(
      sources::testing::catalog_source(), "linux", sources::observer_profile_for(20'000));
  f.storage.exec("UPDATE source_snapshot_entry SET check_verdict='Reachable',check_ms=" +
                 std::to_string(unix_time_ms() - 1000) + ",check_permission='" + permission +
                 "',check_address=address_hash,checked_content_hash=content_hash");
  const std::string catalog = std::to_string(f.storage.count("SELECT catalog_revision FROM metadata"));
  EXPECT_EQ(f.call(request("refresh", catalog, "0")),
            R"({"schemaVersion":1,"jobId":null,"reviewDigest":null,"candidateCount":0,"catalogRevision":")" + catalog +
                R"(","checkpointRevision":"0"})");
  EXPECT_EQ(f.progress(), std::vector<std::string>{R"({"schemaVersion":1,"requestId":"r","rootGeneration":"1",)"
                                                   R"("preparedCandidates":0,"totalCandidates":0,"phase":"preparing"})"});
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM source_activation_row"), 0);
  EXPECT_EQ(f.storage.count("SELECT count(*) FROM sqlite_master WHERE name='scan_manifest'"), 0);
}

TEST(ActivationCommand, RefusesBeforeAnythingIsStored) {
  ActivationCommandFixture f;
  sources::testing::promote_channel_list(f.storage, {entry("A", "https://a/1")});
  const std::string before = f.storage.file_bytes();
  bj::object unknown_mode = request("fast", "0", "0");
  bj::object extra = request("refresh", "0", "0");
  extra["note"] = 1;
  for (const auto& args : {unknown_mode, extra}) {
    EXPECT_TRUE(f.call(args).starts_with("invalid args")) << args;
  }
  EXPECT_EQ(f.call(request("refresh", "0", "0"), ""), "invalid-request-id");
  bj::object stale = request("refresh", "0", "0");
  stale["sources"] = bj::array{bj::object{{"sourceId", "src-1"}, {"sourceRevision", "2"}}};
  EXPECT_EQ(f.call(stale), "source-snapshot-revision-stale");
  EXPECT_EQ(f.storage.file_bytes(), before);
  EXPECT_TRUE(f.progress().empty());
}

}  // namespace
}  // namespace zorvex::source_commands
