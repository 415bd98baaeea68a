// The item file commands end to end through the command table: a ready data directory whose
// library holds one paged title, the Internet Archive's metadata service on a loopback HTTPS
// server reached through the test-only reroute hook, and the library read after each step.
#include "commands/archives/item_files_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_item_files/fake_archive_item.h"
#include "archives/archive_item_files/item_file_pages.h"
#include "archives/archive_library_store/archive_catalog_test_support.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "commands/archives/archive_command_test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace dt = discovery::testing;
using archives::archive_download_store::archive_file_reference;
using archives::archive_download_store::archive_title_reference;

const std::string kItem = "long_reel_1950";
// Computed from kItem, so it has to stay below it: globals of one file are initialized in the
// order they are written.
const std::string kTitle = archive_title_reference(kItem);

// Fixture with two sides that must agree: the fake service holds an item of 200 files, and the
// library holds the same item as read up to offset 64. A step compares the two before it adds the
// next page.
class ItemFilesCommands : public ::testing::Test {
 protected:
  ItemFilesCommands()
      : identity_(dt::make_self_signed_identity({"archive.org"})),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) { archive.serve(request, connection); },
                identity_) {
    // With pages of 64, 200 files leave three steps after the seeded page: 64 to 128, 128 to 192
    // and 192 to 200.
    archive.change([](archives::testing::FakeArchiveItem& item) { item.add_files(200); });
  }

  void SetUp() override {
    testing::make_ready_archive_app(app, state, scratch.path(), library);
    if (HasFatalFailure()) return;
    authority_ = scratch.path() / "archive-ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is fully
    // written before the environment points to it.
    std::ofstream(authority_) << identity_.certificate_pem;
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(server_.port()).c_str(), 1);
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", authority_.c_str(), 1);
    // Comes after make_ready_archive_app because it writes to the library prepared there.
    seed_first_page();
  }
  // The variables belong to the process, not the fixture; left set, they would reach tests that
  // run later.
  void TearDown() override {
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  }

  // The title as a search step leaves a large item: its first 64 files and its position.
  void seed_first_page() {
    // Built only for its header. Its default metadata, time and servers are those the fake service
    // starts from, so the fingerprint stored below matches what a step reads; otherwise a plain
    // step would be refused as a changed scope.
    archives::testing::FakeArchiveItem item;
    const auto header =
        archives::parse_item_file_header(kItem, {item.metadata, 200, item.last_updated, item.servers});
    ASSERT_TRUE(header) << header.error().code;
    const std::string search =
        archives::testing::search_text_of(archives::SearchMetadata{.title = "Long Reel", .languages = {"eng"}});
    // The INSERT statements name no columns, so their values must follow the column order of the
    // tables.
    std::string sql = "INSERT INTO archive_title_v1 VALUES('" + kTitle + "','" + kItem +
                      "','Long Reel','movie',1950,0,1,NULL,5,1000,'" + search + "');";
    for (int i = 0; i < 64; ++i) {
      char name[32];
      // The index is padded to four digits, giving reel-0000.mp4 to reel-0063.mp4. The file
      // reference is derived from item and name, so each row needs its own name.
      std::snprintf(name, sizeof name, "reel-%04d.mp4", i);
      sql += "INSERT INTO archive_file_v1 VALUES('" + archive_file_reference(kItem, name) + "','" + kTitle + "','" +
             kItem + "','" + name + "','h.264','" + std::to_string(1000 + i) +
             "',NULL,NULL,'[\"ia800100.us.archive.org\",\"ia600100.us.archive.org\"]',1000,1," + std::to_string(i) +
             ",NULL,NULL);";
    }
    // Records 64 of 200 files as read under this fingerprint. A step has to name that same 64 as
    // its expectedOffset, or it is refused as stale.
    sql += "INSERT INTO archive_item_progress_v1 VALUES('" + kItem + "',200,64,'" + header->fingerprint +
           "',3000,NULL,0);UPDATE archive_catalog_meta_v1 SET revision=revision+1;";
    ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(library, sql)), "ok");
  }

  // Arguments of one step; revision and offset must both match what the library holds. The extra
  // text follows the last field and needs its own leading comma.
  static std::string step(const std::string& revision, int offset, const std::string& extra = "",
                          bool explicit_action = true) {
    return R"({"request":{"schemaVersion":1,"requestId":"files-step-1","titleRef":")" + kTitle +
           R"(","expectedRevision":")" + revision + R"(","expectedOffset":)" + std::to_string(offset) +
           R"(,"explicitAction":)" + (explicit_action ? "true" : "false") + extra + "}}";
  }
  std::string call(const std::string& name, const std::string& arguments) {
    return zorvex::testing::outcome_on(app, name, arguments);
  }
  // Drops the four characters of "ok: " and parses the rest. An error outcome fails the test and
  // gives a null value, on which a following at() throws.
  bj::value body(const std::string& outcome) {
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
    return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
  }
  std::string revision() { return std::to_string(archives::testing::catalog_revision(library)); }
  // Rows that are not eligible are left out, so the totals in the tests are of eligible files
  // only.
  std::int64_t files() {
    return archives::testing::read_number(library, "SELECT count(*) FROM archive_file_v1 WHERE eligible=1");
  }
  std::string primary() { return testing::library_primary_bytes(scratch.path()); }
  std::size_t pages_asked() {
    std::size_t pages = 0;
    for (const auto& target : archive.targets()) pages += target.find("/files?") != std::string::npos;
    return pages;
  }

  // The order of these members matters: identity_ and archive come before server_, which is built
  // from the first and whose handler uses the second. Members are destroyed in reverse, so both
  // outlive the server.
  dt::TlsIdentity identity_;
  archives::testing::FakeArchive archive;
  dt::TestHttpServer server_;
  database::testing::ScratchDirectory scratch;
  std::filesystem::path authority_;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
};

// Three steps bring the item from 64 to 200, then two calls show how a complete item is treated.
// The revision is read afresh for each call, since a committed step raises it.
TEST_F(ItemFilesCommands, StepsPageTheItemToItsEndAndRestartReadsItAgain) {
  const auto start = std::stoll(revision());
  const auto first = body(call("archive_item_files_step", step(revision(), 64)));
  EXPECT_EQ(first.at("schemaVersion").as_int64(), 1);
  EXPECT_TRUE(first.at("committed").as_bool());
  EXPECT_EQ(first.at("revision").as_string(), std::to_string(start + 1));
  // One is admitted although the step added 64 files, so this number does not count files.
  EXPECT_EQ(first.at("admitted").as_int64(), 1);
  EXPECT_EQ(first.at("confirmedDead").as_int64(), 0);
  const auto& progress = first.at("progress");
  EXPECT_EQ(progress.at("titleRef").as_string(), kTitle);
  EXPECT_EQ(progress.at("nextOffset").as_int64(), 128);
  EXPECT_EQ(progress.at("providerFileCount").as_int64(), 200);
  EXPECT_FALSE(progress.at("complete").as_bool());
  EXPECT_EQ(files(), 128);
  // The header's four parts, the page, the header again.
  const auto targets = archive.targets();
  // 4 + 1 + 4 requests make 9, which puts the page at index 4. Its start is the offset the library
  // had stored.
  ASSERT_EQ(targets.size(), 9u);
  EXPECT_EQ(targets[4], "/metadata/long_reel_1950/files?start=64&count=64&extended_err=1");

  // The page of pending titles shows where the item stands.
  const auto pending = body(call("archive_item_files_progress",
                                 R"({"request":{"schemaVersion":1,"requestId":"pending-1","offset":0,"pageSize":10}})"));
  EXPECT_EQ(pending.at("revision").as_string(), std::to_string(start + 1));
  ASSERT_EQ(pending.at("items").as_array().size(), 1u);
  EXPECT_EQ(pending.at("items").at(0).at("nextOffset").as_int64(), 128);

  // Made to move the offset from 128 to 192; body() still checks that the step was accepted.
  body(call("archive_item_files_step", step(revision(), 128)));
  const auto last = body(call("archive_item_files_step", step(revision(), 192)));
  // The last page is short: 200 - 192 leaves 8 files, and the offset stops at 200 instead of going
  // on to 256.
  EXPECT_EQ(last.at("progress").at("nextOffset").as_int64(), 200);
  EXPECT_TRUE(last.at("progress").at("complete").as_bool());
  EXPECT_EQ(files(), 200);

  // A complete item is read again only with restart, from offset 0.
  const auto bytes = primary();
  // The offset and revision given are the current ones, so it is the item's completeness that has
  // the step refused.
  EXPECT_EQ(call("archive_item_files_step", step(revision(), 200)), "error: archive-item-progress-stale");
  EXPECT_EQ(primary(), bytes);
  // Even with restart, expectedOffset names the stored position, 200. The read itself begins at 0,
  // so the new offset falls back to 64.
  const auto again = body(call("archive_item_files_step", step(revision(), 200, R"(,"restart":true)")));
  EXPECT_EQ(again.at("progress").at("nextOffset").as_int64(), 64);
  // Counted from the end because targets pile up over all the steps: four header requests follow
  // the page, which makes it the fifth from last.
  EXPECT_EQ(archive.targets()[archive.targets().size() - 5],
            "/metadata/long_reel_1950/files?start=0&count=64&extended_err=1");
}

// The cases share one library and one revision, which works only as long as no refused step
// changes either; checking after each call pins a change to the case that caused it.
TEST_F(ItemFilesCommands, RefusedStepsChangeNothing) {
  const auto rev = revision();
  const auto bytes = primary();
  // The first cases send a bad request; those with a service function send a good one and alter
  // the item instead. Revision "01" is malformed for its leading zero, while rev - 1 is well
  // formed and stale. Cutting the files to 127 leaves 63 from offset 64 where the count of 200
  // calls for 64.
  const struct {
    const char* name;
    std::string arguments;
    std::string outcome;
    // Empty unless a case gives one; an empty std::function tests as false, and the item is then
    // served unaltered.
    std::function<void(archives::testing::FakeArchiveItem&)> service = {};
  } cases[] = {
      {"not explicit", step(rev, 64, "", false), "error: archive-item-request-invalid"},
      {"schema 2", R"({"request":{"schemaVersion":2,"requestId":"s","titleRef":")" + kTitle +
                       R"(","expectedRevision":")" + rev + R"(","expectedOffset":64,"explicitAction":true}})",
       "error: archive-item-request-invalid"},
      {"upper-case title", R"({"request":{"schemaVersion":1,"requestId":"s","titleRef":")" +
                               std::string(64, 'A') + R"(","expectedRevision":")" + rev +
                               R"(","expectedOffset":64,"explicitAction":true}})",
       "error: archive-item-request-invalid"},
      {"blank request id", R"({"request":{"schemaVersion":1,"requestId":"  ","titleRef":")" + kTitle +
                               R"(","expectedRevision":")" + rev + R"(","expectedOffset":64,"explicitAction":true}})",
       "error: archive-item-request-invalid"},
      {"offset the page has not seen", step(rev, 0), "error: archive-item-progress-stale"},
      {"stale revision", step(std::to_string(std::stoll(rev) - 1), 64), "error: archive-revision-stale"},
      {"malformed revision", step("01", 64), "error: archive-revision-invalid"},
      {"unknown title", R"({"request":{"schemaVersion":1,"requestId":"s","titleRef":")" + std::string(64, 'a') +
                            R"(","expectedRevision":")" + rev + R"(","expectedOffset":64,"explicitAction":true}})",
       "error: archive-item-unavailable"},
      {"unknown key", step(rev, 64, R"(,"extra":1)"),
       "error: invalid args `request` for command `archive_item_files_step`: unknown field `extra`, expected one of "
       "`schemaVersion`, `requestId`, `titleRef`, `expectedRevision`, `expectedOffset`, `explicitAction`, `restart`"},
      {"item changed at the service", step(rev, 64), "error: archive-item-scope-changed",
       [](archives::testing::FakeArchiveItem& item) { item.last_updated = 1800000000; }},
      {"item deleted at the service", step(rev, 64), "error: archive-item-deleted",
       [](archives::testing::FakeArchiveItem& item) { item.deleted = true; }},
      // Restart forgives a changed item: the item read again is no longer a film.
      {"item no longer a film", step(rev, 64, R"(,"restart":true)"), "error: archive-item-unavailable",
       [](archives::testing::FakeArchiveItem& item) { item.metadata["mediatype"] = "texts"; }},
      {"a page one file short", step(rev, 64), "error: archive-item-scope-changed",
       [](archives::testing::FakeArchiveItem& item) { item.files.resize(127); item.files_count = 200; }},
  };
  for (const auto& c : cases) {
    archives::testing::FakeArchiveItem original;
    archive.change([&](archives::testing::FakeArchiveItem& item) {
      // Copied before the case's change and in the same callback, so that the unaltered item can
      // be put back.
      original = item;
      if (c.service) c.service(item);
    });
    // EXPECT and not ASSERT, so that a wrong outcome still goes on to restore the item.
    EXPECT_EQ(call("archive_item_files_step", c.arguments), c.outcome) << c.name;
    // Without this, the next case would meet the item as this one left it and could be refused for
    // the wrong reason.
    archive.change([&](archives::testing::FakeArchiveItem& item) { item = original; });
    EXPECT_EQ(revision(), rev) << c.name;
    EXPECT_EQ(primary(), bytes) << c.name;
  }
}

}  // namespace
}  // namespace zorvex::archive_commands
