// The archive library's catalog commands end to end through the command table, on a ready data
// directory whose library is seeded through a real library write: what each command answers,
// what the next page then shows, and that every refusal leaves the library byte for byte as it was.
#include "commands/archives/catalog_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <utility>
#include <vector>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_test_support.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "commands/archives/archive_command_test_support.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
using archives::archive_download_store::archive_file_reference;
using archives::archive_download_store::archive_title_reference;

// References are derived from the item name, plus the file name for files. The bare name is not a
// valid reference, which the refusal cases use by sending "alpha".
const std::string kAlpha = archive_title_reference("alpha");
const std::string kBeta = archive_title_reference("beta");
const std::string kAlphaFile = archive_file_reference("alpha", "alpha.mp4");
const std::string kAlphaOther = archive_file_reference("alpha", "alpha-2.mp4");
const std::string kBetaFile = archive_file_reference("beta", "beta.mp4");

// Values are joined into the SQL without escaping, so an item name must not contain a single
// quote.
std::string title_row(const std::string& ref, const std::string& item) {
  // The search column is computed from the same title that is inserted, "Title alpha" for alpha,
  // so the two agree.
  const std::string search = archives::testing::search_text_of(archives::SearchMetadata{.title = "Title " + item});
  return "INSERT INTO archive_title_v1 VALUES('" + ref + "','" + item + "','Title " + item +
         "','movie',1950,0,1,NULL,5,1000,'" + search + "');";
}
// The index is stored with the row but does not decide the listing order: alpha-2.mp4 has index 1
// and is still listed before alpha.mp4 with index 0.
std::string file_row(const std::string& ref, const std::string& title_ref, const std::string& item,
                     const std::string& name, int index) {
  return "INSERT INTO archive_file_v1 VALUES('" + ref + "','" + title_ref + "','" + item + "','" + name +
         "','h.264','1000',60.0,NULL,'[]',1000,1," + std::to_string(index) + ",NULL,NULL);";
}

// alpha with two playable files, beta with one.
std::string catalog_sql() {
  // Each title is inserted ahead of its files. The closing UPDATE raises the revision along with
  // the rows, so the seeded catalog differs in revision from the one before it.
  return title_row(kAlpha, "alpha") + file_row(kAlphaFile, kAlpha, "alpha", "alpha.mp4", 0) +
         file_row(kAlphaOther, kAlpha, "alpha", "alpha-2.mp4", 1) + title_row(kBeta, "beta") +
         file_row(kBetaFile, kBeta, "beta", "beta.mp4", 0) + "UPDATE archive_catalog_meta_v1 SET revision=revision+1;";
}

// Gives each test its own directory, app and seeded library. Commands are called by name with JSON
// text, and the outcome comes back as text starting with "ok: " or "error: ".
class CatalogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_ready_archive_app(app, state, scratch.path(), library);
    // A fatal assertion inside the helper leaves only the helper, so this stops the set-up before
    // it seeds a library that was not made ready.
    if (HasFatalFailure()) return;
    ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(library, catalog_sql())), "ok");
  }

  // The request is inserted as raw text, which lets a test send keys and values that the records
  // refuse.
  std::string call(const std::string& name, const std::string& request) {
    return zorvex::testing::outcome_on(app, name, R"({"request":)" + request + "}");
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
  // failure the result is a JSON null, so callers test is_object() before reading keys.
  bj::value body(const std::string& name, const std::string& request) {
    const auto outcome = call(name, request);
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << name << ": " << outcome;
    // Cuts the four characters of "ok: " and parses what remains.
    return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
  }
  // Read from the library at each call, so a request built after a write carries the new revision.
  std::string revision() { return std::to_string(archives::testing::catalog_revision(library)); }
  std::string primary() { return testing::library_primary_bytes(scratch.path()); }

  // The extra text goes in just before the closing brace and must therefore begin with a comma, as
  // in ,"favoritesOnly":true.
  static std::string page_request(const std::string& extra = "") {
    return R"({"schemaVersion":1,"requestId":"page-1","query":"","offset":0,"pageSize":10)" + extra + "}";
  }
  static std::string files_request(const std::string& title, const std::string& revision) {
    return R"({"schemaVersion":1,"requestId":"files-1","titleRef":")" + title + R"(","expectedRevision":")" +
           revision + R"(","offset":0,"pageSize":10})";
  }
  static std::string favourite_request(const std::string& title, const std::string& revision, bool value) {
    return R"({"schemaVersion":1,"requestId":"fav-1","titleRef":")" + title + R"(","expectedRevision":")" +
           revision + R"(","value":)" + (value ? "true" : "false") + "}";
  }
  static std::string remove_title_request(const std::string& title, const std::string& revision) {
    return R"({"schemaVersion":1,"requestId":"rm-1","titleRef":")" + title + R"(","expectedRevision":")" +
           revision + R"(","explicitAction":true})";
  }
  static std::string remove_file_request(const std::string& title, const std::string& file,
                                         const std::string& revision) {
    return R"({"schemaVersion":1,"requestId":"rm-1","titleRef":")" + title + R"(","fileRef":")" + file +
           R"(","expectedRevision":")" + revision + R"(","explicitAction":true})";
  }
  // The defaults make a valid request, and each parameter lets a test break one check alone. The
  // id is serialised as JSON so that a tab in it is escaped and reaches the command's own check
  // instead of failing as bad JSON.
  static std::string clear_request(const std::string& revision, const std::string& id = "clear-1",
                                   int schema = 1, bool explicit_action = true) {
    return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"requestId":)" + bj::serialize(bj::value(id)) +
           R"(,"expectedRevision":")" + revision + R"(","explicitAction":)" + (explicit_action ? "true" : "false") +
           "}";
  }

  // The title references of the first page, in page order.
  std::vector<std::string> titles(const std::string& extra = "") {
    std::vector<std::string> refs;
    const auto page = body("archive_query_catalog", page_request(extra));
    // An empty list after a failed call could match an expected empty page, but body has already
    // recorded the failure.
    if (!page.is_object()) return refs;
    for (const auto& item : page.at("items").as_array()) refs.emplace_back(item.at("titleRef").as_string());
    return refs;
  }
  std::vector<std::string> files(const std::string& title) {
    std::vector<std::string> refs;
    const auto page = body("archive_title_files", files_request(title, revision()));
    if (!page.is_object()) return refs;
    for (const auto& file : page.at("files").as_array()) refs.emplace_back(file.at("fileRef").as_string());
    return refs;
  }

  // Declared first and so destroyed last, after the app and the library handle that work inside
  // this directory.
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
};

using Refs = std::vector<std::string>;

TEST_F(CatalogCommands, APageAndATitlesFilesAreListedAtTheCurrentRevision) {
  // Sends the optional expected revision, which the titles() helper leaves out.
  const auto page = body("archive_query_catalog", page_request(R"(,"expectedRevision":")" + revision() + "\""));
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("schemaVersion").as_int64(), 1);
  EXPECT_EQ(page.at("revision").as_string(), revision());
  EXPECT_EQ(page.at("totalCount").as_int64(), 2);
  // Both titles fit in the page size of 10, so no further page is announced.
  EXPECT_FALSE(page.at("more").as_bool());

  const auto listed = body("archive_title_files", files_request(kAlpha, revision()));
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed.at("titleRef").as_string(), kAlpha);
  EXPECT_EQ(listed.at("totalCount").as_int64(), 2);
  // In file name order: "alpha-2.mp4" before "alpha.mp4".
  EXPECT_EQ(files(kAlpha), (Refs{kAlphaOther, kAlphaFile}));
  EXPECT_EQ(files(kBeta), (Refs{kBetaFile}));
}

TEST_F(CatalogCommands, AFavouriteIsSetAndUnsetAndTheFavouritesPageFollows) {
  // Kept as a number because the test expects each change to raise the revision by exactly one:
  // start + 1 after setting, start + 2 after unsetting.
  const auto start = std::stoll(revision());
  const auto set = body("archive_set_favorite", favourite_request(kBeta, revision(), true));
  ASSERT_TRUE(set.is_object());
  EXPECT_TRUE(set.at("committed").as_bool());
  EXPECT_TRUE(set.at("favorite").as_bool());
  EXPECT_EQ(set.at("titleRef").as_string(), kBeta);
  EXPECT_EQ(set.at("revision").as_string(), std::to_string(start + 1));
  EXPECT_EQ(titles(R"(,"favoritesOnly":true)"), (Refs{kBeta}));

  // The revision is read again, since the one sent with the first request became stale when that
  // write committed.
  const auto unset = body("archive_set_favorite", favourite_request(kBeta, revision(), false));
  ASSERT_TRUE(unset.is_object());
  EXPECT_FALSE(unset.at("favorite").as_bool());
  EXPECT_EQ(unset.at("revision").as_string(), std::to_string(start + 2));
  EXPECT_EQ(titles(R"(,"favoritesOnly":true)"), Refs{});
}

// The three removals build on each other: one file of alpha, then alpha, then what is left.
TEST_F(CatalogCommands, RemovedTitlesAndFilesLeaveTheNextPages) {
  const auto file = body("archive_remove_file", remove_file_request(kAlpha, kAlphaOther, revision()));
  ASSERT_TRUE(file.is_object());
  EXPECT_TRUE(file.at("committed").as_bool());
  EXPECT_EQ(file.at("removedFiles").as_int64(), 1);
  // alpha still has its other file, so the title stays.
  EXPECT_EQ(file.at("removedTitles").as_int64(), 0);
  // The test starts no playback or download, so neither stop has a reason to fail.
  EXPECT_FALSE(file.at("cleanupPending").as_bool());
  EXPECT_EQ(files(kAlpha), (Refs{kAlphaFile}));

  const auto title = body("archive_remove_title", remove_title_request(kAlpha, revision()));
  ASSERT_TRUE(title.is_object());
  EXPECT_EQ(title.at("removedTitles").as_int64(), 1);
  EXPECT_EQ(title.at("revision").as_string(), revision());
  EXPECT_EQ(titles(), (Refs{kBeta}));

  const auto cleared = body("archive_clear_library", clear_request(revision()));
  ASSERT_TRUE(cleared.is_object());
  // Only beta remained, so clearing the library counts one title.
  EXPECT_EQ(cleared.at("removedTitles").as_int64(), 1);
  EXPECT_EQ(cleared.at("revision").as_string(), revision());
  EXPECT_EQ(titles(), Refs{});
}

TEST_F(CatalogCommands, RefusedRequestsAnswerTheirCodeAndChangeNothing) {
  const auto current = revision();
  // One below the current revision: well formed, but no longer the stored one.
  const auto stale = std::to_string(std::stoll(current) - 1);
  // Has the form of a reference but names no title, so it gets "archive-title-unavailable" where
  // the malformed "alpha" gets "archive-favorite-invalid".
  const auto unknown = std::string(64, 'e');
  const auto bytes = primary();
  // Each row spoils one part of a request that is otherwise good, so the code shows which check
  // answered. A revision of "01" is invalid, not stale, because of its leading zero.
  const struct {
    const char* name;
    std::string request;
    std::string outcome;
  } cases[] = {
      {"archive_query_catalog", page_request(R"(,"expectedRevision":")" + stale + "\""),
       "error: archive-revision-stale"},
      {"archive_query_catalog", R"({"schemaVersion":1,"requestId":"p","query":"","offset":0,"pageSize":0})",
       "error: archive-query-invalid"},
      {"archive_query_catalog", R"({"schemaVersion":2,"requestId":"p","query":"","offset":0,"pageSize":5})",
       "error: archive-query-invalid"},
      {"archive_title_files", files_request(kAlpha, stale), "error: archive-revision-stale"},
      {"archive_title_files", files_request("alpha", current), "error: archive-query-invalid"},
      {"archive_set_favorite", favourite_request(kAlpha, stale, true), "error: archive-revision-stale"},
      {"archive_set_favorite", favourite_request(kAlpha, "01", true), "error: archive-revision-invalid"},
      {"archive_set_favorite", favourite_request("alpha", current, true), "error: archive-favorite-invalid"},
      {"archive_set_favorite", favourite_request(unknown, current, true), "error: archive-title-unavailable"},
      {"archive_remove_title", remove_title_request(kAlpha, stale), "error: archive-revision-stale"},
      {"archive_remove_title", remove_title_request("alpha", current), "error: archive-removal-invalid"},
      {"archive_remove_file", remove_file_request(kBeta, kAlphaFile, current), "error: archive-removal-scope-invalid"},
      {"archive_clear_library", clear_request(current, "clear-1", 2), "error: archive-removal-invalid"},
      {"archive_clear_library", clear_request(current, "clear-1", 1, false), "error: archive-removal-invalid"},
      {"archive_clear_library", clear_request(current, std::string(257, 'r')), "error: archive-removal-invalid"},
      {"archive_clear_library", clear_request(current, " \t "), "error: archive-removal-invalid"},
      // Past the removal's own check, refused when the id is registered.
      {"archive_clear_library", clear_request(current, std::string(200, 'r')), "error: invalid-request-id"},
  };
  // The rows run one after another on the same library. They can share one current revision
  // because a refusal must not move it.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.request), c.outcome) << c.name << " " << c.request;
  }
  EXPECT_EQ(revision(), current);
  // Compared inside EXPECT_TRUE so that a failure prints the message and not the contents of both
  // files.
  EXPECT_TRUE(primary() == bytes) << "the library file changed";

  // A key the record does not list is refused, also on a request that is otherwise good.
  const std::pair<const char*, std::string> extra[] = {
      {"archive_query_catalog", page_request()},
      {"archive_title_files", files_request(kAlpha, current)},
      {"archive_set_favorite", favourite_request(kAlpha, current, true)},
      {"archive_remove_title", remove_title_request(kAlpha, current)},
      {"archive_remove_file", remove_file_request(kAlpha, kAlphaFile, current)},
      {"archive_clear_library", clear_request(current)},
  };
  for (const auto& [name, request] : extra) {
    // Replaces the closing brace with one more key and a new brace. Only the start of the outcome
    // is compared, so the rest of the message may vary.
    const auto outcome = call(name, request.substr(0, request.size() - 1) + R"(,"scope":"all"})");
    EXPECT_EQ(outcome.rfind("error: invalid args `request`", 0), 0u) << name << ": " << outcome;
  }
  // Without the extra key the favourite and removal requests would have been carried out, so
  // unchanged bytes show that they were refused before any write.
  EXPECT_TRUE(primary() == bytes) << "the library file changed";
}

}  // namespace
}  // namespace zorvex::archive_commands
