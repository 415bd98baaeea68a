// The commits of preview tickets through the real command table: the answers of the three
// commits, the ticket kept after a failed commit and taken after a successful one, the checks
// that stop a commit before its transaction (revision, empty schedule, stale scope, a changed
// storage root, the catalog revision text) and the discard.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "commands/guide/guide_command_test_support.h"
#include "database/storage_writer_lock.h"
#include "guide/builtin_guide.h"
#include "guide/native_guide/guide_commits.h"
#include "guide/retention_scope.h"

namespace zorvex::guide_commands {
namespace {

// Catalog s1: c1 (provider p1, from the ready database), c2 (provider b, mapped to g/b) and c3
// (provider a). Guide source g: url, revision 1, nothing stored yet.
class GuideCommitCommands : public testing::GuideCommandTest {
 protected:
  GuideCommitCommands() {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision) "
        "VALUES('g','G','https://g.test/g.xml','url',0,1);"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
        "('c2','s1','b','Two','news',1),('c3','s1','a','Three','news',2);"
        "INSERT INTO guide_mapping VALUES('s1','c2','g','b');");
    now_ = guide::guide_now_ms().value();
  }

  // A finished preview of `source` as the preview runner leaves it: the scope read now, under the
  // current storage generation, with the guide's programmes running from now on.
  std::string plant_ticket(const std::vector<std::string>& channels, bool with_programs = true,
                           std::string request_id = "preview-1") {
    guide::ParsedGuide parsed;
    for (const auto& id : channels) {
      parsed.channels.push_back({id, {"Channel " + id}});
      if (with_programs) parsed.programs.push_back({id, now_, now_ + 3'600'000, "On now", std::nullopt, {}});
    }
    auto connection = database::open_main_database(scratch.database(), true, 5);
    EXPECT_TRUE(connection.has_value());
    auto scope = guide::require_guide_source(*connection, "g", now_);
    EXPECT_TRUE(scope.has_value()) << scope.error().code;
    auto preview = guide::admit_guide_preview(*guides, "g", request_id);
    EXPECT_TRUE(preview.has_value()) << preview.error().code;
    guide::PreviewTicket ticket{.source_id = "g",
                                .request_id = request_id,
                                .scope = std::make_shared<const guide::RetentionScope>(*scope),
                                .source_revision = scope->source.revision,
                                .root_generation = (*state->storage->read_lock())->generation,
                                .guide = std::make_shared<const guide::ParsedGuide>(std::move(parsed)),
                                .generation = preview->generation(),
                                .flag = preview->flag()};
    auto id = guide::store_preview_ticket(*guides, std::move(ticket));
    EXPECT_TRUE(id.has_value()) << id.error().code;
    return id.value_or("");
  }
  bool ticket_held(const std::string& ticket) { return guide::read_preview_ticket(*guides, ticket).has_value(); }
  std::string commit(std::string_view name, const std::string& ticket, std::int64_t revision,
                     std::string_view allow_empty = "false") {
    return call(name, R"({"ticket":")" + ticket + R"(","expectedRevision":)" + std::to_string(revision) +
                          R"(,"allowEmpty":)" + std::string(allow_empty) + R"(,"requestId":"ignored"})");
  }
  std::string conditional(const std::string& ticket, std::string_view catalog_revision) {
    return call("guide_commit_if_matched", R"({"ticket":")" + ticket +
                                               R"(","expectedGuideRevision":1,"expectedCatalogRevision":")" +
                                               std::string(catalog_revision) + R"("})");
  }
  std::string catalog_revision() { return std::to_string(number("SELECT catalog_revision FROM metadata")); }

  std::int64_t now_ = 0;
};

TEST_F(GuideCommitCommands, ACommitAnswersTheNextRevisionAndTakesItsTicket) {
  const std::string ticket = plant_ticket({"a", "b"});
  EXPECT_EQ(commit("guide_commit", ticket, 2), "error: guide-stale-revision");
  EXPECT_TRUE(ticket_held(ticket));
  EXPECT_EQ(commit("guide_commit", ticket, 1), "ok: 2");
  EXPECT_EQ(number("SELECT revision FROM guide_source WHERE id='g'"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM guide_program WHERE guide_source_id='g'"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 1);  // no matching
  EXPECT_EQ(commit("guide_commit", ticket, 1), "error: guide-preview-expired");
  EXPECT_EQ(commit("guide_commit", "0123456789abcdef0123456789abcdef", 1), "error: guide-preview-expired");
}

TEST_F(GuideCommitCommands, CommitAndMatchCountsEveryLiveChannelOnce) {
  // c2 keeps its mapping, c3 is mapped by its provider id, c1 stays unmapped.
  const std::string ticket = plant_ticket({"a", "b", "z"});
  EXPECT_EQ(commit("guide_commit_and_match", ticket, 1),
            R"(ok: {"sourceRevision":2,"matched":1,"unmatched":1,"preservedMappings":1})");
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping WHERE app_channel_id='c3' AND xmltv_channel_id='a'"), 1);
}

TEST_F(GuideCommitCommands, AScheduleWithoutProgrammesNeedsConfirmation) {
  const std::string ticket = plant_ticket({"a"}, false);
  EXPECT_EQ(commit("guide_commit", ticket, 1), "error: guide-empty-confirmation-required");
  EXPECT_EQ(commit("guide_commit", ticket, 1, "true"), "ok: 2");
}

TEST_F(GuideCommitCommands, TheConditionalCommitStoresOnlyAGuideOfUse) {
  sql("DELETE FROM guide_mapping");  // nothing of interest but what matches
  const std::string useless = plant_ticket({"nobody"});
  EXPECT_EQ(conditional(useless, "007"), "error: catalog-revision-invalid");
  EXPECT_EQ(conditional(useless, "-0"), "error: catalog-revision-invalid");
  EXPECT_TRUE(ticket_held(useless));
  // Nothing fits: not committed, the three live channels counted unmapped, the ticket gone.
  EXPECT_EQ(conditional(useless, catalog_revision()),
            R"(ok: {"committed":false,"sourceRevision":1,"matched":0,"unmatched":3,"preservedMappings":0})");
  EXPECT_FALSE(ticket_held(useless));
  EXPECT_EQ(number("SELECT revision FROM guide_source WHERE id='g'"), 1);

  const std::string useful = plant_ticket({"a", "b"});
  EXPECT_EQ(conditional(useful, std::to_string(std::stoll(catalog_revision()) + 1)), "error: catalog-revision-stale");
  EXPECT_EQ(conditional(useful, catalog_revision()),
            R"(ok: {"committed":true,"sourceRevision":2,"matched":2,"unmatched":1,"preservedMappings":0})");
}

TEST_F(GuideCommitCommands, AFailedCommitKeepsItsTicketForARetry) {
  const std::string ticket = plant_ticket({"a"});
  // Another write the scope depends on: preview again.
  sql("INSERT INTO guide_mapping VALUES('s1','c3','g','a')");
  EXPECT_EQ(commit("guide_commit", ticket, 1), "error: guide-retention-scope-stale");
  EXPECT_TRUE(ticket_held(ticket));
  sql("DELETE FROM guide_mapping WHERE app_channel_id='c3'");
  EXPECT_EQ(commit("guide_commit", ticket, 1), "ok: 2");  // the scope holds again
  // A new storage generation since the preview.
  const std::string later = plant_ticket({"a"});
  ASSERT_TRUE(state->storage->begin_generation().has_value());
  EXPECT_EQ(commit("guide_commit", later, 2), "error: scan-manifest-root-changed");
  EXPECT_TRUE(ticket_held(later));
  EXPECT_EQ(number("SELECT revision FROM guide_source WHERE id='g'"), 2);
}

TEST_F(GuideCommitCommands, OneCommitOfATicketAtATimeAndADiscardCancelsIt) {
  const std::string ticket = plant_ticket({"a"});
  guide::TicketCommit request{.ticket_id = ticket, .expected_revision = 1};
  auto running = guide::admit_ticket_commit(*guides, request);
  ASSERT_TRUE(running.has_value()) << running.error().code;
  EXPECT_EQ(commit("guide_commit", ticket, 1), "error: guide-commit-busy");
  EXPECT_EQ(call("guide_discard", R"({"ticket":")" + ticket + R"("})"), "ok: null");
  EXPECT_TRUE(running->operation.cancelled());  // the running commit sees the ticket's flag
  running->operation.end();
  EXPECT_EQ(commit("guide_commit", ticket, 1), "error: guide-preview-expired");
  EXPECT_EQ(call("guide_discard", R"({"ticket":")" + ticket + R"("})"), "ok: null");  // harmless again
  // Cancelling the preview's request cancels its ticket.
  const std::string second = plant_ticket({"a"}, true, "preview-2");
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"preview-2"})"), "ok: null");
  EXPECT_EQ(commit("guide_commit", second, 1), "error: guide-preview-expired");
}

TEST_F(GuideCommitCommands, CancellingThePreviewsRequestStopsACommitWaitingForTheWriterLock) {
  const std::string ticket = plant_ticket({"a"});
  {
    auto writer = database::process_storage_writer_lock().lock();  // another write in progress
    ASSERT_TRUE(writer.has_value());
    shell::testing::RecordedCall recorded(
        "main", "guide_commit", R"({"ticket":")" + ticket + R"(","expectedRevision":1,"allowEmpty":false})");
    zorvex::dispatch_command(app, recorded.call);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // most likely at the writer lock by now
    EXPECT_EQ(call("cancel_playlist", R"({"requestId":"preview-1"})"), "ok: null");
    // Answered while the lock is still held: the wait watches the request.
    EXPECT_EQ(zorvex::testing::outcome_of(recorded), "error: canceled");
  }
  EXPECT_EQ(number("SELECT revision FROM guide_source WHERE id='g'"), 1);
  EXPECT_FALSE(ticket_held(ticket));  // the cancelled preview's ticket went with it
  EXPECT_TRUE(guides->state.lock().value()->active_operations.empty());
}

}  // namespace
}  // namespace zorvex::guide_commands
